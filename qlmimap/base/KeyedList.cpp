/*
 * Keeps key and value pairs sorted by key in a ring closed by the head node, so an empty list is a
 * head that points at itself. Insertion walks back from the tail to its place and the search walks
 * forward from the front, both relying on the ascending order that compare defines from the head's
 * options. Removal and iteration hand out pairs through one helper, which lets a caller pass null
 * for an output it doesn't need. KeyedList_Init must come first, since the loops stop on reaching
 * the head again.
 */
#include "KeyedList.h"

#include "Vm.h"

#include <cstring>
#include <strings.h>

namespace {

int compare(const KeyedListNode* head, const char* a, const char* b)
{
    return head->caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b);
}

void give(const KeyedListNode* node, const char** keyOut, void** valueOut)
{
    if (keyOut != nullptr)
        *keyOut = node != nullptr ? node->key : nullptr;
    if (valueOut != nullptr)
        *valueOut = node != nullptr ? node->value : nullptr;
}

void unlinkAndFree(KeyedListNode* node, const char** keyOut, void** valueOut)
{
    // The pair is read out first, since the node's memory is gone after Vm_Free.
    give(node, keyOut, valueOut);
    node->prev->next = node->next;
    node->next->prev = node->prev;
    Vm_Free(&node);
}

} // namespace

void KeyedList_Init(KeyedListNode* head, int duplicatesAllowed, int caseSensitive)
{
    head->key = nullptr;
    head->duplicatesAllowed = duplicatesAllowed;
    head->caseSensitive = caseSensitive;
    head->value = nullptr;
    head->next = head;
    head->prev = head;
}

int KeyedList_Insert(KeyedListNode* head, const char* key, void* value, KeyedListNode** node)
{
    // Starting at the tail puts a key after its equals: with a, c, c stored, b passes both c nodes
    // and stops at a. If every stored key is greater, the walk ends at the head and the new node
    // becomes the first.
    KeyedListNode* after = head->prev;
    while (after != head) {
        int c = compare(head, after->key, key);
        if (c == 0 && !head->duplicatesAllowed)
            return 0;
        if (c <= 0)
            break;
        after = after->prev;
    }
    auto* n = static_cast<KeyedListNode*>(Vm_Alloc(sizeof(KeyedListNode)));
    n->key = key;
    n->duplicatesAllowed = head->duplicatesAllowed;
    n->caseSensitive = head->caseSensitive;
    n->value = value;
    n->prev = after;
    n->next = after->next;
    after->next->prev = n;
    after->next = n;
    if (node != nullptr)
        *node = n;
    return 1;
}

KeyedListNode* KeyedList_FindNode(KeyedListNode* head, const char* key)
{
    for (KeyedListNode* n = head->next; n != head; n = n->next) {
        int c = compare(head, n->key, key);
        if (c == 0)
            return n;
        // Keys ascend, so a greater key proves that no match follows.
        if (c > 0)
            break;
    }
    return nullptr;
}

int KeyedList_Remove(KeyedListNode* head, const char* key, const char** keyOut, void** valueOut)
{
    KeyedListNode* n = KeyedList_FindNode(head, key);
    if (n == nullptr) {
        give(nullptr, keyOut, valueOut);
        return 0;
    }
    unlinkAndFree(n, keyOut, valueOut);
    return 1;
}

int KeyedList_PopFirst(KeyedListNode* head, const char** keyOut, void** valueOut)
{
    if (head->next == head) {
        give(nullptr, keyOut, valueOut);
        return 0;
    }
    unlinkAndFree(head->next, keyOut, valueOut);
    return 1;
}

int KeyedList_Next(KeyedListNode* head, KeyedListNode** cursor, const char** keyOut, void** valueOut)
{
    // A finished walk leaves the cursor null, so one more call starts over at the front.
    KeyedListNode* n = *cursor == nullptr ? head->next : (*cursor)->next;
    *cursor = n != head ? n : nullptr;
    give(*cursor, keyOut, valueOut);
    return *cursor != nullptr;
}

int KeyedList_Prev(KeyedListNode* head, KeyedListNode** cursor, const char** keyOut, void** valueOut)
{
    KeyedListNode* n = *cursor == nullptr ? head->prev : (*cursor)->prev;
    *cursor = n != head ? n : nullptr;
    give(*cursor, keyOut, valueOut);
    return *cursor != nullptr;
}

int KeyedList_DeleteAndPrev(KeyedListNode* head, KeyedListNode** cursor, const char** keyOut, void** valueOut)
{
    KeyedListNode* n = *cursor;
    if (n == nullptr) {
        give(nullptr, keyOut, valueOut);
        return 0;
    }
    // With a and b stored and the cursor at b, the call gives b, moves to a and returns 1; the
    // next call gives a but returns 0, so the outputs matter even then.
    KeyedListNode* before = n->prev;
    unlinkAndFree(n, keyOut, valueOut);
    *cursor = before != head ? before : nullptr;
    return *cursor != nullptr;
}

int KeyedList_IsEmpty(const KeyedListNode* head)
{
    return head->next == head;
}
