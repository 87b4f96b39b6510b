#include "ImapFolder.h"

#include "Fetch.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "FolderView.h"
#include "ImapFile.h"
#include "Log.h"
#include "Response.h"
#include "Search.h"
#include "TextBuffer.h"
#include "Store.h"
#include "Str.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FolderLock : ImapLockHold {
    explicit FolderLock(ImapFolder* f) : ImapLockHold(&f->lock) {}
};

int fail(int* error, int code, int result)
{
    *error = code;
    return result;
}

std::string messagePath(const ImapFolder* folder, uint32_t uid)
{
    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(uid, name);
    return std::string(folder->directory) + name;
}

void clearMessages(ImapFolder* folder)
{
    for (FolderMessage* m : folder->messages)
        delete m;
    folder->messages.clear();
    folder->messageCount = 0;
    folder->nextSequence = 1;
}

// The UID of a message file name: "D", seven or more digits as the file
// store writes them, ".822" (any case).  0 for any other name.
uint32_t uidOfFileName(const char* name)
{
    if (name[0] != 'D' && name[0] != 'd')
        return 0;
    const char* p = name + 1;
    unsigned long long v = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 11) {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        p++;
        digits++;
    }
    if (strcasecmp(p, ".822") != 0 || v == 0 || v > 0xffffffffULL)
        return 0;
    char canonical[MESSAGE_NAMESIZE];
    FolderMessage_FileName(static_cast<uint32_t>(v), canonical);
    if (strncasecmp(canonical, name, static_cast<size_t>(p - name)) != 0 ||
        static_cast<size_t>(p - name) != std::strlen(canonical) - 4)
        return 0;
    return static_cast<uint32_t>(v);
}

struct FoundFile {
    uint32_t uid;
    long long size;
    time_t modified;
};

// The message files of the folder directory: 0, or -1 on a scan failure.
int scanMessageFiles(const ImapFolder* folder, std::vector<FoundFile>* found, bool withStat)
{
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int r;
    while ((r = Store_ScanFiles(folder->directory, STORE_SCAN_SUFFIX, nullptr, name, nullptr, &cursor)) == 1) {
        uint32_t uid = uidOfFileName(name);
        if (uid == 0)
            continue;
        FoundFile f{uid, 0, 0};
        if (withStat) {
            struct stat st;
            std::string path = std::string(folder->directory) + name;
            if (::stat(path.c_str(), &st) != 0) {
                if (errno == ENOENT)
                    continue;
                ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
                Store_ScanFiles(folder->directory, 0, nullptr, nullptr, nullptr, &cursor);
                return -1;
            }
            f.size = st.st_size;
            f.modified = st.st_mtime;
        }
        found->push_back(f);
    }
    if (r < 0)
        Log_PostError();
    return r < 0 ? -1 : 0;
}

// The next UID is above every message file on disk, so that a file left by
// an append whose index was never written is not met again.
int raiseAboveFiles(ImapFolder* folder)
{
    std::vector<FoundFile> found;
    if (scanMessageFiles(folder, &found, false) < 0)
        return -1;
    for (const FoundFile& f : found)
        if (f.uid >= folder->nextUid && f.uid < 0xffffffffu)
            folder->nextUid = f.uid + 1;
    return 0;
}

// "word : number" of an index header line.
bool parseHeader(const char* line, std::string* word, long long* number)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t')
        p++;
    if (p == start)
        return false;
    word->assign(start, p);
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != ':')
        return false;
    p++;
    while (*p == ' ' || *p == '\t')
        p++;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (v < 100000000000LL)
            v = v * 10 + (*p - '0');
        p++;
    }
    *number = negative ? -v : v;
    return true;
}

// Reads the open index: 0, or -1 (a damaged index).
int readOpenIndex(ImapFolder* folder, ImapFile* file)
{
    char line[BUFIO_LINESIZE];
    int length = 0;
    for (;;) {
        if (ImapFile_ReadLine(file, line, &length) != 1)
            return -1;
        std::string word;
        long long number = 0;
        if (!parseHeader(line, &word, &number))
            return -1;
        const char* w = word.c_str();
        if (strcasecmp(w, "EOF") == 0)
            return 0;
        if (strcasecmp(w, "NEXTUID") == 0) {
            if (number < 0 || number > 0xffffffffLL)
                return -1;
            if (static_cast<uint32_t>(number) > folder->nextUid)
                folder->nextUid = static_cast<uint32_t>(number);
        } else if (strcasecmp(w, "MESSAGES") == 0) {
            for (long long i = 0; i < number; i++) {
                auto* m = Alloc_Check(new (std::nothrow) FolderMessage);
                if (FolderMessage_ReadIndexLine(m, file) != FOLDER_OK || m->uid == 0 ||
                    (!folder->messages.empty() && m->uid <= folder->messages.back()->uid)) {
                    delete m;
                    return -1;
                }
                folder->messages.push_back(m);
                folder->messageCount++;
                folder->nextSequence++;
                folder->flagsSet |= m->flags.word & MSGFLAG_CLIENT;
                if (m->uid >= folder->nextUid)
                    folder->nextUid = m->uid == 0xffffffffu ? m->uid : m->uid + 1;
            }
        } else if (strcasecmp(w, "KEYWORDS") != 0 && strcasecmp(w, "SYSTEM") != 0 &&
                   strcasecmp(w, "PERUSER") != 0) {
            return -1;
        }
    }
}

// Takes both folders' locks without a deadlock: the source's, then the
// target's for 2 seconds at most, starting again when that fails.
void lockBoth(ImapFolder* source, ImapFolder* target)
{
    for (;;) {
        ImapLock_Lock(&source->lock);
        if (Lock_TimedLock(&target->lock.lock, 2))
            return;
        ImapLock_Unlock(&source->lock);
    }
}

// Puts the remembered flags back on every message a pass changed.
void restoreChanged(ImapFolder* folder)
{
    for (FolderMessage* m : folder->messages)
        if (MessageFlags_Changed(&m->flags))
            MessageFlags_Restore(&m->flags);
}

void snapshotAll(ImapFolder* folder)
{
    for (FolderMessage* m : folder->messages)
        MessageFlags_Snapshot(&m->flags);
}

// Appends one message (APPEND, delivery, COPY).  With data the message
// file is written; with a source path it is moved there (move) or copied.
int addMessage(ImapFolder* folder, const char* flagsText, const char* dateText, long long size,
               const char* data, const char* sourcePath, bool move, int field, const char* token,
               FlagWord allowed, FolderView* view, bool writeIndex, int* error, uint32_t* uid)
{
    auto dropSource = [&] {
        if (move && sourcePath != nullptr)
            ::unlink(sourcePath);
    };
    FlagWord flags = 0;
    if (flagsText != nullptr && FlagWord_ParseWord(flagsText, &flags) != FOLDER_OK) {
        dropSource();
        return fail(error, FOLDER_ERR_SYNTAX, FOLDER_REFUSED);
    }
    flags &= allowed;
    if (folder->retired || folder->nextUid == 0xffffffffu) {   // the UIDs of this UIDVALIDITY are used up
        dropSource();
        return fail(error, FOLDER_ERR_ATTRIBUTES, FOLDER_FAILED);
    }
    auto* m = Alloc_Check(new (std::nothrow) FolderMessage);
    if (FolderMessage_SetAttributes(m, folder->nextUid, folder->nextSequence, dateText, size, field,
                                    token) != FOLDER_OK) {
        ErrMsg_PostMessage("Unable to create message object");
        ErrMsg_PostParameter("Folder", folder->directory);
        Log_PostError();
        delete m;
        dropSource();
        return fail(error, FOLDER_ERR_ATTRIBUTES, FOLDER_FAILED);
    }
    m->flags.word = flags;
    std::string target = messagePath(folder, m->uid);
    if (data != nullptr) {
        if (FolderMessage_WriteFile(m, data, size, 0, folder->directory) != FOLDER_OK) {
            delete m;
            return fail(error, FOLDER_ERR_DATA, FOLDER_FAILED);
        }
    } else if (sourcePath != nullptr) {
        int r = -1;
        if (move) {
            r = ImapFile_RenameNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
            if (r > 0) {
                // The spool file's data may not be on disk yet.
                int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ImapFile_SyncFile(fd) != 0) {
                    ImapFile_ReportError(IMAPFILE_OP_FLUSH, IMAPFILE_MESSAGE_FILE, target.c_str(),
                                         nullptr);
                    r = -1;
                }
                if (fd >= 0)
                    ::close(fd);
                if (r < 0)
                    ::unlink(target.c_str());
            } else if (errno != EEXIST) {
                r = ImapFile_CopyNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
            }
        } else {
            r = ImapFile_CopyNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
        }
        if (r <= 0) {
            delete m;
            dropSource();
            return fail(error, FOLDER_ERR_COPY, FOLDER_FAILED);
        }
        dropSource();
    } else {
        delete m;
        return fail(error, FOLDER_ERR_DATA, FOLDER_FAILED);
    }
    folder->nextUid++;
    folder->nextSequence++;
    folder->messageCount++;
    folder->flagsSet |= flags;
    m->flags.word |= MSGFLAG_RECENT;
    folder->messages.push_back(m);
    if (view != nullptr)
        FlagRepository_Add(view->repository, m->uid, m->flags.word);
    *uid = m->uid;
    if (writeIndex) {
        if (ImapFile_SyncDirectory(folder->directory) != 0 ||
            ImapFolder_WriteIndex(folder) != FOLDER_OK)
            return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    return FOLDER_OK;
}

// Which messages (by index) lie inside a UID set; empty for no set.
std::vector<bool> membersOf(ImapFolder* folder, const SequenceRange* uidSet)
{
    std::vector<bool> inSet;
    if (uidSet != nullptr) {
        inSet.assign(folder->messages.size(), false);
        ImapFolder_ForEachInSet(folder, uidSet, 0xffffffffu, [&](FolderMessage* m) {
            inSet[ImapFolder_LowerBound(folder, m->uid)] = true;
            return true;
        });
    }
    return inSet;
}

// The removal phase under the lock: the index without the expunged
// messages is written first, then their files go.
int removeExpunged(ImapFolder* folder, const SequenceRange* uidSet, int* count, int* error)
{
    std::vector<bool> inSet = membersOf(folder, uidSet);
    std::vector<FolderMessage*> keep, gone;
    for (size_t i = 0; i < folder->messages.size(); i++) {
        FolderMessage* m = folder->messages[i];
        bool expunged = MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED) != 0;
        if (expunged && (uidSet == nullptr || inSet[i]))
            gone.push_back(m);
        else
            keep.push_back(m);
    }
    if (gone.empty())
        return FOLDER_OK;
    std::vector<FolderMessage*> all;
    all.swap(folder->messages);
    folder->messages = keep;
    uint32_t oldCount = folder->messageCount;
    folder->messageCount = static_cast<uint32_t>(keep.size());
    folder->nextSequence = folder->messageCount + 1;
    if (ImapFolder_WriteIndex(folder) != FOLDER_OK) {
        folder->messages.swap(all);
        folder->messageCount = oldCount;
        folder->nextSequence = oldCount + 1;
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    for (FolderMessage* m : gone) {
        FolderMessage_DeleteFile(m, folder->directory);
        delete m;
    }
    if (count != nullptr)
        *count = static_cast<int>(gone.size());
    return FOLDER_OK;
}

} // namespace

void ImapFolder_Construct(ImapFolder* folder, const char* directoryPath, uint32_t uidValidity)
{
    ImapLock_Init(&folder->lock);
    Str_Copy(folder->directory, sizeof folder->directory, directoryPath);
    folder->nextSequence = 1;
    folder->views = nullptr;
    folder->uidValidity = uidValidity;
    folder->nextUid = 1;
    folder->messageCount = 0;
    folder->flagsSet = MSGFLAG_CLIENT;
    folder->indexRead = 0;
}

void ImapFolder_Destruct(ImapFolder* folder)
{
    clearMessages(folder);
}

FolderMessage* ImapFolder_FindUid(ImapFolder* folder, uint32_t uid)
{
    size_t i = ImapFolder_LowerBound(folder, uid);
    if (i < folder->messages.size() && folder->messages[i]->uid == uid)
        return folder->messages[i];
    return nullptr;
}

size_t ImapFolder_LowerBound(const ImapFolder* folder, uint32_t uid)
{
    auto it = std::lower_bound(folder->messages.begin(), folder->messages.end(), uid,
                               [](const FolderMessage* m, uint32_t u) { return m->uid < u; });
    return static_cast<size_t>(it - folder->messages.begin());
}

int ImapFolder_WriteIndex(ImapFolder* folder)
{
    if (folder->retired)
        return FOLDER_FAILED;
    if (std::strlen(folder->directory) + 5 > FOLDER_PATHSIZE - 1)
        return FOLDER_REFUSED;
    ImapFile* file = nullptr;
    ImapFile_CreateReplacement(&file, folder->directory, "_imap", "idx", 1, IMAPFILE_MAILBOX_INDEX);
    if (file == nullptr)
        return FOLDER_FAILED;
    bool ok = ImapFile_Printf(file, "NEXTUID : %u\r\nKEYWORDS : 0\r\nMESSAGES : %u\r\n",
                              folder->nextUid, folder->messageCount) == 0;
    uint32_t number = 1;
    for (FolderMessage* m : folder->messages) {
        if (!ok)
            break;
        FolderMessage_SetNumber(m, number++);
        ok = FolderMessage_WriteIndexLine(m, file) == FOLDER_OK;
    }
    if (ok)
        ok = ImapFile_WriteLine(file, "EOF : 0") == 0;
    if (!ok)
        file->failed = 1;
    return ImapFile_Close(&file) == 1 && ok ? FOLDER_OK : FOLDER_FAILED;
}

int ImapFolder_RebuildIndex(ImapFolder* folder)
{
    clearMessages(folder);
    std::vector<FoundFile> found;
    if (scanMessageFiles(folder, &found, true) < 0)
        return FOLDER_REFUSED;
    std::sort(found.begin(), found.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.uid < b.uid; });
    for (const FoundFile& f : found) {
        auto* m = Alloc_Check(new (std::nothrow) FolderMessage);
        char date[64];
        Time_InternalDate(f.modified, date);
        FolderMessage_SetAttributes(m, f.uid, folder->nextSequence, date, f.size, 0, nullptr);
        folder->messages.push_back(m);
        folder->messageCount++;
        folder->nextSequence++;
        if (f.uid >= folder->nextUid && f.uid < 0xffffffffu)
            folder->nextUid = f.uid + 1;
    }
    if (folder->recordedNextUid > folder->nextUid)
        folder->nextUid = folder->recordedNextUid;
    return ImapFolder_WriteIndex(folder);
}

int ImapFolder_ReadIndex(ImapFolder* folder)
{
    ImapFile* file = nullptr;
    int version = 0;
    int r = ImapFile_Open(&file, folder->directory, "_imap", "idx", &version,
                          IMAPFILE_MAILBOX_INDEX);
    if (r < 0)
        return FOLDER_FAILED;
    if (r == 0) {
        if (ImapFolder_RebuildIndex(folder) != FOLDER_OK)
            return FOLDER_FAILED;
        r = ImapFile_Open(&file, folder->directory, "_imap", "idx", &version,
                          IMAPFILE_MAILBOX_INDEX);
        if (r <= 0)
            return FOLDER_FAILED;
    }
    if (version != 1) {
        ImapFile_CloseRead(&file);
        return FOLDER_FAILED;
    }
    clearMessages(folder);
    folder->nextUid = 0;
    folder->flagsSet = MSGFLAG_CLIENT;
    r = readOpenIndex(folder, file);
    ImapFile_CloseRead(&file);
    if (folder->nextUid < folder->recordedNextUid)
        folder->nextUid = folder->recordedNextUid;
    if (folder->nextUid == 0)
        folder->nextUid = 1;
    if (r < 0)
        return ImapFolder_RebuildIndex(folder);
    return raiseAboveFiles(folder) < 0 ? FOLDER_FAILED : FOLDER_OK;
}

int ImapFolder_Attach(ImapFolder* folder, FolderView* view, uint32_t recentFromUid, int* error)
{
    FolderLock hold(folder);
    if (folder->retired)
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_REFUSED);
    if (recentFromUid > folder->recordedNextUid)
        folder->recordedNextUid = recentFromUid;
    if (folder->views == nullptr || !folder->indexRead) {
        if (ImapFolder_ReadIndex(folder) != FOLDER_OK && ImapFolder_ReadIndex(folder) != FOLDER_OK)
            return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_REFUSED);
        folder->indexRead = 1;
    }
    view->nextView = folder->views;
    view->prevView = nullptr;
    if (folder->views != nullptr)
        folder->views->prevView = view;
    folder->views = view;
    view->folder = folder;
    ImapLock_Lock(&view->repository->lock);
    view->repository->entries.clear();
    // A message is \Recent until a read-write session is told of it: those
    // below the boundary were (RFC 3501 §2.3.2).
    for (FolderMessage* m : folder->messages) {
        m->flags.word &= ~MSGFLAG_RECENT;
        if (m->uid >= folder->recordedNextUid)
            m->flags.word |= MSGFLAG_RECENT;
        FlagRepository_Add(view->repository, m->uid, m->flags.word);
    }
    if (view->readWrite && view->owner != nullptr)
        ImapFolder_ClaimRecent(folder);
    view->highestUid = FlagRepository_LastUid(view->repository);
    view->count = FlagRepository_Count(view->repository);
    ImapLock_Unlock(&view->repository->lock);
    return FOLDER_OK;
}

int ImapFolder_Detach(ImapFolder* folder, FolderView* view, int expunge, int* count, int* error)
{
    FolderLock hold(folder);
    if (!expunge)
        view->readWrite = 0;
    if (view->prevView != nullptr)
        view->prevView->nextView = view->nextView;
    else if (folder->views == view)
        folder->views = view->nextView;
    if (view->nextView != nullptr)
        view->nextView->prevView = view->prevView;
    view->nextView = view->prevView = nullptr;
    int result = FOLDER_OK;
    if (view->readWrite)
        result = ImapFolder_Purge(folder, nullptr, EXPUNGE_MARK, count, error, nullptr, nullptr);
    view->folder = nullptr;
    return result;
}

int ImapFolder_Append(ImapFolder* folder, const char* flagsText, const char* dateText,
                      long long size, const char* data, const char* sourcePath, int field,
                      const char* token, FolderView* view, int* error, uint32_t* uid)
{
    FolderLock hold(folder);
    return addMessage(folder, flagsText, dateText, size, data, sourcePath, true, field, token,
                      MSGFLAG_CLIENT, view, true, error, uid);
}

int ImapFolder_Copy(ImapFolder* folder, const SequenceRange* set, FolderView* targetView,
                    FolderView* sourceView, int* count, long long* totalSize, int* error,
                    char** sourceUids, char** targetUids)
{
    (void)sourceView;
    ImapFolder* target = targetView->folder;
    lockBoth(folder, target);
    *count = 0;
    *totalSize = 0;
    UidSetBuilder* sourceSet = nullptr;
    UidSetBuilder* targetSet = nullptr;
    UidSet_Create(&sourceSet);
    UidSet_Create(&targetSet);
    size_t firstTargetIndex = target->messages.size();
    uint32_t bound = folder->nextUid;   // read once: copies into this folder are not copied again
    int result = FOLDER_OK;
    ImapFolder_ForEachInSet(folder, set, bound, [&](FolderMessage* m) {
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED))
            return true;
        char flags[FLAGLIST_BUDGET];
        int budget = sizeof flags;
        if (FlagWord_Format(m->flags.word, flags, &budget, MSGFLAG_RECENT | MSGFLAG_EXPUNGED) !=
            FOLDER_OK) {
            result = fail(error, FOLDER_ERR_FLAG_SYNTAX, FOLDER_FAILED);
            return false;
        }
        if (std::strlen(folder->directory) + 12 > FOLDER_PATHSIZE) {
            result = fail(error, FOLDER_ERR_NAME_TOO_LONG, FOLDER_FAILED);
            return false;
        }
        std::string source = messagePath(folder, m->uid);
        uint32_t newUid = 0;
        result = addMessage(target, flags, m->date, m->size, nullptr, source.c_str(), false,
                            m->field, m->token, MSGFLAG_CLIENT, nullptr, false, error, &newUid);
        if (result != FOLDER_OK)
            return false;
        UidSet_Add(sourceSet, m->uid);
        UidSet_Add(targetSet, newUid);
        (*count)++;
        *totalSize += m->size;
        return true;
    });
    if (result == FOLDER_OK && *count > 0 &&
        (ImapFile_SyncDirectory(target->directory) != 0 ||
         ImapFolder_WriteIndex(target) != FOLDER_OK))
        result = fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    char* sourceText = nullptr;
    char* targetText = nullptr;
    UidSet_Finish(&sourceSet, &sourceText);
    UidSet_Finish(&targetSet, &targetText);
    if (result != FOLDER_OK) {
        // Nothing of a failed COPY stays: its files and records go; the next
        // UID stays where it is.
        for (size_t i = firstTargetIndex; i < target->messages.size(); i++) {
            FolderMessage_DeleteFile(target->messages[i], target->directory);
            delete target->messages[i];
        }
        target->messages.resize(firstTargetIndex);
        target->messageCount = static_cast<uint32_t>(firstTargetIndex);
        target->nextSequence = target->messageCount + 1;
        Str_Free(&sourceText);
        Str_Free(&targetText);
        *count = 0;
        *totalSize = 0;
    }
    if (sourceUids != nullptr)
        *sourceUids = sourceText;
    else
        Str_Free(&sourceText);
    if (targetUids != nullptr)
        *targetUids = targetText;
    else
        Str_Free(&targetText);
    ImapLock_Unlock(&target->lock);
    ImapLock_Unlock(&folder->lock);
    return result;
}

int ImapFolder_Purge(ImapFolder* folder, ResponseWriter* output, int phase, int* count, int* error,
                     const SequenceRange* uidSet, FolderView* view)
{
    FolderLock hold(folder);
    int n = 0;
    if (count != nullptr)
        *count = 0;
    if (phase == EXPUNGE_REMOVE)
        return removeExpunged(folder, uidSet, count, error);
    snapshotAll(folder);
    std::vector<bool> inSet = membersOf(folder, uidSet);
    for (size_t i = 0; i < folder->messages.size(); i++) {
        FolderMessage* m = folder->messages[i];
        if (MessageFlags_Test(&m->flags, MSGFLAG_DELETED) && (uidSet == nullptr || inSet[i]))
            MessageFlags_Add(&m->flags, MSGFLAG_EXPUNGED);
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED)) {
            if (MessageFlags_Test(&m->flags, MSGFLAG_DELETED)) {
                n++;
                MessageFlags_Clear(&m->flags, MSGFLAG_DELETED);
            }
            MessageFlags_Clear(&m->flags, MSGFLAG_RECENT);
        }
    }
    if (ImapFolder_WriteIndex(folder) != FOLDER_OK) {
        restoreChanged(folder);
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    if (count != nullptr)
        *count = n;
    if (view != nullptr)
        FolderView_SyncExpunges(view, output);
    return FOLDER_OK;
}

int ImapFolder_Store(ImapFolder* folder, const SequenceRange* set, const StoreItem* items,
                     ResponseWriter* output, int readWrite, FolderView* view, int* error)
{
    if (!readWrite)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_FAILED);
    FolderLock hold(folder);
    snapshotAll(folder);
    bool silent = false;
    std::vector<bool> stored(folder->messages.size(), false);
    bool found = false;
    ImapFolder_ForEachInSet(folder, set, folder->nextUid, [&](FolderMessage* m) {
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED))
            return true;
        found = true;
        stored[ImapFolder_LowerBound(folder, m->uid)] = true;
        for (const StoreItem* item = items;; item++) {
            FlagWord bits = static_cast<FlagWord>(item->flags) & MSGFLAG_CLIENT;
            if (item->mode == STORE_REPLACE)
                MessageFlags_Set(&m->flags, bits);
            else if (item->mode == STORE_ADD)
                MessageFlags_Add(&m->flags, bits);
            else
                MessageFlags_Clear(&m->flags, bits);
            silent = silent || item->silent;
            if (item->lastItem)
                break;
        }
        return true;
    });
    if (!found)
        return fail(error, FOLDER_ERR_NOT_FOUND, FOLDER_FAILED);
    bool any = false;
    for (FolderMessage* m : folder->messages)
        any = any || MessageFlags_Changed(&m->flags);
    if (any && ImapFolder_WriteIndex(folder) != FOLDER_OK) {
        restoreChanged(folder);
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    // Every message of the set answers with its flags, also when a keyword
    // (which the store does not keep) left them as they were; the FETCH of
    // a UID STORE carries the UID (RFC 3501 §6.4.8).
    const bool uidCommand = set != nullptr && set->uidFlag;
    if (!silent && view != nullptr) {
        for (size_t i = 0; i < folder->messages.size(); i++) {
            if (!stored[i])
                continue;
            FolderMessage* m = folder->messages[i];
            uint32_t sequence = FlagRepository_SequenceOfUid(view->repository, m->uid);
            if (sequence == 0)
                continue;
            char flags[FLAGLIST_BUDGET];
            int budget = sizeof flags;
            FlagWord_Format(FolderView_SessionFlags(view, sequence, m->flags.word), flags, &budget, 0);
            if (uidCommand)
                Response_Printf(output, 0, "* %u FETCH (FLAGS %s UID %u)\r\n", sequence, flags, m->uid);
            else
                Response_Printf(output, 0, "* %u FETCH (FLAGS %s)\r\n", sequence, flags);
        }
    }
    return FOLDER_OK;
}

int ImapFolder_Fetch(ImapFolder* folder, const SequenceRange* set, const char* itemsText,
                     int uidCommand, ResponseWriter* output, FolderView* view, int* error,
                     int* seenAdded)
{
    *seenAdded = 0;
    FetchItem* items = nullptr;
    int needsFile = 0, headerOnly = 1;
    if (Fetch_ParseItems(itemsText, &items, &needsFile, &headerOnly) != 0)
        return fail(error, FOLDER_ERR_SYNTAX, FOLDER_FAILED);
    FolderLock hold(folder);
    bool changed = false;
    int code = 0;
    int r = Fetch_WriteResponse(folder, view, items, set, uidCommand, output, needsFile, headerOnly,
                                &code, &changed);
    FetchItem_Delete(&items);
    if (changed) {
        *seenAdded = 1;
        if (ImapFolder_WriteIndex(folder) != FOLDER_OK && r == FOLDER_OK) {
            r = FOLDER_FAILED;
            code = FOLDER_ERR_INDEX_WRITE;
        }
    }
    if (r != FOLDER_OK)
        return fail(error, code, r);
    return FOLDER_OK;
}

int ImapFolder_Search(ImapFolder* folder, int argc, char** argv, int uidMode,
                      ResponseWriter* output, FolderView* view, int* error)
{
    FolderLock hold(folder);
    SearchKey* tree = nullptr;
    int code = 0;
    if (Search_Parse(view, argc, argv, &tree, &code) != TEXT_OK)
        return fail(error, code, FOLDER_FAILED);
    int r = Search_Run(view, folder, tree, output, uidMode, &code);
    SearchKey_Delete(&tree);
    return r == FOLDER_OK ? FOLDER_OK : fail(error, code, r);
}

int ImapFolder_Status(ImapFolder* folder, int items, ResponseWriter* output, FolderView* view,
                      int* error)
{
    (void)error;
    FolderLock hold(folder);
    std::string text = "(";
    auto add = [&](const char* word, uint32_t value) {
        if (text.size() > 1)
            text += " ";
        text += word;
        text += " ";
        text += std::to_string(value);
    };
    FlagRepository* repository = view->repository;
    if (items & STATUS_MESSAGES)
        add("MESSAGES", FlagRepository_Count(repository));
    if (items & STATUS_RECENT)
        add("RECENT", FlagRepository_CountRecent(repository));
    if (items & STATUS_UIDNEXT)
        add("UIDNEXT", folder->nextUid);
    if (items & STATUS_UIDVALIDITY)
        add("UIDVALIDITY", folder->uidValidity);
    if (items & STATUS_UNSEEN)
        add("UNSEEN", FlagRepository_CountUnseen(repository));
    text += ")";
    Response_WriteText(output, text.c_str(), 0);
    return FOLDER_OK;
}

int ImapFolder_FlushIdle(ImapFolder* folder)
{
    if (!Lock_TryLock(&folder->lock.lock))
        return 1;
    int result = 0;
    if (folder->views != nullptr) {
        result = 1;
    } else {
        int error = 0, count = 0;
        removeExpunged(folder, nullptr, &count, &error);
    }
    ImapLock_Unlock(&folder->lock);
    return result;
}

int ImapFolder_MarkRemoved(ImapFolder* folder)
{
    FolderLock hold(folder);
    int any = 0;
    for (FolderView* v = folder->views; v != nullptr; v = v->nextView) {
        ImapLock_Lock(&v->lock);
        v->removed = 1;
        ImapLock_Unlock(&v->lock);
        any = 1;
    }
    return any;
}

void ImapFolder_Retire(ImapFolder* folder)
{
    FolderLock hold(folder);
    folder->retired = 1;
}

void ImapFolder_ClaimRecent(ImapFolder* folder)
{
    folder->recordedNextUid = folder->nextUid;
    for (FolderMessage* m : folder->messages)
        m->flags.word &= ~MSGFLAG_RECENT;
}

uint32_t ImapFolder_RecentBoundary(const ImapFolder* folder)
{
    return folder->recordedNextUid;
}

uint32_t ImapFolder_NextUid(const ImapFolder* folder)
{
    return folder->nextUid;
}

uint32_t ImapFolder_UidValidity(const ImapFolder* folder)
{
    return folder->uidValidity;
}
