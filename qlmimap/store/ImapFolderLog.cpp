// The change log "_imaplog.jnl": the records of each change, their replay
// at an open, and the checkpoints that fold the log into the index.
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

std::atomic<long long> checkpointSize{DEFAULT_CHECKPOINT_SIZE};

void noStep(int) {}
TestHook<ImapFolderStepFn> stepHook{noStep};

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
            out->push_back({'F', std::to_string(flags.first) + " " + std::to_string(flags.second) + " " + text});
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

// After a change: the log is folded into the index once it has grown to
// the index's size, so that each change costs a bounded share of a
// rewrite.  A failure is logged; the next change tries again.
void checkpointIfDue(ImapFolder* folder)
{
    long long due = std::max(checkpointSize.load(), folder->checkpointBytes);
    if (folder->journal.size > due)
        ImapFolder_Checkpoint(folder, 0);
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
    default: // a kind this version does not know: it changes nothing here
        break;
    }
}

} // namespace imapfolder

using namespace imapfolder;

void ImapFolder_SetCheckpointSize(long long bytes)
{
    checkpointSize = bytes > 0 ? bytes : DEFAULT_CHECKPOINT_SIZE;
}

void ImapFolder_SetStepHook(ImapFolderStepFn hook)
{
    stepHook.set(hook);
}

int ImapFolder_Checkpoint(ImapFolder* folder, int closing)
{
    ImapLockHold hold(&folder->lock);
    if (folder->retired)
        return FOLDER_FAILED;
    if (closing && !folder->logPresent)
        return FOLDER_OK; // no change since the index was written
    bool current = folder->checkpointSequence == folder->journal.nextSequence - 1 && !folder->journal.failed;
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
