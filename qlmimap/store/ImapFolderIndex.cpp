// The folder index "_imap.idx": writing it, reading it, and rebuilding the
// folder from its message files when it cannot be read.
#include "ImapFolder.h"

#include "ImapFolderInternal.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Store.h"
#include "Str.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imapfolder {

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
    std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.uid < b.uid; });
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

} // namespace imapfolder

using namespace imapfolder;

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
        ok = ImapFile_Printf(file, "SYSTEM : %llu\r\n", static_cast<unsigned long long>(position)) == 0;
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
        FolderSnapshot_Write(folder->directory, written, &folder->table, position, folder->nextUid, folder->flagsSet,
                             folder->recordedNextUid);
    else
        FolderSnapshot_Remove(folder->directory);
    return FOLDER_OK;
}

int ImapFolder_RebuildIndex(ImapFolder* folder)
{
    int r = rebuildFromFiles(folder);
    if (r == FOLDER_OK)
        folder->recordsRead = 1;
    return r != FOLDER_OK ? r : ImapFolder_WriteIndex(folder);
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
        [&](const JournalRecord& r) {
            log.push_back({r.sequence, r.type, r.payload});
        },
        &info);
    if (logged < 0)
        return FOLDER_FAILED;
    folder->logPresent = logged > 0;
    ImapText file;
    int version = 0;
    int r = ImapFile_OpenText(&file, folder->directory, "_imap", "idx", &version, IMAPFILE_MAILBOX_INDEX);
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
        FolderSnapshot_Write(folder->directory, read, &folder->table, position, folder->nextUid, folder->flagsSet,
                             folder->recordedNextUid);
    return FOLDER_OK;
}
