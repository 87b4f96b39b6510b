// The message records of an open folder, ascending by UID, and what is kept
// up to date as they change, so that the select data and a session's view
// cost what changed rather than the folder's size:
//   - the UIDs in one array, searched without touching the records;
//   - the UIDs of the records marked X-Expunged (not yet removed), ascending;
//   - the number of records without \Seen among those not so marked (the
//     "live" ones), and of all records with \Deleted;
//   - a change counter, raised by every change (a record added or removed,
//     a flag word changed), and the latest flag changes, each with the word
//     it replaced.  The folder hands the older ones to the views that have
//     not looked yet before they go (MessageTable_DropChanges).
// A record's word never holds \Recent: that is the folder's boundary and
// each session's own.
//
// The functions a view uses count the records and UIDs they look at
// (visits): a test measures a view's cost with it.  The caller holds the
// folder's lock.
#pragma once

#include "FolderMessage.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct FlagChange {
    uint64_t counter; // the change counter once it was made
    uint32_t uid;
    FlagWord before; // the word it replaced
};

struct MessageTable {
    std::vector<uint32_t> uids;
    std::vector<std::unique_ptr<FolderMessage>> records; // in the order of uids
    std::vector<uint32_t> expunged;                      // UIDs marked X-Expunged
    uint32_t unseen = 0;                                 // live records without \Seen
    uint32_t deleted = 0;                                // records with \Deleted
    uint32_t unseenFrom = 0;                             // no live record below this UID lacks \Seen
    uint64_t counter = 0;
    std::deque<FlagChange> changes; // ascending counters
    uint64_t visits = 0;
};

size_t MessageTable_Size(const MessageTable* table);
uint32_t MessageTable_Live(const MessageTable* table);
// The record at an index (below the size), and its UID.
FolderMessage* MessageTable_At(MessageTable* table, size_t index);
uint32_t MessageTable_UidAt(MessageTable* table, size_t index);
// The index of the first record whose UID is at least uid; the record of a
// UID or null.
size_t MessageTable_LowerBound(MessageTable* table, uint32_t uid);
FolderMessage* MessageTable_Find(MessageTable* table, uint32_t uid);
// Live records with a UID below uid; records marked X-Expunged below it.
uint32_t MessageTable_LiveBelow(MessageTable* table, uint32_t uid);
uint32_t MessageTable_ExpungedBelow(MessageTable* table, uint32_t uid);
// The UID of the first live record without \Seen, or 0.
uint32_t MessageTable_FirstUnseen(MessageTable* table);

// A record with a UID above every other, at the end.
void MessageTable_Append(MessageTable* table, std::unique_ptr<FolderMessage> message);
// A record in its place by UID, replacing one of the same UID.
void MessageTable_Place(MessageTable* table, std::unique_ptr<FolderMessage> message);
// A record's flag word went from before to what it is now: the counts
// follow and the change is listed.
void MessageTable_Changed(MessageTable* table, FolderMessage* message, FlagWord before);
// Takes the records at and after an index, or those that keep(record)
// rejects, out of the table.
std::vector<std::unique_ptr<FolderMessage>> MessageTable_TakeFrom(MessageTable* table, size_t index);
template <typename Keep>
std::vector<std::unique_ptr<FolderMessage>> MessageTable_TakeUnless(MessageTable* table, Keep keep);
void MessageTable_EraseAt(MessageTable* table, size_t index);
void MessageTable_Clear(MessageTable* table);
// The counts and the X-Expunged list again from the records (after they
// were changed wholesale, as by reading the index and the log); the flags of
// all of them together come back.
FlagWord MessageTable_Recount(MessageTable* table);

// The index of the first listed change made after the counter's value
// (the list's size when none was).
size_t MessageTable_ChangesAfter(const MessageTable* table, uint64_t counter);
// Forgets the listed changes up to the counter's value.
void MessageTable_DropChanges(MessageTable* table, uint64_t counter);

// Internal to MessageTable_TakeUnless.
void MessageTable_Rebuilt(MessageTable* table);

template <typename Keep>
std::vector<std::unique_ptr<FolderMessage>> MessageTable_TakeUnless(MessageTable* table, Keep keep)
{
    std::vector<std::unique_ptr<FolderMessage>> taken;
    size_t kept = 0;
    for (size_t i = 0; i < table->records.size(); i++) {
        if (keep(table->records[i].get())) {
            table->records[kept] = std::move(table->records[i]);
            table->uids[kept] = table->uids[i];
            kept++;
        } else {
            taken.push_back(std::move(table->records[i]));
        }
    }
    table->records.resize(kept);
    table->uids.resize(kept);
    if (!taken.empty())
        MessageTable_Rebuilt(table);
    return taken;
}
