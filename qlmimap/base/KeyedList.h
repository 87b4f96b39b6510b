// The IMAP server's small ordered container: a doubly linked ring of
// (key, value) nodes in ascending key order, behind a head node that
// carries the list's options.  Keys are not copied: each must live as long
// as its node (callers use a string held by the value).  Not locked; the
// owner's lock covers it.
#pragma once

struct KeyedListNode {
    const char* key; // null in the head
    int duplicatesAllowed;
    int caseSensitive; // byte order, else strcasecmp
    void* value;
    KeyedListNode* next; // the head's next is the first node
    KeyedListNode* prev; // the head's prev is the last node
};

void KeyedList_Init(KeyedListNode* head, int duplicatesAllowed, int caseSensitive);
// 1 inserted after every key not greater than key (equal keys keep their
// order), 0 when the key exists and duplicates are not allowed.
int KeyedList_Insert(KeyedListNode* head, const char* key, void* value, KeyedListNode** node);
KeyedListNode* KeyedList_FindNode(KeyedListNode* head, const char* key);
// Unlink and free the first node of key (the first node): 1 with its key
// and value (either output may be null), 0 when there is none.
int KeyedList_Remove(KeyedListNode* head, const char* key, const char** keyOut, void** valueOut);
int KeyedList_PopFirst(KeyedListNode* head, const char** keyOut, void** valueOut);
// Iteration: a null cursor starts at the first (last) node.  1 with the
// node's key and value; 0 at the end, with the cursor and outputs null.
int KeyedList_Next(KeyedListNode* head, KeyedListNode** cursor, const char** keyOut, void** valueOut);
int KeyedList_Prev(KeyedListNode* head, KeyedListNode** cursor, const char** keyOut, void** valueOut);
// Unlinks and frees the cursor's node, giving its key and value, and moves
// the cursor to the node before it: 1 when there is one, 0 (cursor null)
// when the walk has reached the front.  0 for a null cursor.
int KeyedList_DeleteAndPrev(KeyedListNode* head, KeyedListNode** cursor, const char** keyOut, void** valueOut);
int KeyedList_IsEmpty(const KeyedListNode* head);
