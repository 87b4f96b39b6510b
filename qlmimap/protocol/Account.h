// The accounts of the IMAP server: every session of one mailbox shares one
// ImapAccount (its folder list, subscriptions, fetcher and counters).  The
// registry keeps the accounts from their first LOGIN for the life of the
// process; the cleanup makes idle ones inactive, dropping what they hold
// in memory until the next LOGIN.
//
// Lock order: the registry lock, then an account's folder-list or
// subscription lock.
#pragma once

#include "FolderList.h"
#include "KeyedList.h"
#include "Lock.h"
#include "Store.h"
#include "SubscriptionList.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct FolderView;
struct ResponseWriter;

// The fetcher's passes, so that a LOGIN can start one and wait for it.
struct FetchPasses {
    std::mutex lock;
    std::condition_variable changed;
    unsigned long long begun = 0; // passes begun
    unsigned long long done = 0;  // passes done
    bool wanted = false;          // a LOGIN asks for a pass now
};

struct ImapAccount {
    std::string name;
    char mailboxDirectory[STORE_PATHSIZE] = "";
    FolderList folders;
    SubscriptionList subscriptions;
    int sessionCount = 0;
    int sessionSequence = 0;
    int fetcherRunning = 0;
    int active = 0;
    int clientTypeError = 0;
    ImapAccount* nextInBucket = nullptr;
    FetchPasses passes;
};

int AccountRegistry_Init();
// LOGIN's activation, after the password check: 0 with the account and
// the session's number, or -1 with *code and perhaps *reason.
int AccountRegistry_Activate(const char* peerAddress, const char* mailboxName, ImapAccount** account,
                             const char* password, int* sessionNumber, int* code, const char** reason);
// The next active account (a null cursor starts); null at the end.
ImapAccount* AccountRegistry_Next(ImapAccount* cursor);
// Tests only: forgets every account (none may be in use).
void AccountRegistry_Reset();
// An orderly stop: every account's open folders fold their logs into their
// indexes, and the folder lists are written (sessions may go on).
void AccountRegistry_Checkpoint();

const char* ImapAccount_Name(const ImapAccount* account);
void ImapAccount_EndSession(ImapAccount* account);
int ImapAccount_HasSessions(ImapAccount* account);
// "<mailbox directory>/@folders/" (with the slash) or without it.
std::string Path_FoldersDir(const char* mailboxDirectory, int trailingSlash);

// Folder operations: 0, or -1 with *code.
int ImapAccount_CreateFolder(ImapAccount* account, const char* name, int* code);
int ImapAccount_DeleteFolder(ImapAccount* account, const char* name, int* code, int* messages);
int ImapAccount_RenameFolder(ImapAccount* account, const char* oldName, const char* newName, int* code);
// owner: the session (SELECT, EXAMINE) or null for a temporary view.
int ImapAccount_OpenFolder(ImapAccount* account, void* owner, int mode, const char* name, FolderView** view,
                           ResponseWriter* output, int* code, uint32_t* uidValidity);
void ImapAccount_ListFolders(ImapAccount* account, const char* reference, const char* pattern, ResponseWriter* output,
                             const char* referencePrefix, const char* patternPrefix);
void ImapAccount_FindFolders(ImapAccount* account, const char* pattern, ResponseWriter* output,
                             const char* patternPrefix);
void ImapAccount_DumpFolders(ImapAccount* account, ResponseWriter* output);
// APPEND and delivery: the message bytes, or a file that is moved into
// the folder.  0 with the UID validity and UID, or -1 with *code.
int ImapAccount_AppendText(ImapAccount* account, const char* folder, const char* flags, const char* dateTime,
                           const char* data, long long size, int* code, int clientKind, uint32_t* uidValidity,
                           uint32_t* uid);
int ImapAccount_AppendFile(ImapAccount* account, const char* folder, const char* flags, const char* dateTime,
                           const char* path, long long size, int* code, int clientKind, uint32_t* uidValidity,
                           uint32_t* uid);
// The new-mail fetcher's delivery into INBOX of the file at path, taken from
// the mail store file storeSource (its name and Received-ID): INBOX keeps
// storeSource with the message (in the same record of its log) until
// ImapAccount_ForgetFetched, so that the fetcher, after any stop, ends a
// store file whose message is in INBOX instead of delivering it again.
// 0 with the UID, or -1 with *code.
int ImapAccount_AppendFetched(ImapAccount* account, const char* path, long long size, const char* storeSource,
                              int* code, int clientKind, uint32_t* uid);
// The UID of the INBOX message delivered from storeSource, or 0.
uint32_t ImapAccount_FetchedUid(ImapAccount* account, const char* storeSource);
void ImapAccount_ForgetFetched(ImapAccount* account, const char* storeSource);
std::vector<std::string> ImapAccount_FetchedSources(ImapAccount* account);
// TEST CLEAR: subscriptions cleared, every folder deleted, INBOX again.
// 1, or 0 when the subscriptions could not be written.
int ImapAccount_Clear(ImapAccount* account);

// The fetcher and the cleanup.  The new-mail fetcher is the server's: its
// start (which claims the account's fetcher and starts its thread) is set
// once at start-up; without one no fetcher starts.
typedef void (*ImapFetcherStart)(ImapAccount* account);
void ImapAccount_SetFetcherStart(ImapFetcherStart start);
void ImapAccount_StartFetcher(ImapAccount* account);
// Under the registry lock: 1 and the fetcher stays (a pass begins) when
// the account has sessions, else the running flag is cleared and 0.
int ImapAccount_FetcherContinue(ImapAccount* account);
// After a pass: the pass is done; waits seconds, or less when a LOGIN asks
// for the next pass.
void ImapAccount_FetcherRest(ImapAccount* account, int seconds);
// LOGIN: asks the running fetcher for a pass and waits, at most seconds,
// until a pass begun after the request is done, so that the new session
// finds the mail that waited.  No wait without a fetcher.
void ImapAccount_AwaitFetch(ImapAccount* account, int seconds);
void ImapAccount_FetcherDone(ImapAccount* account);
// Under the registry lock: 1 when the account may start its fetcher (none
// runs and the client type is IMAP), the running flag then set.
int ImapAccount_ClaimFetcher(ImapAccount* account);
void ImapAccount_Cleanup(ImapAccount* account);
