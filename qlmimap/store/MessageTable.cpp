#include "MessageTable.h"

#include <algorithm>

namespace {

bool isLive(FlagWord word)
{
    return !(word & MSGFLAG_EXPUNGED);
}

bool isUnseen(FlagWord word)
{
    return isLive(word) && !(word & MSGFLAG_SEEN);
}

// The index of the first UID at least uid in an ascending array, counting
// each probe.
size_t lowerBound(const std::vector<uint32_t>& uids, uint32_t uid, uint64_t* visits)
{
    size_t first = 0, count = uids.size();
    while (count > 0) {
        size_t half = count / 2;
        (*visits)++;
        if (uids[first + half] < uid) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

// The counts of one record's word, added (sign 1) or taken away (-1).
void count(MessageTable* table, FlagWord word, int sign)
{
    if (isUnseen(word))
        table->unseen += static_cast<uint32_t>(sign);
    if (word & MSGFLAG_DELETED)
        table->deleted += static_cast<uint32_t>(sign);
}

void addExpunged(MessageTable* table, uint32_t uid)
{
    std::vector<uint32_t>& list = table->expunged;
    if (list.empty() || list.back() < uid) {
        list.push_back(uid);
        return;
    }
    auto it = std::lower_bound(list.begin(), list.end(), uid);
    if (it == list.end() || *it != uid)
        list.insert(it, uid);
}

void dropExpunged(MessageTable* table, uint32_t uid)
{
    std::vector<uint32_t>& list = table->expunged;
    auto it = std::lower_bound(list.begin(), list.end(), uid);
    if (it != list.end() && *it == uid)
        list.erase(it);
}

// A record goes out: its counts.
void takeOut(MessageTable* table, const FolderMessage* m)
{
    count(table, m->flags.word, -1);
    if (!isLive(m->flags.word))
        dropExpunged(table, m->uid);
}

// A record comes in: its counts, and \Seen's hint where it lacks \Seen.
void takeIn(MessageTable* table, const FolderMessage* m)
{
    count(table, m->flags.word, 1);
    if (!isLive(m->flags.word))
        addExpunged(table, m->uid);
    else if (isUnseen(m->flags.word) && m->uid < table->unseenFrom)
        table->unseenFrom = m->uid;
    table->counter++;
}

} // namespace

size_t MessageTable_Size(const MessageTable* table)
{
    return table->records.size();
}

uint32_t MessageTable_Live(const MessageTable* table)
{
    return static_cast<uint32_t>(table->records.size() - table->expunged.size());
}

FolderMessage* MessageTable_At(MessageTable* table, size_t index)
{
    table->visits++;
    return table->records[index].get();
}

uint32_t MessageTable_UidAt(MessageTable* table, size_t index)
{
    table->visits++;
    return table->uids[index];
}

size_t MessageTable_LowerBound(MessageTable* table, uint32_t uid)
{
    return lowerBound(table->uids, uid, &table->visits);
}

FolderMessage* MessageTable_Find(MessageTable* table, uint32_t uid)
{
    size_t i = MessageTable_LowerBound(table, uid);
    if (i < table->uids.size() && table->uids[i] == uid)
        return MessageTable_At(table, i);
    return nullptr;
}

uint32_t MessageTable_ExpungedBelow(MessageTable* table, uint32_t uid)
{
    if (table->expunged.empty())
        return 0;
    return static_cast<uint32_t>(lowerBound(table->expunged, uid, &table->visits));
}

uint32_t MessageTable_LiveBelow(MessageTable* table, uint32_t uid)
{
    return static_cast<uint32_t>(MessageTable_LowerBound(table, uid)) - MessageTable_ExpungedBelow(table, uid);
}

uint32_t MessageTable_FirstUnseen(MessageTable* table)
{
    if (table->unseen == 0)
        return 0;
    // The hint moves on past what is seen; it goes back only when a record
    // below it loses \Seen, so each walk pays for the changes before it.
    for (size_t i = MessageTable_LowerBound(table, table->unseenFrom); i < table->records.size(); i++) {
        FolderMessage* m = MessageTable_At(table, i);
        if (isUnseen(m->flags.word)) {
            table->unseenFrom = m->uid;
            return m->uid;
        }
    }
    return 0;
}

void MessageTable_Append(MessageTable* table, std::unique_ptr<FolderMessage> message)
{
    if (!table->uids.empty() && table->uids.back() >= message->uid) {
        MessageTable_Place(table, std::move(message));
        return;
    }
    takeIn(table, message.get());
    table->uids.push_back(message->uid);
    table->records.push_back(std::move(message));
}

void MessageTable_Place(MessageTable* table, std::unique_ptr<FolderMessage> message)
{
    uint32_t uid = message->uid;
    auto it = std::lower_bound(table->uids.begin(), table->uids.end(), uid);
    size_t i = static_cast<size_t>(it - table->uids.begin());
    if (it != table->uids.end() && *it == uid) {
        takeOut(table, table->records[i].get());
        table->records[i] = std::move(message);
    } else {
        table->uids.insert(it, uid);
        table->records.insert(table->records.begin() + static_cast<std::ptrdiff_t>(i), std::move(message));
    }
    takeIn(table, table->records[i].get());
}

void MessageTable_Changed(MessageTable* table, FolderMessage* message, FlagWord before)
{
    FlagWord now = message->flags.word;
    count(table, before, -1);
    count(table, now, 1);
    if (isLive(before) && !isLive(now))
        addExpunged(table, message->uid);
    else if (!isLive(before) && isLive(now))
        dropExpunged(table, message->uid);
    if (isUnseen(now) && message->uid < table->unseenFrom)
        table->unseenFrom = message->uid;
    table->changes.push_back({++table->counter, message->uid, before});
}

std::vector<std::unique_ptr<FolderMessage>> MessageTable_TakeFrom(MessageTable* table, size_t index)
{
    std::vector<std::unique_ptr<FolderMessage>> taken;
    for (size_t i = index; i < table->records.size(); i++) {
        takeOut(table, table->records[i].get());
        taken.push_back(std::move(table->records[i]));
    }
    if (index < table->records.size()) {
        table->records.resize(index);
        table->uids.resize(index);
        table->counter++;
    }
    return taken;
}

void MessageTable_EraseAt(MessageTable* table, size_t index)
{
    takeOut(table, table->records[index].get());
    table->counter++;
    table->records.erase(table->records.begin() + static_cast<std::ptrdiff_t>(index));
    table->uids.erase(table->uids.begin() + static_cast<std::ptrdiff_t>(index));
}

void MessageTable_Clear(MessageTable* table)
{
    table->records.clear();
    table->uids.clear();
    MessageTable_Rebuilt(table);
}

void MessageTable_Rebuilt(MessageTable* table)
{
    table->counter++;
    MessageTable_Recount(table);
}

FlagWord MessageTable_Recount(MessageTable* table)
{
    table->unseen = 0;
    table->deleted = 0;
    table->unseenFrom = 0;
    table->expunged.clear();
    FlagWord all = 0;
    for (const auto& m : table->records) {
        FlagWord word = m->flags.word;
        all |= word;
        count(table, word, 1);
        if (!isLive(word))
            table->expunged.push_back(m->uid);
    }
    return all;
}

size_t MessageTable_ChangesAfter(const MessageTable* table, uint64_t counter)
{
    auto it = std::upper_bound(table->changes.begin(), table->changes.end(), counter,
                               [](uint64_t c, const FlagChange& f) { return c < f.counter; });
    return static_cast<size_t>(it - table->changes.begin());
}

void MessageTable_DropChanges(MessageTable* table, uint64_t counter)
{
    table->changes.erase(table->changes.begin(),
                         table->changes.begin() +
                             static_cast<std::ptrdiff_t>(MessageTable_ChangesAfter(table, counter)));
}
