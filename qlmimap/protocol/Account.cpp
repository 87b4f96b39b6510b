#include "Account.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "FolderName.h"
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
#include <map>
#include <new>
#include <strings.h>
#include <unistd.h>

namespace {

enum { BUCKETS = 65536 };

struct Registry {
    Cv* lock = nullptr;
    KeyedListNode accounts; // by name, ignoring case
    ImapAccount** buckets = nullptr;
};

Registry registry;

class RegistryLock {
public:
    RegistryLock() { Lock_Lock(&registry.lock); }
    ~RegistryLock() { Lock_Unlock(&registry.lock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

class SubscriptionLock {
public:
    explicit SubscriptionLock(SubscriptionList* list) : list_(list) { ImapLock_Lock(&list->lock); }
    ~SubscriptionLock() { ImapLock_Unlock(&list_->lock); }
    SubscriptionLock(const SubscriptionLock&) = delete;
    SubscriptionLock& operator=(const SubscriptionLock&) = delete;

private:
    SubscriptionList* list_;
};

int bucketOf(const char* name)
{
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return Name_Hash16(upper.c_str()) & (BUCKETS - 1);
}

// Under the registry lock: the account of a name, created when missing.
ImapAccount* findOrCreate(const char* name)
{
    ImapAccount** link = &registry.buckets[bucketOf(name)];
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

int fail(int* code, int value)
{
    *code = value;
    return -1;
}

int validSubscriptionName(const char* name)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 32)
            return 0;
    return 1;
}

// Rewrites the subscription file: 0, or -1.
int writeSubscriptions(SubscriptionList* list, const char* mailboxDirectory)
{
    std::string directory = Path_FoldersDir(mailboxDirectory, 1);
    ImapFile* file = nullptr;
    ImapFile_CreateReplacement(&file, directory.c_str(), "_subscriptions", "idx", 1, IMAPFILE_SUBSCRIPTION_LIST);
    if (file == nullptr)
        return -1;
    KeyedListNode* cursor = nullptr;
    const char* key;
    void* value;
    while (KeyedList_Next(&list->names, &cursor, &key, &value) == 1) {
        std::string line;
        const char* parts[] = {key};
        FolderName_JoinEscaped(parts, 1, &line);
        if (ImapFile_WriteLine(file, line.c_str()) < 0)
            break;
    }
    return ImapFile_Close(&file) == 1 ? 0 : -1;
}

void freeNames(SubscriptionList* list)
{
    void* value;
    while (KeyedList_PopFirst(&list->names, nullptr, &value) == 1) {
        char* name = static_cast<char*>(value);
        Str_Free(&name);
    }
}

// Runs work(view) on a temporary view of the folder (no session: the
// \Recent boundary stays): work's result, or -1 when the folder does not
// open (*code set).
template <typename Work> int withTemporaryView(ImapAccount* account, int mode, const char* folder, int* code, Work work)
{
    FolderView* view = nullptr;
    uint32_t validity = 0;
    if (ImapAccount_OpenFolder(account, nullptr, mode, folder, &view, nullptr, code, &validity) < 0)
        return -1;
    int result = work(view);
    int count = 0, closeCode = 0;
    if (Mbx_CloseView(view, 0, &count, &closeCode) < 0 && result == 0) {
        *code = closeCode;
        result = -1;
    }
    Mbx_FreeView(&view);
    return result;
}

int appendMessage(ImapAccount* account, const char* folder, const char* flags, const char* dateTime, const char* data,
                  const char* path, long long size, int* code, int clientKind, uint32_t* uidValidity, uint32_t* uid)
{
    return withTemporaryView(account, MBX_READWRITE, folder, code, [&](FolderView* view) {
        return Mbx_Append(view, flags, dateTime, data, path, size, code, uid, uidValidity, clientKind);
    });
}

// Loads the list when it is not loaded: false when that failed (logged),
// so that a change never replaces a file that could not be read.
bool ensureLoaded(SubscriptionList* list, const char* mailboxDirectory)
{
    if (SubscriptionList_Load(list, mailboxDirectory) < 0) {
        Log_PostError();
        return false;
    }
    return true;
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
    if (registry.lock == nullptr)
        Lock_Create(&registry.lock);
    KeyedList_Init(&registry.accounts, 0, 0);
    if (registry.buckets == nullptr)
        registry.buckets = Alloc_Check(new (std::nothrow) ImapAccount*[BUCKETS]());
    return 0;
}

void AccountRegistry_Reset()
{
    RegistryLock hold;
    void* value;
    while (KeyedList_PopFirst(&registry.accounts, nullptr, &value) == 1) {
        ImapAccount* account = static_cast<ImapAccount*>(value);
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
    if (Login_CheckPassword(peerAddress, mailboxName, password, code, reason, &clientTypeError) != 1)
        return -1;
    ImapAccount* a;
    {
        RegistryLock hold;
        a = findOrCreate(mailboxName);
        a->clientTypeError = clientTypeError;
        std::string folders = Path_FoldersDir(a->mailboxDirectory, 0);
        if (Store_FindDirectory(folders.c_str()) != 1) {
            Store_CreateDirectory(folders.c_str());
            ErrMsg_Clear();
        }
        if (ensureCheckFile(a) < 0) {
            *reason = "Failed to create check flag";
            return fail(code, 38);
        }
        a->sessionCount++;
        a->sessionSequence++;
        a->active = 1;
        *sessionNumber = a->sessionSequence;
    }
    if (FolderList_Load(a->mailboxDirectory, &a->folders) < 0)
        Log_PostError();
    if (SubscriptionList_Load(&a->subscriptions, a->mailboxDirectory) < 0)
        Log_PostError();
    if (FolderList_EnsureInbox(&a->folders, a->mailboxDirectory) < 0)
        Log_PostError();
    *account = a;
    return 0;
}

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
    if (account->sessionCount > 0)
        account->sessionCount--;
}

int ImapAccount_HasSessions(ImapAccount* account)
{
    RegistryLock hold;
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
        uint32_t validity = 0;
        return Mbx_AppendFetched(view, path, size, storeSource, code, uid, &validity, clientKind);
    });
}

uint32_t ImapAccount_FetchedUid(ImapAccount* account, const char* storeSource)
{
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
        return 0;
    });
}

std::vector<std::string> ImapAccount_FetchedSources(ImapAccount* account)
{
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
    if (FolderList_EnsureInbox(&account->folders, account->mailboxDirectory) < 0)
        Log_PostError();
    return written;
}

int ImapAccount_FetcherContinue(ImapAccount* account)
{
    RegistryLock hold;
    if (account->sessionCount > 0) {
        std::lock_guard<std::mutex> guard(account->passes.lock);
        account->passes.begun++;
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
    p.done = p.begun;
    p.changed.notify_all();
    p.changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return p.wanted; });
}

namespace {
std::atomic<ImapFetcherStart> fetcherStart{nullptr};
}

void ImapAccount_SetFetcherStart(ImapFetcherStart start)
{
    fetcherStart.store(start);
}

void ImapAccount_StartFetcher(ImapAccount* account)
{
    ImapFetcherStart start = fetcherStart.load();
    if (start != nullptr)
        start(account);
}

void ImapAccount_AwaitFetch(ImapAccount* account, int seconds)
{
    {
        RegistryLock hold;
        if (!account->fetcherRunning)
            return;
    }
    FetchPasses& p = account->passes;
    std::unique_lock<std::mutex> guard(p.lock);
    unsigned long long wanted = p.begun + 1;
    p.wanted = true;
    p.changed.notify_all();
    p.changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return p.done >= wanted; });
}

int ImapAccount_ClaimFetcher(ImapAccount* account)
{
    RegistryLock hold;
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
    FolderList_CloseIdle(&account->folders);
    int allPurged = 0;
    FolderList_Purge(&account->folders, account->mailboxDirectory, &allPurged);
    if (!allPurged)
        return;
    RegistryLock hold;
    if (account->sessionCount > 0 || account->fetcherRunning)
        return;
    if (FolderList_Unload(&account->folders) != 1)
        return;
    SubscriptionList_Free(&account->subscriptions);
    account->active = 0;
}

void AccountRegistry_Checkpoint()
{
    if (registry.lock == nullptr)
        return;
    RegistryLock hold;
    KeyedListNode* node = nullptr;
    const char* key;
    void* value;
    while (KeyedList_Next(&registry.accounts, &node, &key, &value) == 1) {
        ImapAccount* a = static_cast<ImapAccount*>(value);
        FolderList_Checkpoint(&a->folders, a->mailboxDirectory);
    }
}

void SubscriptionList_Init(SubscriptionList* list)
{
    ImapLock_Init(&list->lock);
    list->loaded = 0;
    KeyedList_Init(&list->names, 0, 1);
}

int SubscriptionList_Load(SubscriptionList* list, const char* mailboxDirectory)
{
    SubscriptionLock hold(list);
    if (list->loaded)
        return 0;
    std::string directory = Path_FoldersDir(mailboxDirectory, 1);
    ImapFile* file = nullptr;
    int version = 0;
    int r = ImapFile_Open(&file, directory.c_str(), "_subscriptions", "idx", &version, IMAPFILE_SUBSCRIPTION_LIST);
    if (r < 0)
        return -1;
    if (r == 0) {
        list->loaded = 1;
        return 0;
    }
    char line[BUFIO_LINESIZE];
    int length = 0;
    while ((r = ImapFile_ReadLine(file, line, &length)) == 1) {
        char* parts[2] = {};
        int count = 0, overflow = 0;
        FolderName_SplitEscaped(line, 2, parts, &count, &overflow);
        if (count == 1 && !overflow) {
            char* name = parts[0];
            parts[0] = nullptr;
            if (KeyedList_Insert(&list->names, name, name, nullptr) != 1)
                Str_Free(&name);
        }
        FolderName_FreeParts(parts, count);
    }
    int closed = ImapFile_CloseRead(&file);
    if (r < 0 || closed < 0) {
        freeNames(list);
        return -1;
    }
    list->loaded = 1;
    return 0;
}

void SubscriptionList_ListMatching(SubscriptionList* list, const char* reference, const char* pattern,
                                   ResponseWriter* output, const char* referencePrefix, const char* patternPrefix)
{
    SubscriptionLock hold(list);
    if (!list->loaded)
        return;
    auto matches = [&](const char* name, std::string* display) {
        return FolderName_MatchPattern(reference, pattern, name, referencePrefix, patternPrefix, display,
                                       FOLDERNAME_LIST) == 1;
    };
    auto write = [&](const char* attributes, const char* name, const std::string& display) {
        std::string line = std::string("* LSUB ") + attributes + " \"/\" ";
        FolderName_Quote(name, &line, display.c_str());
        line += "\r\n";
        Response_WriteText(output, line.c_str(), 0);
    };
    // RFC 3501 §6.3.9: a parent that is not subscribed but matches where its
    // subscribed descendants do not ("%" for "foo" of "foo/bar") is listed
    // with \Noselect.  parents: each such name, and whether one of its
    // subscribed descendants matches.
    std::map<std::string, bool> parents;
    KeyedListNode* cursor = nullptr;
    const char* key;
    void* value;
    while (KeyedList_Next(&list->names, &cursor, &key, &value) == 1) {
        std::string display;
        bool matched = matches(key, &display);
        if (matched)
            write("()", key, display);
        std::string name = key;
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            std::string parent = name.substr(0, slash);
            if (parent.empty() || KeyedList_FindNode(&list->names, parent.c_str()) != nullptr)
                continue;
            parents[parent] = parents[parent] || matched;
        }
    }
    for (const auto& [parent, childMatched] : parents) {
        std::string display;
        if (!childMatched && matches(parent.c_str(), &display))
            write("(\\Noselect)", parent.c_str(), display);
    }
}

int SubscriptionList_Add(SubscriptionList* list, const char* name, const char* mailboxDirectory, int* code)
{
    if (!validSubscriptionName(name))
        return fail(code, 7);
    if (!ensureLoaded(list, mailboxDirectory))
        return fail(code, 14);
    SubscriptionLock hold(list);
    if (!list->loaded)
        return fail(code, 14);
    if (KeyedList_FindNode(&list->names, name) != nullptr)
        return fail(code, 20);
    char* copy = Str_Alloc(name);
    KeyedList_Insert(&list->names, copy, copy, nullptr);
    if (writeSubscriptions(list, mailboxDirectory) < 0)
        return fail(code, 14);
    return 0;
}

int SubscriptionList_Remove(SubscriptionList* list, const char* name, const char* mailboxDirectory, int* code)
{
    if (!ensureLoaded(list, mailboxDirectory))
        return fail(code, 14);
    SubscriptionLock hold(list);
    if (!list->loaded)
        return fail(code, 14);
    void* value = nullptr;
    if (KeyedList_Remove(&list->names, name, nullptr, &value) != 1)
        return fail(code, 21);
    char* old = static_cast<char*>(value);
    Str_Free(&old);
    if (writeSubscriptions(list, mailboxDirectory) < 0)
        return fail(code, 14);
    return 0;
}

void SubscriptionList_Free(SubscriptionList* list)
{
    SubscriptionLock hold(list);
    if (!list->loaded)
        return;
    freeNames(list);
    list->loaded = 0;
}

int SubscriptionList_Clear(SubscriptionList* list, const char* mailboxDirectory)
{
    SubscriptionLock hold(list);
    if (!list->loaded)
        return 0;
    freeNames(list);
    return writeSubscriptions(list, mailboxDirectory) == 0 ? 1 : 0;
}
