#include "ImapFolder.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "FolderView.h"
#include "ImapFile.h"
#include "Log.h"
#include "Store.h"
#include "Str.h"
#include "TestHook.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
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

const char* const LOG_STEM = "_imaplog";
const long long DEFAULT_CHECKPOINT_SIZE = 256LL * 1024;
std::atomic<long long> checkpointSize{DEFAULT_CHECKPOINT_SIZE};

void noStep(int) {}
TestHook<ImapFolderStepFn> stepHook{noStep};
std::atomic<ImapFolderCacheMaker> cacheMaker{nullptr};

// A record of the log as read, kept until the index has been read.
struct LoggedRecord {
    uint64_t sequence;
    char type;
    std::string payload;
};

std::string messagePath(const ImapFolder* folder, uint32_t uid)
{
    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(uid, name);
    return std::string(folder->directory) + name;
}

// The cache takes the record of a message (one it has not got).
void cacheMessage(ImapFolder* folder, const FolderMessage* message)
{
    ImapFolderCacheMaker maker = cacheMaker.load();
    if (maker == nullptr || folder->retired || folder->cache.failed)
        return;
    std::pair<const char*, size_t> payload;
    if (MessageCache_Find(&folder->cache, message->uid, message->size, message->date, &payload))
        return;
    if (folder->cache.failed)
        return;
    std::string record;
    if (maker(messagePath(folder, message->uid).c_str(), message->size, &record))
        MessageCache_Put(&folder->cache, message->uid, message->size, message->date, record);
}

void clearMessages(ImapFolder* folder)
{
    MessageTable_Clear(&folder->table);
    folder->messageCount = 0;
    folder->nextSequence = 1;
}

// The \Recent bit that the index and the log show for a message: set from
// the boundary, never on one marked X-Expunged (the records hold none).
FlagWord recentBit(const ImapFolder* folder, const FolderMessage* m)
{
    return m->uid >= folder->recordedNextUid && !(m->flags.word & MSGFLAG_EXPUNGED)
               ? static_cast<FlagWord>(MSGFLAG_RECENT)
               : 0;
}

// A record's word as the files show it, while its line is written.
struct DiskWord {
    FolderMessage* message;
    FlagWord kept;
    DiskWord(const ImapFolder* folder, FolderMessage* m) : message(m), kept(m->flags.word)
    {
        m->flags.word |= recentBit(folder, m);
    }
    ~DiskWord() { message->flags.word = kept; }
    DiskWord(const DiskWord&) = delete;
    DiskWord& operator=(const DiskWord&) = delete;
};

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
        if (v < 100000000000000000LL)
            v = v * 10 + (*p - '0');
        p++;
    }
    *number = negative ? -v : v;
    return true;
}

// Reads the open index: 0, or -1 (a damaged index).  *position: the log
// record it includes ("SYSTEM"; 0 without one).
int readOpenIndex(ImapFolder* folder, ImapText* file, uint64_t* position)
{
    char line[BUFIO_LINESIZE];
    int length = 0;
    for (;;) {
        if (ImapText_ReadLine(file, line, &length) != 1)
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
            MessageTable* table = &folder->table;
            if (number > 0 && number < file->size) {
                table->records.reserve(static_cast<size_t>(number));
                table->uids.reserve(static_cast<size_t>(number));
            }
            for (long long i = 0; i < number; i++) {
                std::unique_ptr<FolderMessage> m(FolderMessage_Construct());
                if (ImapText_ReadLine(file, line, &length) != 1 ||
                    FolderMessage_ParseIndexLine(m.get(), line) != FOLDER_OK || m->uid == 0 ||
                    (!table->uids.empty() && m->uid <= table->uids.back()))
                    return -1;
                m->flags.word &= ~MSGFLAG_RECENT;
                folder->messageCount++;
                folder->nextSequence++;
                if (m->uid >= folder->nextUid)
                    folder->nextUid = m->uid == 0xffffffffu ? m->uid : m->uid + 1;
                // (The counts and FLAGS are made once the log is read too.)
                table->uids.push_back(m->uid);
                table->records.push_back(std::move(m));
            }
        } else if (strcasecmp(w, "SYSTEM") == 0) {
            if (number > 0)
                *position = static_cast<uint64_t>(number);
        } else if (strcasecmp(w, "KEYWORDS") != 0 && strcasecmp(w, "PERUSER") != 0) {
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

// The records a change of flags may touch, in UID order, each once, its
// word before the change remembered (MessageFlags_Snapshot).
struct ChangeSet {
    std::vector<FolderMessage*> records;

    // The records of a set not marked X-Expunged.
    void takeSet(ImapFolder* folder, const SequenceRange* set)
    {
        ImapFolder_ForEachInSet(folder, set, folder->nextUid, [&](FolderMessage* m) {
            if (!MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED))
                records.push_back(m);
            return true;
        });
        order();
        for (FolderMessage* m : records)
            MessageFlags_Snapshot(&m->flags);
    }
    // Ranges may overlap or come in any order: UID order, each once.
    void order()
    {
        std::sort(records.begin(), records.end(),
                  [](const FolderMessage* a, const FolderMessage* b) { return a->uid < b->uid; });
        records.erase(std::unique(records.begin(), records.end()), records.end());
    }
    void take(FolderMessage* m)
    {
        MessageFlags_Snapshot(&m->flags);
        records.push_back(m);
    }
    // The remembered flags back on every record the change touched.
    void restore()
    {
        for (FolderMessage* m : records)
            if (MessageFlags_Changed(&m->flags))
                MessageFlags_Restore(&m->flags);
    }
    bool any() const
    {
        for (FolderMessage* m : records)
            if (MessageFlags_Changed(&m->flags))
                return true;
        return false;
    }
};

// The log records of the messages whose flag word is no longer the one
// remembered: one record for each flag word and changed list, its UIDs as
// a UID set (cut into records of a bounded size).
void flagRecords(ImapFolder* folder, const ChangeSet& set, std::vector<JournalEntry>* out)
{
    std::map<std::pair<FlagWord, FlagWord>, std::vector<uint32_t>> groups;
    for (FolderMessage* m : set.records)
        if (m->flags.word != m->flags.remembered)
            groups[{m->flags.word | recentBit(folder, m), m->flags.changedList}].push_back(m->uid);
    for (const auto& [flags, uids] : groups) {
        size_t i = 0;
        while (i < uids.size()) {
            UidSetBuilder* builder = nullptr;
            UidSet_Create(&builder);
            // At most 4,096 runs a record: the text stays far below the limit.
            size_t runs = 0;
            for (; i < uids.size() && runs < 4096; i++) {
                if (i == 0 || uids[i] != uids[i - 1] + 1)
                    runs++;
                if (runs > 4096)
                    break;
                UidSet_Add(builder, uids[i]);
            }
            char* text = nullptr;
            UidSet_Finish(&builder, &text);
            out->push_back({'F', std::to_string(flags.first) + " " + std::to_string(flags.second) +
                                     " " + text});
            Str_Free(&text);
        }
    }
}

JournalEntry uidRecord(char type, const std::vector<uint32_t>& uids)
{
    UidSetBuilder* builder = nullptr;
    UidSet_Create(&builder);
    for (uint32_t uid : uids)
        UidSet_Add(builder, uid);
    char* text = nullptr;
    UidSet_Finish(&builder, &text);
    JournalEntry e{type, text};
    Str_Free(&text);
    return e;
}

JournalEntry messageRecord(const ImapFolder* folder, FolderMessage* m, const char* source)
{
    std::string line;
    DiskWord shown(folder, m);
    FolderMessage_FormatIndexLine(m, &line);
    return {'A', (source != nullptr ? Journal_Encode(source) : std::string("-")) + " " + line};
}

// Before a change: a log whose end is not known is replaced through a
// checkpoint of the state before the change.  0, or -1.
int recoverLog(ImapFolder* folder)
{
    if (folder->retired)
        return -1;
    if (folder->journal.failed && ImapFolder_Checkpoint(folder, 0) != FOLDER_OK)
        return -1;
    return 0;
}

// The log is ready and on disk (the folder's mark of being in use).  0, or -1.
int prepareLog(ImapFolder* folder)
{
    if (recoverLog(folder) < 0 || Journal_Open(&folder->journal) < 0)
        return -1;
    folder->logPresent = 1;
    return 0;
}

// Writes a change's records and puts them on disk: 0, or -1 (reported).
int logChange(ImapFolder* folder, const std::vector<JournalEntry>& entries)
{
    if (entries.empty())
        return 0;
    if (folder->retired || folder->journal.failed || prepareLog(folder) < 0)
        return -1;
    long long end = 0;
    if (Journal_Append(&folder->journal, entries.data(), entries.size(), &end) < 0)
        return -1;
    stepHook(FOLDER_STEP_LOGGED);
    if (Journal_Sync(&folder->journal, end) < 0)
        return -1;
    stepHook(FOLDER_STEP_SYNCED);
    return 0;
}

// The changes that the views may still ask for: those after the oldest
// look of a view, at most CHANGES_KEPT (a view that has not looked at the
// older ones takes them first).
const size_t CHANGES_KEPT = 4096;

void trimChanges(ImapFolder* folder)
{
    MessageTable* table = &folder->table;
    if (folder->views == nullptr) {
        table->changes.clear();
        return;
    }
    if (table->changes.size() <= CHANGES_KEPT)
        return;
    uint64_t upTo = table->changes[table->changes.size() - CHANGES_KEPT / 2].counter;
    for (FolderView* v = folder->views; v != nullptr; v = v->nextView)
        FolderView_TakeChanges(v, upTo);
    MessageTable_DropChanges(table, upTo);
}

// A change of flags on disk: the counts follow, the views hear of the
// messages marked X-Expunged (those they list are theirs until they are
// told), the view that made the change (when given) takes its own change
// (and, when the change's response told it the words, the words of those
// messages) and keeps what it was not told of other sessions' changes, and
// the list of changes stays short.
void publish(ImapFolder* folder, const ChangeSet& set, FolderView* maker = nullptr,
             bool told = false)
{
    if (maker != nullptr)
        FolderView_HoldOthersChanges(maker);
    std::vector<uint32_t> expunged;
    for (FolderMessage* m : set.records) {
        FlagWord before = m->flags.remembered;
        if (m->flags.word == before)
            continue;
        MessageTable_Changed(&folder->table, m, before);
        if (!(before & MSGFLAG_EXPUNGED) && (m->flags.word & MSGFLAG_EXPUNGED))
            expunged.push_back(m->uid);
    }
    if (!expunged.empty())
        for (FolderView* v = folder->views; v != nullptr; v = v->nextView)
            FolderView_NoteExpunged(v, expunged);
    if (maker != nullptr) {
        std::vector<uint32_t> own;
        own.reserve(set.records.size());
        for (const FolderMessage* m : set.records)
            own.push_back(m->uid);
        std::sort(own.begin(), own.end());
        FolderView_TakeOwnChanges(maker, own, told);
    }
    trimChanges(folder);
}

// After a change: the log is folded into the index once it has grown to
// the index's size, so that each change costs a bounded share of a
// rewrite.  A failure is logged; the next change tries again.
void checkpointIfDue(ImapFolder* folder)
{
    long long due = std::max(checkpointSize.load(), folder->checkpointBytes);
    if (folder->journal.size > due)
        ImapFolder_Checkpoint(folder, 0);
}

// Puts a message's content in place at target: 1 done, 2 the target
// exists, 0 the source is missing, -1 a failure (reported).  COPY links
// (a copy only across file systems); APPEND and delivery move the spool
// file; given data is written.  Moved and written files are on disk.
// The directories of a COPY, open, so that each link names the files alone.
struct CopyDirectories {
    int from = -1;
    int to = -1;
};

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

int placeContent(FolderMessage* m, const char* directory, const std::string& target,
                 const char* data, long long size, const char* sourcePath, bool move,
                 const CopyDirectories& dirs)
{
    if (data != nullptr) {
        struct stat st;   // the write refuses a file there, reporting it
        if (::lstat(target.c_str(), &st) == 0)
            return 2;
        return FolderMessage_WriteFile(m, data, size, 0, directory) == FOLDER_OK ? 1 : -1;
    }
    if (sourcePath == nullptr)
        return -1;
    if (!move) {
        int linked = dirs.from >= 0 && dirs.to >= 0
                         ? ::linkat(dirs.from, baseName(sourcePath), dirs.to,
                                    baseName(target.c_str()), 0)
                         : ::link(sourcePath, target.c_str());
        if (linked == 0)
            return 1;
        if (errno == EEXIST)
            return 2;
        if (errno == ENOENT) {
            ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_MESSAGE_FILE, sourcePath, nullptr);
            return 0;
        }
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
            ImapFile_ReportError(IMAPFILE_OP_CREATE, IMAPFILE_MESSAGE_FILE, target.c_str(),
                                 sourcePath);
            return -1;
        }
        return ImapFile_CopyNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
    }
    if (::renameat2(AT_FDCWD, sourcePath, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return 2;
        if (errno != EXDEV)
            return ImapFile_RenameNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
        int r = ImapFile_CopyNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
        if (r > 0)
            ::unlink(sourcePath);
        return r;
    }
    // The spool file's data is not on disk yet.
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    int r = fd >= 0 && ImapFile_SyncFile(fd) == 0 ? 1 : -1;
    if (r < 0) {
        ImapFile_ReportError(IMAPFILE_OP_FLUSH, IMAPFILE_MESSAGE_FILE, target.c_str(), nullptr);
        ::unlink(target.c_str());
    }
    if (fd >= 0)
        ::close(fd);
    return r;
}

// Appends one message (APPEND, delivery, COPY).  With data the message
// file is written; with a source path it is moved there (move) or linked.
// With logged (APPEND, delivery) the record goes to the log at once; COPY
// logs its messages together (*record receives the record).
int addMessage(ImapFolder* folder, const char* flagsText, const char* dateText, long long size,
               const char* data, const char* sourcePath, bool move, int field, const char* token,
               FlagWord allowed, FolderView* view, bool logged, int* error, uint32_t* uid,
               JournalEntry* record = nullptr, const CopyDirectories& dirs = CopyDirectories())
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
    // The log exists before the message file: a crash in between is seen.
    if (logged && prepareLog(folder) < 0) {
        dropSource();
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    std::unique_ptr<FolderMessage> made(FolderMessage_Construct());
    FolderMessage* m = made.get();
    if (FolderMessage_SetAttributes(m, folder->nextUid, folder->nextSequence, dateText, size, field,
                                    token) != FOLDER_OK) {
        ErrMsg_PostMessage("Unable to create message object");
        ErrMsg_PostParameter("Folder", folder->directory);
        Log_PostError();
        dropSource();
        return fail(error, FOLDER_ERR_ATTRIBUTES, FOLDER_FAILED);
    }
    m->flags.word = flags;
    int r = -1;
    // A file under the next UID was left by an append that never finished:
    // its UID is passed over.
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::string target = messagePath(folder, m->uid);
        r = placeContent(m, folder->directory, target, data, size, sourcePath, move, dirs);
        if (r != 2)
            break;
        if (folder->nextUid >= 0xfffffffeu)
            break;
        m->uid = ++folder->nextUid;
    }
    if (r <= 0 || r == 2) {
        if (data != nullptr)
            return fail(error, FOLDER_ERR_DATA, FOLDER_FAILED);
        dropSource();
        return fail(error, FOLDER_ERR_COPY, FOLDER_FAILED);
    }
    if (move)
        dropSource();   // a copy across file systems leaves it
    folder->nextUid++;
    folder->nextSequence++;
    folder->messageCount++;
    folder->flagsSet |= flags;
    MessageTable_Append(&folder->table, std::move(made));
    // The appending view is told of it (a temporary view takes no \Recent).
    if (view != nullptr)
        FolderView_AddNew(view);
    *uid = m->uid;
    const char* source = folder->appendSource;
    if (record != nullptr)
        *record = messageRecord(folder, m, nullptr);
    if (logged) {
        stepHook(FOLDER_STEP_FILED);
        if (ImapFile_SyncDirectory(folder->directory) != 0 ||
            logChange(folder, {messageRecord(folder, m, source)}) < 0)
            return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
        if (source != nullptr)
            folder->fetched[source] = m->uid;
        checkpointIfDue(folder);
        // Its bytes are at hand: the cache takes them now.
        cacheMessage(folder, m);
    }
    return FOLDER_OK;
}

// Which messages (by index) lie inside a UID set; empty for no set.
std::vector<bool> membersOf(ImapFolder* folder, const SequenceRange* uidSet)
{
    std::vector<bool> inSet;
    if (uidSet != nullptr) {
        inSet.assign(ImapFolder_Size(folder), false);
        ImapFolder_ForEachInSet(folder, uidSet, 0xffffffffu, [&](FolderMessage* m) {
            inSet[ImapFolder_LowerBound(folder, m->uid)] = true;
            return true;
        });
    }
    return inSet;
}

// Whether any record is marked X-Expunged (in the image's counts while the
// records are not read).
bool anyExpunged(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.records != folder->image.summary.live;
    return !folder->table.expunged.empty();
}

// The removal phase under the lock, with no view attached (a view lists
// the messages it was not told are gone): the record of the removal is on
// disk before their files go.
int removeExpunged(ImapFolder* folder, const SequenceRange* uidSet, int* count, int* error)
{
    if (folder->views != nullptr || !anyExpunged(folder))
        return FOLDER_OK;
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    std::vector<bool> inSet = membersOf(folder, uidSet);
    std::vector<uint32_t> goneUids;
    for (size_t i = 0; i < ImapFolder_Size(folder); i++) {
        FolderMessage* m = ImapFolder_MessageAt(folder, i);
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED) && (uidSet == nullptr || inSet[i]))
            goneUids.push_back(m->uid);
    }
    if (goneUids.empty())
        return FOLDER_OK;
    if (recoverLog(folder) < 0 || logChange(folder, {uidRecord('X', goneUids)}) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    auto gone = MessageTable_TakeUnless(&folder->table, [&](const FolderMessage* m) {
        return !std::binary_search(goneUids.begin(), goneUids.end(), m->uid);
    });
    folder->messageCount = static_cast<uint32_t>(ImapFolder_Size(folder));
    folder->nextSequence = folder->messageCount + 1;
    for (const auto& m : gone)
        FolderMessage_DeleteFile(m.get(), folder->directory);
    if (count != nullptr)
        *count = static_cast<int>(gone.size());
    checkpointIfDue(folder);
    return FOLDER_OK;
}

// Puts a message read from the log in its place (by UID); rebuilding, only
// messages found as files are taken.
void placeMessage(ImapFolder* folder, std::unique_ptr<FolderMessage> m, bool rebuilding)
{
    uint32_t uid = m->uid;
    if (rebuilding && ImapFolder_FindUid(folder, uid) == nullptr)
        return;
    m->flags.word &= ~MSGFLAG_RECENT;
    MessageTable_Place(&folder->table, std::move(m));
    if (uid >= folder->nextUid && uid < 0xffffffffu)
        folder->nextUid = uid + 1;
}

// The messages of the UID set text: each index is given to visit, which
// returns false when it took the record out.
template <typename Visit> bool forEachListed(ImapFolder* folder, const char* text, Visit visit)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    if (!Journal_ParseUidSet(text, &ranges))
        return false;
    for (const auto& [first, last] : ranges)
        for (size_t i = ImapFolder_LowerBound(folder, first);
             i < ImapFolder_Size(folder) && ImapFolder_UidAt(folder, i) <= last;)
            i = visit(i) ? i + 1 : i;
    return true;
}

// Applies one log record to the folder in memory.
void applyRecord(ImapFolder* folder, const LoggedRecord& r, bool rebuilding)
{
    const char* p = r.payload.c_str();
    switch (r.type) {
    case 'A': {
        const char* blank = std::strchr(p, ' ');
        if (blank == nullptr)
            return;
        std::unique_ptr<FolderMessage> m(FolderMessage_Construct());
        if (FolderMessage_ParseIndexLine(m.get(), blank + 1) != FOLDER_OK || m->uid == 0)
            return;
        uint32_t uid = m->uid;
        placeMessage(folder, std::move(m), rebuilding);
        std::string source;
        if (blank - p != 1 || p[0] != '-') {
            if (Journal_Decode(std::string(p, blank), &source))
                folder->fetched[source] = uid;
        }
        break;
    }
    case 'F': {
        unsigned long word = 0, changed = 0;
        int used = 0;
        if (std::sscanf(p, "%lu %lu %n", &word, &changed, &used) < 2 || used == 0)
            return;
        // (The counts are made again once the log is read.)
        forEachListed(folder, p + used, [&](size_t i) {
            FolderMessage* m = ImapFolder_MessageAt(folder, i);
            m->flags.word = static_cast<FlagWord>(word) & ~MSGFLAG_RECENT;
            m->flags.changedList = static_cast<FlagWord>(changed);
            return true;
        });
        break;
    }
    case 'X':
        forEachListed(folder, p, [&](size_t i) {
            MessageTable_EraseAt(&folder->table, i);
            return false;
        });
        break;
    case 'P': {
        char* end = nullptr;
        unsigned long uid = std::strtoul(p, &end, 10);
        std::string source;
        if (end != nullptr && *end == ' ' && Journal_Decode(end + 1, &source))
            folder->fetched[source] = static_cast<uint32_t>(uid);
        break;
    }
    case 'D': {
        std::string source;
        if (Journal_Decode(p, &source))
            folder->fetched.erase(source);
        break;
    }
    default:   // a kind this version does not know: it changes nothing here
        break;
    }
}

// Counts and FLAGS after the messages changed wholesale.
void recount(ImapFolder* folder)
{
    folder->flagsSet = MSGFLAG_CLIENT | (MessageTable_Recount(&folder->table) & MSGFLAG_CLIENT);
    folder->messageCount = static_cast<uint32_t>(ImapFolder_Size(folder));
    folder->nextSequence = folder->messageCount + 1;
}

// Every message file of the folder directory that the folder does not hold
// becomes a message (no flags, its size, its file's time); with fresh, the
// folder holds nothing before.
int takeMessageFiles(ImapFolder* folder, bool fresh)
{
    if (fresh)
        clearMessages(folder);
    std::vector<FoundFile> found;
    if (scanMessageFiles(folder, &found, true) < 0)
        return FOLDER_REFUSED;
    std::sort(found.begin(), found.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.uid < b.uid; });
    for (const FoundFile& f : found) {
        if (ImapFolder_FindUid(folder, f.uid) != nullptr)
            continue;
        std::unique_ptr<FolderMessage> m(FolderMessage_Construct());
        char date[64];
        Time_InternalDate(f.modified, date);
        FolderMessage_SetAttributes(m.get(), f.uid, folder->nextSequence, date, f.size, 0, nullptr);
        placeMessage(folder, std::move(m), false);
        folder->messageCount++;
        folder->nextSequence++;
    }
    if (folder->recordedNextUid > folder->nextUid)
        folder->nextUid = folder->recordedNextUid;
    recount(folder);
    return FOLDER_OK;
}

int rebuildFromFiles(ImapFolder* folder)
{
    return takeMessageFiles(folder, true);
}

} // namespace

void ImapFolder_SetCheckpointSize(long long bytes)
{
    checkpointSize = bytes > 0 ? bytes : DEFAULT_CHECKPOINT_SIZE;
}

void ImapFolder_SetStepHook(ImapFolderStepFn hook)
{
    stepHook.set(hook);
}

void ImapFolder_SetCacheMaker(ImapFolderCacheMaker maker)
{
    cacheMaker.store(maker);
}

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
    Journal_Init(&folder->journal, folder->directory, LOG_STEM);
    MessageCache_Init(&folder->cache, folder->directory, uidValidity);
}

void ImapFolder_Destruct(ImapFolder* folder)
{
    clearMessages(folder);
    Journal_Close(&folder->journal);
    MessageCache_Close(&folder->cache);
}

FolderMessage* ImapFolder_FindUid(ImapFolder* folder, uint32_t uid)
{
    ImapFolder_LoadRecords(folder);
    return MessageTable_Find(&folder->table, uid);
}

size_t ImapFolder_LowerBound(ImapFolder* folder, uint32_t uid)
{
    ImapFolder_LoadRecords(folder);
    return MessageTable_LowerBound(&folder->table, uid);
}

size_t ImapFolder_Size(ImapFolder* folder)
{
    ImapFolder_LoadRecords(folder);
    return MessageTable_Size(&folder->table);
}

FolderMessage* ImapFolder_MessageAt(ImapFolder* folder, size_t index)
{
    return MessageTable_At(&folder->table, index);
}

uint32_t ImapFolder_UidAt(ImapFolder* folder, size_t index)
{
    return MessageTable_UidAt(&folder->table, index);
}

uint32_t ImapFolder_LiveBelow(ImapFolder* folder, uint32_t uid)
{
    if (!folder->recordsRead) {
        const FolderSummary& s = folder->image.summary;
        if (uid <= s.firstUid || s.live == 0)
            return 0;
        if (uid > s.highestUid)
            return s.live;
        if (uid == s.recentBoundary)
            return s.live - s.liveFromBoundary;
        if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
            return 0;
    }
    return MessageTable_LiveBelow(&folder->table, uid);
}

uint32_t ImapFolder_ExpungedBelow(ImapFolder* folder, uint32_t uid)
{
    if (!folder->recordsRead) {
        const FolderSummary& s = folder->image.summary;
        if (s.records == s.live || uid <= s.firstUid)
            return 0;
        if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
            return 0;
    }
    return MessageTable_ExpungedBelow(&folder->table, uid);
}

uint32_t ImapFolder_LiveCount(ImapFolder* folder)
{
    return folder->recordsRead ? MessageTable_Live(&folder->table) : folder->image.summary.live;
}

uint32_t ImapFolder_HighestUid(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.highestUid;
    return folder->table.uids.empty() ? 0 : folder->table.uids.back();
}

uint32_t ImapFolder_LastLiveUid(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.lastLiveUid;
    for (size_t i = ImapFolder_Size(folder); i > 0; i--) {
        FolderMessage* m = ImapFolder_MessageAt(folder, i - 1);
        if (!(m->flags.word & MSGFLAG_EXPUNGED))
            return m->uid;
    }
    return 0;
}

uint32_t ImapFolder_UnseenCount(ImapFolder* folder)
{
    return folder->recordsRead ? folder->table.unseen : folder->image.summary.unseen;
}

uint32_t ImapFolder_FirstUnseenPosition(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.firstUnseenPosition;
    uint32_t uid = MessageTable_FirstUnseen(&folder->table);
    return uid != 0 ? MessageTable_LiveBelow(&folder->table, uid) + 1 : 0;
}

uint64_t ImapFolder_ChangeCounter(ImapFolder* folder)
{
    return folder->table.counter;
}

size_t ImapFolder_FlagChangesSince(ImapFolder* folder, uint64_t counter)
{
    const MessageTable* table = &folder->table;
    return table->changes.size() - MessageTable_ChangesAfter(table, counter);
}

uint64_t ImapFolder_Visits(const ImapFolder* folder)
{
    return folder->table.visits;
}

int ImapFolder_WriteIndex(ImapFolder* folder)
{
    if (folder->retired)
        return FOLDER_FAILED;
    if (std::strlen(folder->directory) + 5 > FOLDER_PATHSIZE - 1)
        return FOLDER_REFUSED;
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return FOLDER_FAILED;
    ImapFile* file = nullptr;
    ImapFile_CreateReplacement(&file, folder->directory, "_imap", "idx", 1, IMAPFILE_MAILBOX_INDEX);
    if (file == nullptr)
        return FOLDER_FAILED;
    // The index includes every record written so far.
    uint64_t position = folder->journal.nextSequence - 1;
    bool ok = ImapFile_Printf(file, "NEXTUID : %u\r\nKEYWORDS : 0\r\n", folder->nextUid) == 0;
    if (ok && position > 0)
        ok = ImapFile_Printf(file, "SYSTEM : %llu\r\n",
                             static_cast<unsigned long long>(position)) == 0;
    if (ok)
        ok = ImapFile_Printf(file, "MESSAGES : %u\r\n", folder->messageCount) == 0;
    uint32_t number = 1;
    for (const auto& record : folder->table.records) {
        if (!ok)
            break;
        FolderMessage* m = record.get();
        FolderMessage_SetNumber(m, number++);
        DiskWord shown(folder, m);
        ok = FolderMessage_WriteIndexLine(m, file) == FOLDER_OK;
    }
    if (ok)
        ok = ImapFile_WriteLine(file, "EOF : 0") == 0;
    if (!ok)
        file->failed = 1;
    if (ImapFile_Close(&file) != 1 || !ok)
        return FOLDER_FAILED;
    folder->checkpointSequence = position;
    IndexIdentity written;
    bool known = FolderSnapshot_IndexIdentity(folder->directory, &written);
    folder->checkpointBytes = known ? written.size : 0;
    stepHook(FOLDER_STEP_INDEXED);
    // The image of what the index holds (a cache: a failure only costs the
    // next open a read of the index).
    if (known)
        FolderSnapshot_Write(folder->directory, written, &folder->table, position, folder->nextUid,
                             folder->flagsSet, folder->recordedNextUid);
    else
        FolderSnapshot_Remove(folder->directory);
    return FOLDER_OK;
}

int ImapFolder_Checkpoint(ImapFolder* folder, int closing)
{
    ImapLockHold hold(&folder->lock);
    if (folder->retired)
        return FOLDER_FAILED;
    if (closing && !folder->logPresent)
        return FOLDER_OK;   // no change since the index was written
    bool current = folder->checkpointSequence == folder->journal.nextSequence - 1 &&
                   !folder->journal.failed;
    if (!current || !closing) {
        if (ImapFolder_WriteIndex(folder) != FOLDER_OK)
            return FOLDER_FAILED;
        stepHook(FOLDER_STEP_CHECKPOINTED);
    }
    std::vector<JournalEntry> pending;
    for (const auto& [source, uid] : folder->fetched)
        pending.push_back({'P', std::to_string(uid) + " " + Journal_Encode(source)});
    int r;
    if (closing && pending.empty()) {
        r = Journal_Remove(&folder->journal);
        folder->logPresent = 0;
    } else {
        r = Journal_Replace(&folder->journal, pending.data(), pending.size());
        folder->logPresent = 1;
    }
    stepHook(FOLDER_STEP_NEW_LOG);
    return r == 0 ? FOLDER_OK : FOLDER_FAILED;
}

int ImapFolder_RebuildIndex(ImapFolder* folder)
{
    int r = rebuildFromFiles(folder);
    if (r == FOLDER_OK)
        folder->recordsRead = 1;
    return r != FOLDER_OK ? r : ImapFolder_WriteIndex(folder);
}

namespace {

// An open after a clean stop: no log, and the image of the index in place.
// The counts come from the image; no record is read.  0, or 1001.
int openFromImage(ImapFolder* folder)
{
    Journal_Init(&folder->journal, folder->directory, LOG_STEM);
    folder->fetched.clear();
    SnapshotFacts facts;
    JournalReadInfo info;
    if (Journal_Read(&folder->journal, [](const JournalRecord&) {}, &info) != 0 ||
        FolderSnapshot_ReadFacts(folder->directory, &facts) != 1)
        return FOLDER_FAILED;
    clearMessages(folder);
    folder->image = facts;
    folder->recordsRead = 0;
    folder->logPresent = 0;
    folder->messageCount = facts.summary.records;
    folder->nextSequence = folder->messageCount + 1;
    folder->flagsSet = facts.flagsSet;
    folder->nextUid = facts.nextUid;
    if (folder->nextUid < folder->recordedNextUid)
        folder->nextUid = folder->recordedNextUid;
    if (folder->nextUid == 0)
        folder->nextUid = 1;
    folder->checkpointSequence = facts.checkpointSequence;
    folder->checkpointBytes = facts.indexSize;
    if (facts.checkpointSequence + 1 > folder->journal.nextSequence)
        folder->journal.nextSequence = facts.checkpointSequence + 1;
    return FOLDER_OK;
}

} // namespace

int ImapFolder_LoadRecords(ImapFolder* folder)
{
    if (folder->recordsRead)
        return FOLDER_OK;
    uint64_t counter = folder->table.counter;
    if (FolderSnapshot_ReadRecords(folder->directory, folder->image, &folder->table) == 1) {
        folder->recordsRead = 1;
        folder->table.counter = counter;   // nothing changed for the views
        return FOLDER_OK;
    }
    // The image did not hold: the index (rebuilt when it does not read),
    // which writes a sound image again.  The views attached meanwhile take
    // the folder as it is.
    FolderSnapshot_Remove(folder->directory);
    uint32_t boundary = folder->recordedNextUid;
    int r = ImapFolder_ReadIndex(folder);
    if (r != FOLDER_OK)
        r = ImapFolder_ReadIndex(folder);
    folder->recordedNextUid = std::max(folder->recordedNextUid, boundary);
    if (r != FOLDER_OK) {
        clearMessages(folder);
        folder->recordsRead = 1;
        return FOLDER_FAILED;
    }
    for (FolderView* v = folder->views; v != nullptr; v = v->nextView)
        FolderView_Recount(v);
    return FOLDER_OK;
}

int ImapFolder_ReadIndex(ImapFolder* folder)
{
    // The log first: its records after the index's position are applied to
    // what the index holds.
    folder->recordsRead = 1;
    Journal_Init(&folder->journal, folder->directory, LOG_STEM);
    folder->fetched.clear();
    std::vector<LoggedRecord> log;
    JournalReadInfo info;
    int logged = Journal_Read(
        &folder->journal,
        [&](const JournalRecord& r) { log.push_back({r.sequence, r.type, r.payload}); }, &info);
    if (logged < 0)
        return FOLDER_FAILED;
    folder->logPresent = logged > 0;
    ImapText file;
    int version = 0;
    int r = ImapFile_OpenText(&file, folder->directory, "_imap", "idx", &version,
                              IMAPFILE_MAILBOX_INDEX);
    if (r < 0)
        return FOLDER_FAILED;
    // Which file is read, for the image made of it.
    IndexIdentity read;
    bool known = r == 1 && file.path == std::string(folder->directory) + "_imap.idx" &&
                 FolderSnapshot_IdentityOf(file.fd, &read);
    uint64_t position = 0;
    bool rebuild = r == 0;
    if (!rebuild) {
        if (version != 1)
            return FOLDER_FAILED;
        clearMessages(folder);
        folder->nextUid = 0;
        folder->flagsSet = MSGFLAG_CLIENT;
        folder->checkpointBytes = file.size;
        rebuild = readOpenIndex(folder, &file, &position) < 0;
    }
    // Without an index the log is applied to the message files.  A log that
    // does not go on from the index (damage inside it, or an index older than
    // its start) is applied to the index, and message files that neither
    // names come in as they are: records may be lost, messages are not.
    bool hole = info.damaged || (!log.empty() && log.front().sequence > position + 1);
    if (rebuild) {
        position = 0;
        if (rebuildFromFiles(folder) != FOLDER_OK)
            return FOLDER_FAILED;
    }
    for (const LoggedRecord& record : log)
        if (record.sequence > position)
            applyRecord(folder, record, rebuild);
    recount(folder);
    if (hole && !rebuild && takeMessageFiles(folder, false) != FOLDER_OK)
        return FOLDER_FAILED;
    if (folder->nextUid < folder->recordedNextUid)
        folder->nextUid = folder->recordedNextUid;
    if (folder->nextUid == 0)
        folder->nextUid = 1;
    folder->checkpointSequence = position;
    if (position + 1 > folder->journal.nextSequence)
        folder->journal.nextSequence = position + 1;
    // A log found means the last stop was not clean: files of appends that
    // never finished may lie above the next UID.
    if (folder->logPresent && raiseAboveFiles(folder) < 0)
        return FOLDER_FAILED;
    bool odd = info.fromOld || info.headless || info.validSize != info.fileSize;
    if (folder->logPresent && (rebuild || hole || odd))
        return ImapFolder_Checkpoint(folder, 0);
    if (rebuild)
        return ImapFolder_WriteIndex(folder);
    // A clean index read whole: its image spares the next open the reading
    // (unless the image of this very index is there already).
    SnapshotFacts there;
    if (!folder->logPresent && known && FolderSnapshot_ReadFacts(folder->directory, &there) != 1)
        FolderSnapshot_Write(folder->directory, read, &folder->table, position, folder->nextUid,
                             folder->flagsSet, folder->recordedNextUid);
    return FOLDER_OK;
}

int ImapFolder_Attach(ImapFolder* folder, FolderView* view, uint32_t recentFromUid, int* error)
{
    FolderLock hold(folder);
    if (folder->retired)
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_REFUSED);
    if (recentFromUid > folder->recordedNextUid)
        folder->recordedNextUid = recentFromUid;
    // What the folder holds in memory stays valid while the object lives:
    // only this process writes the folder's files.
    if (!folder->indexRead) {
        if (openFromImage(folder) != FOLDER_OK && ImapFolder_ReadIndex(folder) != FOLDER_OK &&
            ImapFolder_ReadIndex(folder) != FOLDER_OK)
            return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_REFUSED);
        folder->indexRead = 1;
    }
    view->nextView = folder->views;
    view->prevView = nullptr;
    if (folder->views != nullptr)
        folder->views->prevView = view;
    folder->views = view;
    view->folder = folder;
    // A message is \Recent until a read-write session is told of it: those
    // below the boundary were (RFC 3501 §2.3.2).
    FolderView_TakeFolder(view, folder->recordedNextUid);
    if (view->readWrite && view->owner != nullptr)
        ImapFolder_ClaimRecent(folder);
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
        result = ImapFolder_Purge(folder, EXPUNGE_MARK, count, error, nullptr);
    view->folder = nullptr;
    trimChanges(folder);
    return result;
}

int ImapFolder_Append(ImapFolder* folder, const char* flagsText, const char* dateText,
                      long long size, const char* data, const char* sourcePath, int field,
                      const char* token, FolderView* view, int* error, uint32_t* uid)
{
    FolderLock hold(folder);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK) {
        if (sourcePath != nullptr)
            ::unlink(sourcePath);
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    }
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
    int result = FOLDER_OK;
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK || ImapFolder_LoadRecords(target) != FOLDER_OK)
        result = fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    size_t firstTargetIndex = ImapFolder_Size(target);
    uint32_t bound = folder->nextUid;   // read once: copies into this folder are not copied again
    std::vector<JournalEntry> records;
    if (result == FOLDER_OK && prepareLog(target) < 0)
        result = fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    CopyDirectories dirs;
    dirs.from = ::open(folder->directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    dirs.to = ::open(target->directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (result == FOLDER_OK)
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
            JournalEntry record;
            result = addMessage(target, flags, m->date, m->size, nullptr, source.c_str(), false,
                                m->field, m->token, MSGFLAG_CLIENT, nullptr, false, error, &newUid,
                                &record, dirs);
            if (result != FOLDER_OK)
                return false;
            records.push_back(std::move(record));
            UidSet_Add(sourceSet, m->uid);
            UidSet_Add(targetSet, newUid);
            (*count)++;
            *totalSize += m->size;
            return true;
        });
    for (int fd : {dirs.from, dirs.to})
        if (fd >= 0)
            ::close(fd);
    // One directory flush for the whole set, then its records.
    if (result == FOLDER_OK && *count > 0) {
        stepHook(FOLDER_STEP_FILED);
        if (ImapFile_SyncDirectory(target->directory) != 0 || logChange(target, records) < 0)
            result = fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    char* sourceText = nullptr;
    char* targetText = nullptr;
    UidSet_Finish(&sourceSet, &sourceText);
    UidSet_Finish(&targetSet, &targetText);
    if (result != FOLDER_OK) {
        // Nothing of a failed COPY stays: its files and records go; the next
        // UID stays where it is.
        for (const auto& m : MessageTable_TakeFrom(&target->table, firstTargetIndex))
            FolderMessage_DeleteFile(m.get(), target->directory);
        target->messageCount = static_cast<uint32_t>(ImapFolder_Size(target));
        target->nextSequence = target->messageCount + 1;
        Str_Free(&sourceText);
        Str_Free(&targetText);
        *count = 0;
        *totalSize = 0;
    } else {
        checkpointIfDue(target);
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

int ImapFolder_Purge(ImapFolder* folder, int phase, int* count, int* error,
                     const SequenceRange* uidSet)
{
    FolderLock hold(folder);
    int n = 0;
    if (count != nullptr)
        *count = 0;
    if (phase == EXPUNGE_REMOVE)
        return removeExpunged(folder, uidSet, count, error);
    if (recoverLog(folder) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    // Only messages with \Deleted change (the counts say when there is none).
    uint32_t deleted = folder->recordsRead ? folder->table.deleted : folder->image.summary.deleted;
    ChangeSet set;
    if (deleted > 0) {
        if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
            return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
        std::vector<bool> inSet = membersOf(folder, uidSet);
        for (size_t i = 0; i < ImapFolder_Size(folder); i++) {
            FolderMessage* m = ImapFolder_MessageAt(folder, i);
            if (!MessageFlags_Test(&m->flags, MSGFLAG_DELETED))
                continue;
            set.take(m);
            if (uidSet == nullptr || inSet[i])
                MessageFlags_Add(&m->flags, MSGFLAG_EXPUNGED);
            if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED)) {
                n++;
                MessageFlags_Clear(&m->flags, MSGFLAG_DELETED);
            }
        }
    }
    std::vector<JournalEntry> records;
    flagRecords(folder, set, &records);
    if (logChange(folder, records) < 0) {
        set.restore();
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    publish(folder, set);
    checkpointIfDue(folder);
    if (count != nullptr)
        *count = n;
    return FOLDER_OK;
}

int ImapFolder_Store(ImapFolder* folder, const SequenceRange* set, const StoreItem* items,
                     FolderReport* output, int readWrite, FolderView* view, int* error)
{
    if (!readWrite)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_FAILED);
    FolderLock hold(folder);
    if (recoverLog(folder) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    ChangeSet stored;
    stored.takeSet(folder, set);
    if (stored.records.empty())
        return fail(error, FOLDER_ERR_NOT_FOUND, FOLDER_FAILED);
    bool silent = false;
    for (FolderMessage* m : stored.records) {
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
    }
    if (stored.any()) {
        std::vector<JournalEntry> records;
        flagRecords(folder, stored, &records);
        if (logChange(folder, records) < 0) {
            stored.restore();
            return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
        }
        publish(folder, stored, view, !silent);
        checkpointIfDue(folder);
    }
    // Every message of the set answers with its flags, also when a keyword
    // (which the store does not keep) left them as they were; the FETCH of
    // a UID STORE carries the UID (RFC 3501 §6.4.8).
    const bool uidCommand = set != nullptr && set->uidFlag;
    if (!silent && view != nullptr && output != nullptr) {
        for (FolderMessage* m : stored.records) {
            uint32_t sequence = FlagRepository_SequenceOfUid(view->repository, m->uid);
            if (sequence == 0)
                continue;
            output->Flags(sequence, FolderView_SessionFlags(view, m->uid, m->flags.word),
                          uidCommand ? m->uid : 0);
        }
    }
    return FOLDER_OK;
}

int ImapFolder_Fetch(ImapFolder* folder, const SequenceRange* set, long long limit,
                     const std::function<int(FolderFetchPiece*)>& write, FolderView* view,
                     int* error, int* seenAdded, bool* done)
{
    *seenAdded = 0;
    FolderLock hold(folder);
    if (recoverLog(folder) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    // Only the records whose \Seen this piece sets change.
    ChangeSet fetched;
    FolderFetchPiece piece{folder, view, set, limit, &fetched.records, false, 0};
    int r = write(&piece);
    *done = piece.done;
    int code = piece.code;
    if (!fetched.records.empty()) {
        fetched.order();
        *seenAdded = 1;
        std::vector<JournalEntry> records;
        flagRecords(folder, fetched, &records);
        if (logChange(folder, records) < 0) {
            fetched.restore();
            if (r == FOLDER_OK) {
                r = FOLDER_FAILED;
                code = FOLDER_ERR_INDEX_WRITE;
            }
        } else {
            publish(folder, fetched, view, true);
            checkpointIfDue(folder);
        }
    }
    if (r != FOLDER_OK)
        return fail(error, code, r);
    return FOLDER_OK;
}

int ImapFolder_Search(ImapFolder* folder, const std::function<int(ImapFolder*, int*)>& write,
                      int* error)
{
    FolderLock hold(folder);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    int code = 0;
    int r = write(folder, &code);
    return r == FOLDER_OK ? FOLDER_OK : fail(error, code, r);
}

int ImapFolder_Status(ImapFolder* folder, FolderView* view, FolderStatus* status)
{
    FolderLock hold(folder);
    FlagRepository* repository = view->repository;
    status->messages = FlagRepository_Count(repository);
    status->recent = FlagRepository_CountRecent(repository);
    status->uidNext = folder->nextUid;
    status->uidValidity = folder->uidValidity;
    status->unseen = FlagRepository_CountUnseen(repository);
    return FOLDER_OK;
}

int ImapFolder_FlushIdle(ImapFolder* folder)
{
    if (!Lock_TryLock(&folder->lock.lock))
        return 1;
    int result = 0;
    if (folder->views != nullptr) {
        result = 1;
    } else if (!folder->retired) {
        int error = 0, count = 0;
        removeExpunged(folder, nullptr, &count, &error);
        ImapFolder_Checkpoint(folder, 1);
        // The cache drops what no record names (the records are in memory
        // once anything used the cache).
        if (folder->recordsRead && MessageCache_MayCompact(&folder->cache, folder->table.uids.size()))
            MessageCache_Compact(&folder->cache, folder->table.uids);
        folder->table.changes.clear();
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
    Journal_Close(&folder->journal);
    MessageCache_Close(&folder->cache);
    folder->cache.failed = 1;
    folder->cache.opened = 1;
}

void ImapFolder_ClaimRecent(ImapFolder* folder)
{
    folder->recordedNextUid = folder->nextUid;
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

uint32_t ImapFolder_FetchedUid(ImapFolder* folder, const char* source)
{
    FolderLock hold(folder);
    auto it = folder->fetched.find(source);
    return it != folder->fetched.end() ? it->second : 0;
}

void ImapFolder_ForgetFetched(ImapFolder* folder, const char* source)
{
    FolderLock hold(folder);
    auto it = folder->fetched.find(source);
    if (it == folder->fetched.end())
        return;
    folder->fetched.erase(it);
    JournalEntry record{'D', Journal_Encode(source)};
    long long end = 0;
    if (!folder->retired && !folder->journal.failed && prepareLog(folder) == 0)
        Journal_Append(&folder->journal, &record, 1, &end);
}

std::vector<std::string> ImapFolder_FetchedSources(ImapFolder* folder)
{
    FolderLock hold(folder);
    std::vector<std::string> out;
    for (const auto& [source, uid] : folder->fetched)
        out.push_back(source);
    return out;
}
