// An account's subscriptions: the folder names LSUB lists, kept in
// "_subscriptions.idx" under the mailbox's "@folders" (one escaped name a
// line, the file replaced whole at each change) and loaded once.  Every
// call holds the list's lock.
#pragma once

#include "KeyedList.h"
#include "Lock.h"

struct ResponseWriter;

struct SubscriptionList {
    ImapLock lock;
    int loaded = 0;
    KeyedListNode names; // folder names (the keys are the values' strings)
};

enum { SUBSCRIPTION_MAXNAME = 1024 };

// Subscriptions.  Add and Remove: 0, or -1 with *code (7 a name holding a
// control character, 14 not written or the list not loaded, 20 present,
// 21 absent).
void SubscriptionList_Init(SubscriptionList* list);
int SubscriptionList_Load(SubscriptionList* list, const char* mailboxDirectory);
void SubscriptionList_ListMatching(SubscriptionList* list, const char* reference, const char* pattern,
                                   ResponseWriter* output, const char* referencePrefix, const char* patternPrefix);
int SubscriptionList_Add(SubscriptionList* list, const char* name, const char* mailboxDirectory, int* code);
int SubscriptionList_Remove(SubscriptionList* list, const char* name, const char* mailboxDirectory, int* code);
void SubscriptionList_Free(SubscriptionList* list);
int SubscriptionList_Clear(SubscriptionList* list, const char* mailboxDirectory);
