/*
 * Checks a sorted, doubly linked list of keyed nodes whose head is a node linked to itself when
 * the list is empty. The first test runs a table over the two flags given at Init, duplicates and
 * case sensitivity, and compares insert results and final order. The second finds, removes and
 * deletes by key and by cursor in one list, so each step depends on what the earlier ones left.
 * Both read the list through a helper that walks it forwards and backwards, so a broken back link
 * shows as well as a wrong order.
 */
#include "KeyedList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The keys in order, and checked in reverse through the back links.
std::vector<std::string> keys(KeyedListNode* head)
{
    std::vector<std::string> forward, backward;
    KeyedListNode* cursor = nullptr;
    const char* key = nullptr;
    // A null cursor starts a walk. The backward walk below reuses the cursor without resetting it,
    // so it relies on the finished forward walk leaving it ready to start from the other end.
    while (KeyedList_Next(head, &cursor, &key, nullptr))
        forward.push_back(key);
    EXPECT_EQ(key, nullptr);
    while (KeyedList_Prev(head, &cursor, &key, nullptr))
        backward.insert(backward.begin(), key);
    EXPECT_EQ(forward, backward);
    return forward;
}

using Keys = std::vector<std::string>;

TEST(KeyedList, OrderDuplicatesAndCase)
{
    // Equal keys keep their order of insertion: b, a, B, c, b without case sensitivity gives a, b,
    // B, b, c. With case sensitivity capitals sort first, so B comes before a. A refused duplicate
    // gives 0 and leaves the first key in place.
    struct Case {
        int duplicates, caseSensitive;
        Keys inserted;
        Keys order;
        std::vector<int> results;
    } cases[] = {
        {0, 0, {"b", "a", "c"}, {"a", "b", "c"}, {1, 1, 1}},
        {0, 0, {"b", "B"}, {"b"}, {1, 0}},
        {1, 0, {"b", "a", "B", "c", "b"}, {"a", "b", "B", "b", "c"}, {1, 1, 1, 1, 1}},
        {0, 1, {"b", "B", "a"}, {"B", "a", "b"}, {1, 1, 1}},
        {0, 1, {"x", "x"}, {"x"}, {1, 0}},
    };
    for (const Case& c : cases) {
        KeyedListNode head;
        KeyedList_Init(&head, c.duplicates, c.caseSensitive);
        std::vector<std::string> owned(c.inserted); // the keys outlive their nodes
        for (size_t i = 0; i < owned.size(); i++)
            EXPECT_EQ(KeyedList_Insert(&head, owned[i].c_str(), &owned[i], nullptr), c.results[i]);
        EXPECT_EQ(keys(&head), c.order);
        while (KeyedList_PopFirst(&head, nullptr, nullptr)) {
        }
        EXPECT_TRUE(KeyedList_IsEmpty(&head));
    }
}

TEST(KeyedList, FindRemoveAndDeleteDuringABackwardWalk)
{
    KeyedListNode head;
    KeyedList_Init(&head, 1, 0);
    std::vector<std::string> owned = {"delta", "alpha", "Charlie", "bravo", "charlie"};
    for (auto& k : owned)
        ASSERT_EQ(KeyedList_Insert(&head, k.c_str(), &k, nullptr), 1);
    KeyedListNode* found = KeyedList_FindNode(&head, "CHARLIE");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, &owned[2]); // the first of the equal keys
    // "beta" would fall between alpha and bravo, and "zulu" after the last key, so a miss is tried
    // both inside the list and past its end.
    EXPECT_EQ(KeyedList_FindNode(&head, "beta"), nullptr);
    EXPECT_EQ(KeyedList_FindNode(&head, "zulu"), nullptr);

    const char* key = nullptr;
    void* value = nullptr;
    EXPECT_EQ(KeyedList_Remove(&head, "charlie", &key, &value), 1);
    EXPECT_EQ(value, &owned[2]);
    EXPECT_EQ(KeyedList_Remove(&head, "echo", &key, &value), 0);
    // The value still pointed at owned[2] from the removal before, so this shows that a failed
    // removal clears it.
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(keys(&head), (Keys{"alpha", "bravo", "charlie", "delta"}));

    // Delete every other node walking backwards, then the rest.
    KeyedListNode* cursor = nullptr;
    bool more = KeyedList_Prev(&head, &cursor, nullptr, nullptr);
    // From alpha, bravo, charlie, delta: delta is deleted and the cursor moves to charlie, a plain
    // step goes to bravo, bravo is deleted and the cursor moves to alpha, and a last step ends the
    // walk.
    bool remove = true;
    while (more) {
        if (remove)
            more = KeyedList_DeleteAndPrev(&head, &cursor, &key, nullptr);
        else
            more = KeyedList_Prev(&head, &cursor, nullptr, nullptr);
        remove = !remove;
    }
    EXPECT_EQ(keys(&head), (Keys{"alpha", "charlie"}));
    cursor = nullptr;
    more = KeyedList_Prev(&head, &cursor, nullptr, nullptr);
    while (more)
        more = KeyedList_DeleteAndPrev(&head, &cursor, nullptr, nullptr);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    // With nothing left to delete the call gives 0.
    EXPECT_EQ(KeyedList_DeleteAndPrev(&head, &cursor, &key, nullptr), 0);
}

} // namespace
