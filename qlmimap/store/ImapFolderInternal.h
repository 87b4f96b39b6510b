// The parts of ImapFolder that its files share (ImapFolder.h is the
// interface): the folder's own helpers, each defined in the file of its
// job.
//   ImapFolder.cpp          the folder, its records and its operations
//   ImapFolderIndex.cpp     the index file "_imap.idx" and the rebuild from
//                           the message files
//   ImapFolderLog.cpp       the change log, its replay and the checkpoints
//   ImapFolderSnapshot.cpp  the open from the index's binary image
// Only these files include it.
#pragma once

#include "FolderView.h"
#include "ImapFile.h"
#include "ImapFolder.h"
#include "TestHook.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace imapfolder {

struct FolderLock : ImapLockHold {
    explicit FolderLock(ImapFolder* f) : ImapLockHold(&f->lock) {}
};

inline int fail(int* error, int code, int result)
{
    *error = code;
    return result;
}

const char* const LOG_STEM = "_imaplog";
const long long DEFAULT_CHECKPOINT_SIZE = 256LL * 1024;
// The smallest log that is folded into the index.
extern std::atomic<long long> checkpointSize;
extern TestHook<ImapFolderStepFn> stepHook;

// A record of the log as read, kept until the index has been read.
struct LoggedRecord {
    uint64_t sequence;
    char type;
    std::string payload;
};

// The \Recent bit that the index and the log show for a message: set from
// the boundary, never on one marked X-Expunged (the records hold none).
inline FlagWord recentBit(const ImapFolder* folder, const FolderMessage* m)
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

struct FoundFile {
    uint32_t uid;
    long long size;
    time_t modified;
};

// Puts a message's content in place at target: 1 done, 2 the target
// exists, 0 the source is missing, -1 a failure (reported).  COPY links
// (a copy only across file systems); APPEND and delivery move the spool
// file; given data is written.  Moved and written files are on disk.
// The directories of a COPY, open, so that each link names the files alone.
struct CopyDirectories {
    int from = -1;
    int to = -1;
};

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

// The UID of a message file name: "D", seven or more digits as the file
// store writes them, ".822" (any case).  0 for any other name.
uint32_t uidOfFileName(const char* name);

// The message files of the folder directory: 0, or -1 on a scan failure.
int scanMessageFiles(const ImapFolder* folder, std::vector<FoundFile>* found, bool withStat);

// The next UID is above every message file on disk, so that a file left by
// an append whose index was never written is not met again.
int raiseAboveFiles(ImapFolder* folder);

// "word : number" of an index header line.
bool parseHeader(const char* line, std::string* word, long long* number);

// Reads the open index: 0, or -1 (a damaged index).  *position: the log
// record it includes ("SYSTEM"; 0 without one).
int readOpenIndex(ImapFolder* folder, ImapText* file, uint64_t* position);

// Every message file of the folder directory that the folder does not hold
// becomes a message (no flags, its size, its file's time); with fresh, the
// folder holds nothing before.
int takeMessageFiles(ImapFolder* folder, bool fresh);

int rebuildFromFiles(ImapFolder* folder);

// The log records of the messages whose flag word is no longer the one
// remembered: one record for each flag word and changed list, its UIDs as
// a UID set (cut into records of a bounded size).
void flagRecords(ImapFolder* folder, const ChangeSet& set, std::vector<JournalEntry>* out);

JournalEntry uidRecord(char type, const std::vector<uint32_t>& uids);

JournalEntry messageRecord(const ImapFolder* folder, FolderMessage* m, const char* source);

// Before a change: a log whose end is not known is replaced through a
// checkpoint of the state before the change.  0, or -1.
int recoverLog(ImapFolder* folder);

// The log is ready and on disk (the folder's mark of being in use).  0, or -1.
int prepareLog(ImapFolder* folder);

// Writes a change's records and puts them on disk: 0, or -1 (reported).
int logChange(ImapFolder* folder, const std::vector<JournalEntry>& entries);

// After a change: the log is folded into the index once it has grown to
// the index's size, so that each change costs a bounded share of a
// rewrite.  A failure is logged; the next change tries again.
void checkpointIfDue(ImapFolder* folder);

// Puts a message read from the log in its place (by UID); rebuilding, only
// messages found as files are taken.
void placeMessage(ImapFolder* folder, std::unique_ptr<FolderMessage> m, bool rebuilding);

// Applies one log record to the folder in memory.
void applyRecord(ImapFolder* folder, const LoggedRecord& r, bool rebuilding);

// An open after a clean stop: no log, and the image of the index in place.
// The counts come from the image; no record is read.  0, or 1001.
int openFromImage(ImapFolder* folder);

std::string messagePath(const ImapFolder* folder, uint32_t uid);

// The cache takes the record of a message (one it has not got).
void cacheMessage(ImapFolder* folder, const FolderMessage* message);

void clearMessages(ImapFolder* folder);

// Takes both folders' locks without a deadlock: the source's, then the
// target's for 2 seconds at most, starting again when that fails.
void lockBoth(ImapFolder* source, ImapFolder* target);

void trimChanges(ImapFolder* folder);

// A change of flags on disk: the counts follow, the views hear of the
// messages marked X-Expunged (those they list are theirs until they are
// told), the view that made the change (when given) takes its own change
// (and, when the change's response told it the words, the words of those
// messages) and keeps what it was not told of other sessions' changes, and
// the list of changes stays short.
void publish(ImapFolder* folder, const ChangeSet& set, FolderView* maker = nullptr, bool told = false);

const char* baseName(const char* path);

int placeContent(FolderMessage* m, const char* directory, const std::string& target, const char* data, long long size,
                 const char* sourcePath, bool move, const CopyDirectories& dirs);

// Appends one message (APPEND, delivery, COPY).  With data the message
// file is written; with a source path it is moved there (move) or linked.
// With logged (APPEND, delivery) the record goes to the log at once; COPY
// logs its messages together (*record receives the record).
int addMessage(ImapFolder* folder, const char* flagsText, const char* dateText, long long size, const char* data,
               const char* sourcePath, bool move, int field, const char* token, FlagWord allowed, FolderView* view,
               bool logged, int* error, uint32_t* uid, JournalEntry* record = nullptr,
               const CopyDirectories& dirs = CopyDirectories());

// Which messages (by index) lie inside a UID set; empty for no set.
std::vector<bool> membersOf(ImapFolder* folder, const SequenceRange* uidSet);

// Whether any record is marked X-Expunged (in the image's counts while the
// records are not read).
bool anyExpunged(ImapFolder* folder);

// The removal phase under the lock, with no view attached (a view lists
// the messages it was not told are gone): the record of the removal is on
// disk before their files go.
int removeExpunged(ImapFolder* folder, const SequenceRange* uidSet, int* count, int* error);

// Counts and FLAGS after the messages changed wholesale.
void recount(ImapFolder* folder);

} // namespace imapfolder
