/*
 * Keeps the registry of mail accounts and passes folder, append and fetch requests on to the code
 * that carries them out. Each account is reachable both through a list used for walking and
 * through hash buckets used for lookup; the registry lock guards both, along with the session
 * count and the fetcher flag. A login activates an account, sessions and the fetcher use it, and
 * cleanup later unloads it but leaves the object registered. Appends and fetch records go through
 * a folder view opened for that one call. Fetch passes have a lock and condition of their own.
 */
#include "Account.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "ImapFile.h"
#include "Log.h"
#include "Login.h"
#include "Mailbox.h"
#include "Mbx.h"
#include "Name.h"
#include "Response.h"
#include "Str.h"
#include "Updates.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <unistd.h>

namespace {

// Must stay a power of two, because the hash is masked with BUCKETS - 1.
enum { BUCKETS = 65536 };

struct Registry {
    Cv* lock = nullptr;
    KeyedListNode accounts; // by name, ignoring case
    // Heads of chains linked by nextInBucket, each kept sorted by name ignoring case.
    ImapAccount** buckets = nullptr;
};

Registry registry;

// Holds the registry lock for a scope, so every early return releases it.
class RegistryLock {
public:
    RegistryLock() { Lock_Lock(&registry.lock); }
    ~RegistryLock() { Lock_Unlock(&registry.lock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

int bucketOf(const char* name)
{
    // Names are compared ignoring case, so they must be hashed that way too: "Bob" and "BOB" have
    // to land in the same bucket, or one account would be created twice.
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return Name_Hash16(upper.c_str()) & (BUCKETS - 1);
}

// Under the registry lock: the account of a name, created when missing.
ImapAccount* findOrCreate(const char* name)
{
    // link points at the pointer that leads to the current entry, so a new account can be put in
    // at the head or in the middle of a chain by the same code.
    ImapAccount** link = &registry.buckets[bucketOf(name)];
    // Stops at the first name that is not smaller. That is either the account itself or the place
    // where it belongs in the sorted chain.
    while (*link != nullptr && strcasecmp((*link)->name.c_str(), name) < 0)
        link = &(*link)->nextInBucket;
    if (*link != nullptr && strcasecmp((*link)->name.c_str(), name) == 0)
        return *link;
    ImapAccount* account = Alloc_Check(new (std::nothrow) ImapAccount);
    account->name = name;
    if (Mailbox_NameDirectory(name, 0, account->mailboxDirectory) < 0) {
        Log_PostError();
        account->mailboxDirectory[0] = '\0';
    }
    FolderList_Init(&account->folders);
    SubscriptionList_Init(&account->subscriptions);
    // The list and the bucket chain hold the same object; both must be updated together, and Reset
    // deletes accounts through the list alone.
    KeyedList_Insert(&registry.accounts, account->name.c_str(), account, nullptr);
    account->nextInBucket = *link;
    *link = account;
    return account;
}

std::string checkPath(const ImapAccount* account)
{
    return Path_FoldersDir(account->mailboxDirectory, 1) + "_check.dat";
}

// Makes sure "_check.dat" exists: 0, or -1 reported.
int ensureCheckFile(const ImapAccount* account)
{
    std::string path = checkPath(account);
    // Opening for reading first leaves an existing file untouched; creation is tried only when
    // that fails, with access for the owner alone.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_CHECK_FLAG, path.c_str(), nullptr);
        return -1;
    }
    close(fd);
    return 0;
}

// Lets a caller set the code and return -1 in one statement.
int fail(int* code, int value)
{
    *code = value;
    return -1;
}

// Runs work(view) on a temporary view of the folder (no session: the
// \Recent boundary stays): work's result, or -1 when the folder does not
// open (*code set).
template <typename Work> int withTemporaryView(ImapAccount* account, int mode, const char* folder, int* code, Work work)
{
    // No owner and no output are passed, so the folder opens without a session and without
    // anything written to a client.
    FolderView* view = nullptr;
    uint32_t validity = 0;
    if (ImapAccount_OpenFolder(account, nullptr, mode, folder, &view, nullptr, code, &validity) < 0)
        return -1;
    int result = work(view);
    int count = 0, closeCode = 0;
    // The view is closed whatever work returned. A close error becomes the result only when work
    // succeeded, so the code of an earlier failure is not overwritten.
    if (Mbx_CloseView(view, 0, &count, &closeCode) < 0 && result == 0) {
        *code = closeCode;
        result = -1;
    }
    // Freed only after the close, which still needs the view.
    Mbx_FreeView(&view);
    return result;
}

int appendMessage(ImapAccount* account, const char* folder, const char* flags, const char* dateTime, const char* data,
                  const char* path, long long size, int* code, int clientKind, uint32_t* uidValidity, uint32_t* uid)
{
    // The message comes either from data or from path; the two public callers pass null for the
    // one they do not use.
    return withTemporaryView(account, MBX_READWRITE, folder, code, [&](FolderView* view) {
        return Mbx_Append(view, flags, dateTime, data, path, size, code, uid, uidValidity, clientKind);
    });
}

} // namespace

std::string Path_FoldersDir(const char* mailboxDirectory, int trailingSlash)
{
    std::string path = mailboxDirectory;
    path += trailingSlash ? "/@folders/" : "/@folders";
    return path;
}

int AccountRegistry_Init()
{
    // The lock and the bucket array are created only once, so a repeated call keeps the existing
    // ones.
    if (registry.lock == nullptr)
        Lock_Create(&registry.lock);
    KeyedList_Init(&registry.accounts, 0, 0);
    if (registry.buckets == nullptr)
        registry.buckets = Alloc_Check(new (std::nothrow) ImapAccount*[BUCKETS]());
    return 0;
}

void AccountRegistry_Reset()
{
    // The lock is held throughout, but pointers handed out earlier are not tracked. Nobody may
    // still use an account when this is called, since every one is deleted.
    RegistryLock hold;
    void* value;
    while (KeyedList_PopFirst(&registry.accounts, nullptr, &value) == 1) {
        ImapAccount* account = static_cast<ImapAccount*>(value);
        // The lists are emptied before the account is deleted, as they are members of it.
        SubscriptionList_Free(&account->subscriptions);
        FolderList_Free(&account->folders);
        delete account;
    }
    // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of BUCKETS pointers
    std::memset(registry.buckets, 0, sizeof(ImapAccount*) * BUCKETS);
}

int AccountRegistry_Activate(const char* peerAddress, const char* mailboxName, ImapAccount** account,
                             const char* password, int* sessionNumber, int* code, const char** reason)
{
    *account = nullptr;
    *reason = nullptr;
    int clientTypeError = 0;
    // The password is checked before the registry is touched, so a refused login creates no
    // account and does not hold up others waiting for the lock.
    if (Login_CheckPassword(peerAddress, mailboxName, password, code, reason, &clientTypeError) != 1)
        return -1;
    ImapAccount* a;
    {
        // The session is counted under the same hold that finds the account. ImapAccount_Cleanup
        // tests the count under this lock, so it cannot deactivate the account in between.
        RegistryLock hold;
        a = findOrCreate(mailboxName);
        a->clientTypeError = clientTypeError;
        std::string folders = Path_FoldersDir(a->mailboxDirectory, 0);
        if (Store_FindDirectory(folders.c_str()) != 1) {
            // The result is not tested here: if the directory is still missing, creating the check
            // file inside it fails just below and ends the login.
            Store_CreateDirectory(folders.c_str());
            ErrMsg_Clear();
        }
        // Comes before the counters, so a login that fails here leaves no session behind that
        // nobody would end.
        if (ensureCheckFile(a) < 0) {
            *reason = "Failed to create check flag";
            return fail(code, 38);
        }
        // sessionCount falls again when a session ends, but sessionSequence only rises. After two
        // logins and one logout the next session gets number 3 while the count returns to 2.
        a->sessionCount++;
        a->sessionSequence++;
        a->active = 1;
        *sessionNumber = a->sessionSequence;
    }
    // Loading runs outside the registry lock, so slow file access does not block other accounts.
    // Failures from here on are logged, and the login still succeeds.
    if (FolderList_Load(a->mailboxDirectory, &a->folders) < 0)
        Log_PostError();
    if (SubscriptionList_Load(&a->subscriptions, a->mailboxDirectory) < 0)
        Log_PostError();
    // Follows the load, so that INBOX is looked for in the list as it was read.
    if (FolderList_EnsureInbox(&a->folders, a->mailboxDirectory) < 0)
        Log_PostError();
    *account = a;
    return 0;
}

// A step of a walk over the active accounts: null starts it, and the account returned last
// continues it. The lock is released between calls, so accounts may change state during the walk.
ImapAccount* AccountRegistry_Next(ImapAccount* cursor)
{
    RegistryLock hold;
    KeyedListNode* node = nullptr;
    if (cursor != nullptr)
        node = KeyedList_FindNode(&registry.accounts, cursor->name.c_str());
    const char* key;
    void* value;
    while (KeyedList_Next(&registry.accounts, &node, &key, &value) == 1) {
        ImapAccount* a = static_cast<ImapAccount*>(value);
        if (a->active)
            return a;
    }
    return nullptr;
}

const char* ImapAccount_Name(const ImapAccount* account)
{
    return account->name.c_str();
}

void ImapAccount_EndSession(ImapAccount* account)
{
    RegistryLock hold;
    // The count never goes below zero, even when a session is ended twice.
    if (account->sessionCount > 0)
        account->sessionCount--;
}

int ImapAccount_HasSessions(ImapAccount* account)
{
    RegistryLock hold;
    // The answer holds only for the moment of the call, as a login may follow once the lock is
    // released.
    return account->sessionCount > 0;
}

int ImapAccount_CreateFolder(ImapAccount* account, const char* name, int* code)
{
    return FolderList_Create(&account->folders, account->mailboxDirectory, name, code);
}

int ImapAccount_DeleteFolder(ImapAccount* account, const char* name, int* code, int* messages)
{
    *messages = 0;
    return FolderList_Delete(account->mailboxDirectory, &account->folders, name, code, messages);
}

int ImapAccount_RenameFolder(ImapAccount* account, const char* oldName, const char* newName, int* code)
{
    return FolderList_Rename(account->mailboxDirectory, &account->folders, oldName, newName, code);
}

int ImapAccount_OpenFolder(ImapAccount* account, void* owner, int mode, const char* name, FolderView** view,
                           ResponseWriter* output, int* code, uint32_t* uidValidity)
{
    // The report lives on this stack frame and so serves only for the duration of the call;
    // without output, null is passed in its place.
    ResponseReport report(output);
    return FolderList_OpenFolder(owner, mode, &account->folders, name, view, output != nullptr ? &report : nullptr,
                                 account->mailboxDirectory, code, uidValidity);
}

void ImapAccount_ListFolders(ImapAccount* account, const char* reference, const char* pattern, ResponseWriter* output,
                             const char* referencePrefix, const char* patternPrefix)
{
    Imap_ListFolders(&account->folders, reference, pattern, output, referencePrefix, patternPrefix);
}

void ImapAccount_FindFolders(ImapAccount* account, const char* pattern, ResponseWriter* output,
                             const char* patternPrefix)
{
    Imap_FindFolders(&account->folders, pattern, output, patternPrefix);
}

void ImapAccount_DumpFolders(ImapAccount* account, ResponseWriter* output)
{
    Imap_DumpFolders(&account->folders, output);
}

int ImapAccount_AppendText(ImapAccount* account, const char* folder, const char* flags, const char* dateTime,
                           const char* data, long long size, int* code, int clientKind, uint32_t* uidValidity,
                           uint32_t* uid)
{
    return appendMessage(account, folder, flags, dateTime, data, nullptr, size, code, clientKind, uidValidity, uid);
}

int ImapAccount_AppendFile(ImapAccount* account, const char* folder, const char* flags, const char* dateTime,
                           const char* path, long long size, int* code, int clientKind, uint32_t* uidValidity,
                           uint32_t* uid)
{
    return appendMessage(account, folder, flags, dateTime, nullptr, path, size, code, clientKind, uidValidity, uid);
}

int ImapAccount_AppendFetched(ImapAccount* account, const char* path, long long size, const char* storeSource,
                              int* code, int clientKind, uint32_t* uid)
{
    return withTemporaryView(account, MBX_READWRITE, "INBOX", code, [&](FolderView* view) {
        // The view's UID validity is needed only as a place for the callee to write and is
        // dropped; the caller gets just the UID.
        uint32_t validity = 0;
        return Mbx_AppendFetched(view, path, size, storeSource, code, uid, &validity, clientKind);
    });
}

uint32_t ImapAccount_FetchedUid(ImapAccount* account, const char* storeSource)
{
    // Stays 0 when INBOX cannot be opened, so the caller cannot tell that case from a lookup that
    // gave 0.
    uint32_t uid = 0;
    int code = 0;
    withTemporaryView(account, MBX_READONLY, "INBOX", &code, [&](FolderView* view) {
        uid = Mbx_FetchedUid(view, storeSource);
        return 0;
    });
    return uid;
}

void ImapAccount_ForgetFetched(ImapAccount* account, const char* storeSource)
{
    int code = 0;
    withTemporaryView(account, MBX_READONLY, "INBOX", &code, [&](FolderView* view) {
        Mbx_ForgetFetched(view, storeSource);
        // Returning 0 marks the work as successful, so that a close error can still be recorded;
        // the code is then dropped, as this function reports nothing.
        return 0;
    });
}

std::vector<std::string> ImapAccount_FetchedSources(ImapAccount* account)
{
    // Filled by the lambda through its reference capture; it stays empty when INBOX does not open.
    std::vector<std::string> sources;
    int code = 0;
    withTemporaryView(account, MBX_READONLY, "INBOX", &code, [&](FolderView* view) {
        sources = Mbx_FetchedSources(view);
        return 0;
    });
    return sources;
}

int ImapAccount_Clear(ImapAccount* account)
{
    int written = SubscriptionList_Clear(&account->subscriptions, account->mailboxDirectory);
    FolderList_DeleteAll(account->mailboxDirectory, &account->folders);
    // INBOX has to exist again after all folders are deleted. A failure is only logged, and the
    // value returned is that of clearing the subscriptions.
    if (FolderList_EnsureInbox(&account->folders, account->mailboxDirectory) < 0)
        Log_PostError();
    return written;
}

int ImapAccount_FetcherContinue(ImapAccount* account)
{
    // Testing for sessions and giving up the fetcher role happen under one hold. A login that is
    // counted later therefore finds fetcherRunning at 0 and can have a new fetcher claimed.
    RegistryLock hold;
    if (account->sessionCount > 0) {
        // The passes lock is taken inside the registry lock. Code that needs both must keep this
        // order, or two threads could block each other.
        std::lock_guard<std::mutex> guard(account->passes.lock);
        account->passes.begun++;
        // The pass now beginning serves the requests made so far, so the wish is cleared; one made
        // during the pass sets it again and cuts the next rest short.
        account->passes.wanted = false;
        return 1;
    }
    account->fetcherRunning = 0;
    return 0;
}

void ImapAccount_FetcherRest(ImapAccount* account, int seconds)
{
    FetchPasses& p = account->passes;
    std::unique_lock<std::mutex> guard(p.lock);
    // Marks the latest pass as finished and wakes the waiters before resting, so they do not sit
    // through the pause.
    p.done = p.begun;
    p.changed.notify_all();
    // The condition is tested before sleeping, so a request made during the pass ends the rest at
    // once. The lock is released while waiting.
    p.changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return p.wanted; });
}

namespace {
// Null until a start function is set; until then StartFetcher does nothing.
std::atomic<ImapFetcherStart> fetcherStart{nullptr};
}

void ImapAccount_SetFetcherStart(ImapFetcherStart start)
{
    fetcherStart.store(start);
}

void ImapAccount_StartFetcher(ImapAccount* account)
{
    // Loaded once into a local, so the function tested is the one called even if another thread
    // replaces it.
    ImapFetcherStart start = fetcherStart.load();
    if (start != nullptr)
        start(account);
}

void ImapAccount_AwaitFetch(ImapAccount* account, int seconds)
{
    {
        // The registry lock is released before the passes lock is taken; waiting with it held
        // would stop the fetcher from beginning the pass awaited here.
        RegistryLock hold;
        if (!account->fetcherRunning)
            return;
    }
    FetchPasses& p = account->passes;
    std::unique_lock<std::mutex> guard(p.lock);
    // A pass already under way may have missed the newest mail, so a later one is awaited: with
    // begun 5 and done 4, the wait is for pass 6. When resting at 5 and 5, it is pass 6 as well.
    unsigned long long wanted = p.begun + 1;
    p.wanted = true;
    p.changed.notify_all();
    // Ends after the given seconds in any case, and the caller is not told whether the pass
    // finished.
    p.changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return p.done >= wanted; });
}

int ImapAccount_ClaimFetcher(ImapAccount* account)
{
    RegistryLock hold;
    // Test and set share one hold, so of two callers at the same time only one gets 1. An account
    // with clientTypeError set gets no fetcher.
    if (account->fetcherRunning || account->clientTypeError)
        return 0;
    account->fetcherRunning = 1;
    return 1;
}

void ImapAccount_FetcherDone(ImapAccount* account)
{
    RegistryLock hold;
    account->fetcherRunning = 0;
}

void ImapAccount_Cleanup(ImapAccount* account)
{
    // Idle folders are closed first and then purged; unless everything was purged the account
    // stays loaded and active.
    FolderList_CloseIdle(&account->folders);
    int allPurged = 0;
    FolderList_Purge(&account->folders, account->mailboxDirectory, &allPurged);
    if (!allPurged)
        return;
    RegistryLock hold;
    // Tested only now, under the lock, because a session or a fetcher may have started while the
    // purge ran without it.
    if (account->sessionCount > 0 || account->fetcherRunning)
        return;
    if (FolderList_Unload(&account->folders) != 1)
        return;
    SubscriptionList_Free(&account->subscriptions);
    // The account stays in the registry with its name and directory, so pointers to it remain
    // valid and the next login activates it again.
    account->active = 0;
}

void AccountRegistry_Checkpoint()
{
    // The lock exists only after AccountRegistry_Init, so an earlier call has nothing to do.
    if (registry.lock == nullptr)
        return;
    RegistryLock hold;
    KeyedListNode* node = nullptr;
    const char* key;
    void* value;
    // Inactive accounts are visited too, unlike in AccountRegistry_Next, and the lock is held for
    // the whole walk, so logins wait until it ends.
    while (KeyedList_Next(&registry.accounts, &node, &key, &value) == 1) {
        ImapAccount* a = static_cast<ImapAccount*>(value);
        FolderList_Checkpoint(&a->folders, a->mailboxDirectory);
    }
}
