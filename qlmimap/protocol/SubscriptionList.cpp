// An account's subscriptions: the list of subscribed folder names in
// memory and in "_subscriptions.idx", and LSUB.
#include "SubscriptionList.h"

#include "Account.h"
#include "FolderName.h"
#include "ImapFile.h"
#include "Log.h"
#include "Response.h"
#include "Str.h"

#include <map>
#include <string>

namespace {

// Lets an error path set the caller's code and return -1 in one statement.
int fail(int* code, int value)
{
    *code = value;
    return -1;
}

// Holds the list's lock until the enclosing block ends, so the early returns below release it too.
// Copying is deleted because a second destructor would unlock the same lock again.
class SubscriptionLock {
public:
    explicit SubscriptionLock(SubscriptionList* list) : list_(list) { ImapLock_Lock(&list->lock); }
    ~SubscriptionLock() { ImapLock_Unlock(&list_->lock); }
    SubscriptionLock(const SubscriptionLock&) = delete;
    SubscriptionLock& operator=(const SubscriptionLock&) = delete;

private:
    SubscriptionList* list_;
};

// Refuses a name with a byte below 32, such as a tab (9). The unsigned cast matters where char is
// signed: a UTF-8 byte such as 0xC3 would otherwise be negative and refused. An empty name passes.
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
    // The walk follows the live nodes, so the caller must already hold the lock.
    KeyedListNode* cursor = nullptr;
    const char* key;
    void* value;
    while (KeyedList_Next(&list->names, &cursor, &key, &value) == 1) {
        std::string line;
        const char* parts[] = {key};
        // Written as a single part, because Load keeps only lines that split into exactly one.
        FolderName_JoinEscaped(parts, 1, &line);
        if (ImapFile_WriteLine(file, line.c_str()) < 0)
            break;
    }
    return ImapFile_Close(&file) == 1 ? 0 : -1;
}

// Empties the list under the caller's lock. Key and value are the same string, so only the value
// is asked for and freed, after its node has left the list.
void freeNames(SubscriptionList* list)
{
    void* value;
    while (KeyedList_PopFirst(&list->names, nullptr, &value) == 1) {
        char* name = static_cast<char*>(value);
        Str_Free(&name);
    }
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

void SubscriptionList_Init(SubscriptionList* list)
{
    ImapLock_Init(&list->lock);
    list->loaded = 0;
    KeyedList_Init(&list->names, 0, 1);
}

// Returns 0 at once when the list is already loaded. After -1 the list is empty and still
// unloaded, so a later call reads the file afresh.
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
    // Neither opened nor failed: this counts as an empty, loaded list, so a first Add can go on to
    // create the file.
    if (r == 0) {
        list->loaded = 1;
        return 0;
    }
    char line[BUFIO_LINESIZE];
    int length = 0;
    while ((r = ImapFile_ReadLine(file, line, &length)) == 1) {
        char* parts[2] = {};
        int count = 0, overflow = 0;
        // Room for two parts lets a line with a second one show up as count 2 and be skipped.
        FolderName_SplitEscaped(line, 2, parts, &count, &overflow);
        if (count == 1 && !overflow) {
            char* name = parts[0];
            // The string now belongs to the list; clearing the slot keeps FolderName_FreeParts
            // from freeing it. If the insert does not take it, it is freed here.
            parts[0] = nullptr;
            if (KeyedList_Insert(&list->names, name, name, nullptr) != 1)
                Str_Free(&name);
        }
        FolderName_FreeParts(parts, count);
    }
    int closed = ImapFile_CloseRead(&file);
    // A partly read list is dropped, since the next Add or Remove would write it back over the
    // full file.
    if (r < 0 || closed < 0) {
        freeNames(list);
        return -1;
    }
    list->loaded = 1;
    return 0;
}

// Writes nothing unless the list was loaded beforehand. Subscribed names go out during the walk,
// unsubscribed parents after it, when the matches of their descendants are known.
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
        // Cuts the name at each slash: "a/b/c" yields the parents "a" and "a/b".
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            std::string parent = name.substr(0, slash);
            // A leading slash gives an empty parent, and a subscribed parent is handled by its own
            // turn in the walk.
            if (parent.empty() || KeyedList_FindNode(&list->names, parent.c_str()) != nullptr)
                continue;
            // A new entry starts as false, and one matching descendant makes it true for good.
            // With "*", "foo/bar" matches, so "foo" gets no line of its own.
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
    // Load released the lock before it was taken again here, so a Free on another thread may have
    // unloaded the list in between.
    if (!list->loaded)
        return fail(code, 14);
    if (KeyedList_FindNode(&list->names, name) != nullptr)
        return fail(code, 20);
    // The list owns this copy, which serves as both key and value.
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
    // The removed node's key was this same string, so it is freed once, and only after the
    // removal.
    void* value = nullptr;
    if (KeyedList_Remove(&list->names, name, nullptr, &value) != 1)
        return fail(code, 21);
    char* old = static_cast<char*>(value);
    Str_Free(&old);
    if (writeSubscriptions(list, mailboxDirectory) < 0)
        return fail(code, 14);
    return 0;
}

// Drops only the memory copy; with loaded at 0, the next Load reads the file again.
void SubscriptionList_Free(SubscriptionList* list)
{
    SubscriptionLock hold(list);
    if (!list->loaded)
        return;
    freeNames(list);
    list->loaded = 0;
}

// Returns 1 when the emptied list was written, otherwise 0. The list stays loaded, unlike after
// Free.
int SubscriptionList_Clear(SubscriptionList* list, const char* mailboxDirectory)
{
    SubscriptionLock hold(list);
    if (!list->loaded)
        return 0;
    freeNames(list);
    return writeSubscriptions(list, mailboxDirectory) == 0 ? 1 : 0;
}
