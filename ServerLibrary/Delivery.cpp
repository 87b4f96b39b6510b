#include "Delivery.h"

#include "Attr.h"
#include "Clock.h"
#include "Config.h"
#include "Cv.h"
#include "ErrMsg.h"
#include "Fatal.h"
#include "Guard.h"
#include "List.h"
#include "Log.h"
#include "Mailbox.h"
#include "Name.h"
#include "Settings.h"
#include "Store.h"
#include "Str.h"
#include "Temp.h"
#include "TestHook.h"
#include "Thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr int kBuckets = 65536;
constexpr size_t kPatternRoom = 1024;
constexpr int kDefaultPollInterval = SETTINGS_CONFIGURATIONPOLLINTERVAL;
constexpr int kFailedPollInterval = SETTINGS_POLLAFTERFAILURE;
constexpr int kWorkMs = 1000; // work between two pauses of a rebuild
constexpr int kPauseSeconds = 4;

const char kUsersFile[] = "_Usernames.dat";
const char kConfigurationFile[] = "_Configuration.dat";
const char kUserIndex[] = "_Usernames";
const char kMailboxIndex[] = "_Mailboxes";

} // namespace

// One entry of a mailbox's "_Usernames.dat": the user field as written (a
// user name, or "*" and a suffix) and the redirection ("" for none).
struct DeliveryEntry {
    std::string user;
    std::string redirection;
};

struct DeliveryMailbox {
    std::string name;
    std::vector<DeliveryEntry> entries; // kept for rebuilds that can't read the list
};

struct DeliveryUser {
    DeliveryUser* next;
    std::string user; // as written
    std::string redirection;
    DeliveryMailbox* mailbox;
};

struct DeliveryPattern {
    std::string text; // the suffix reversed and upper-cased
    std::string redirection;
    DeliveryMailbox* mailbox;
    long link; // the longest pattern ending this suffix, or -1
};

struct DeliveryIndex {
    std::vector<std::unique_ptr<DeliveryMailbox>> mailboxes;
    std::unique_ptr<DeliveryUser* []> users { new DeliveryUser*[kBuckets]() }; // chains by hash
    std::vector<DeliveryPattern> patterns;

    DeliveryIndex() { patterns.reserve(kPatternRoom); }
    ~DeliveryIndex()
    {
        for (int i = 0; i < kBuckets; i++)
            for (DeliveryUser* u = users[i]; u != nullptr;) {
                DeliveryUser* next = u->next;
                delete u;
                u = next;
            }
    }
    DeliveryIndex(const DeliveryIndex&) = delete;
    DeliveryIndex& operator=(const DeliveryIndex&) = delete;
};

namespace {

// An index file being written by a rebuild; off after its first failure.
struct IndexWriter {
    BufIo** io;
    bool failed;
};

// The previous index's mailboxes by upper-cased name, in scan order.
struct PreviousMailboxes {
    bool built = false;
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const DeliveryMailbox*>> byName;
};

} // namespace

struct DeliveryScan {
    DeliveryIndex* index;
    const DeliveryIndex* previous; // null when none was installed
    PreviousMailboxes previousMailboxes;
    IndexWriter mailboxIndex;
    IndexWriter userIndex;
    long long* lastPause; // null: no pauses (someone waits)
};

namespace {

// ---------------------------------------------------------------------------
// Process-wide state.  The installed index is read and swapped under the
// index lock; rebuilds, loads and test resets are one at a time, so that a
// rebuild may read the index it is about to replace without the lock.

DeliveryIndex* current = nullptr;
std::mutex rebuildLock;

Cv** indexLock()
{
    static Cv* lock = [] {
        Cv* made = nullptr;
        Cv_Create(&made);
        return made;
    }();
    return &lock;
}

// Writes the error stack to the "Errors" log, unless a test takes it.
TestHook<void (*)()> report{Log_PostError};

// Negative: for ever.
void sleepSeconds(int seconds)
{
    if (seconds < 0)
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

TestHook<void (*)(int)> pauseFor{sleepSeconds};

std::string upper(const std::string& text)
{
    std::string result = text;
    for (char& c : result)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return result;
}

const char* skipBlanks(const char* p)
{
    while (Str_IsBlank(*p))
        p++;
    return p;
}

// "Mailboxes" of the workspace, found or created; the server can't run
// without it.
void findMailboxes(char* output)
{
    if (Name_WorkspaceDirectory("Mailboxes", output) > 0) {
        int found = Store_FindDirectory(output);
        if (found != 1 && Store_CreateDirectory(output) == 0)
            found = Store_FindDirectory(output);
        if (found == 1)
            return;
    }
    ErrMsg_PostMessage("Can't create or find Mailboxes directory");
    Fatal_Exit(report.get());
}

// Swaps index in (null: none) and frees the one it replaces.
void install(DeliveryIndex* index)
{
    DeliveryIndex* old = nullptr;
    {
        CvGuard guard(indexLock());
        if (!guard.locked()) {
            report();
            delete index;
            return;
        }
        old = current;
        current = index;
    }
    delete old;
}

// ---------------------------------------------------------------------------
// Look-up.

const DeliveryUser* findUser(const DeliveryIndex* index, const std::string& name)
{
    for (const DeliveryUser* u = index->users[Name_Hash16(name.c_str())]; u != nullptr; u = u->next) {
        int c = strcasecmp(u->user.c_str(), name.c_str());
        if (c == 0)
            return u;
        if (c > 0)
            break;
    }
    return nullptr;
}

// The pattern with the longest text that is a prefix of s, or null.
const DeliveryPattern* findPattern(const DeliveryIndex* index, const std::string& s)
{
    const std::vector<DeliveryPattern>& p = index->patterns;
    // The first entry whose text, compared over the length of s, is greater.
    auto after = std::upper_bound(p.begin(), p.end(), s, [](const std::string& key, const DeliveryPattern& entry) {
        return entry.text.compare(0, key.size(), key) > 0;
    });
    for (long e = static_cast<long>(after - p.begin()) - 1; e >= 0; e = p[e].link) {
        const std::string& text = p[e].text;
        if (text.size() <= s.size() && s.compare(0, text.size(), text) == 0)
            return &p[e];
    }
    return nullptr;
}

bool copyOut(char* output, const std::string& text)
{
    if (output == nullptr)
        return true;
    if (text.size() >= DELIVERY_BUFSIZE)
        return false;
    std::memcpy(output, text.c_str(), text.size() + 1);
    return true;
}

// The answer for a mailbox that serves address: its directory must exist.
// uncovered (for a pattern) replaces the first "*" of the redirection.
int answer(const char* address, const DeliveryMailbox* mailbox, const std::string& ownRedirection,
           const std::string* uncovered, char* mailboxName, char* mailboxDirectory, char* redirection)
{
    char directory[STORE_PATHSIZE];
    if (Mailbox_NameDirectory(mailbox->name.c_str(), 0, directory) < 0)
        return -1;
    int found = Store_FindDirectory(directory);
    if (found != 1)
        return found;
    std::string target = ownRedirection;
    if (target.empty()) {
        char value[ATTR_BUFSIZE];
        int r = Attr_Read(directory, kConfigurationFile, "DefaultRedirection", 1, value);
        if (r < 0)
            return -1;
        if (r > 0)
            target = value;
    }
    if (uncovered != nullptr) {
        size_t star = target.find('*');
        if (star != std::string::npos)
            target.replace(star, 1, *uncovered);
    }
    if (!copyOut(mailboxName, mailbox->name) || !copyOut(mailboxDirectory, directory) ||
        !copyOut(redirection, target)) {
        ErrMsg_PostMessage("Local delivery result too long");
        ErrMsg_PostParameter("Address", address);
        ErrMsg_PostParameter("Mailbox name", mailbox->name.c_str());
        return -1;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Building an index.

void addEntry(const DeliveryEntry& entry, DeliveryMailbox* mailbox, DeliveryIndex* index)
{
    if (entry.user[0] == '*')
        Delivery_AddPattern(entry.user.c_str() + 1, entry.redirection.c_str(), mailbox, index);
    else if (!entry.user.empty())
        Delivery_AddUser(entry.user.c_str(), entry.redirection.c_str(), mailbox, index);
}

DeliveryMailbox* newMailbox(DeliveryIndex* index, const std::string& name)
{
    index->mailboxes.push_back(std::make_unique<DeliveryMailbox>());
    DeliveryMailbox* mailbox = index->mailboxes.back().get();
    mailbox->name = name;
    return mailbox;
}

// An entry of "_Usernames.dat": the user field up to the first ":", the
// redirection after it without its leading blanks.
DeliveryEntry parseEntry(const char* line)
{
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr)
        return DeliveryEntry{line, ""};
    return DeliveryEntry{std::string(line, colon), skipBlanks(colon + 1)};
}

// The entries of the mailbox's list.  0, or -1 posted.
int readEntries(const char* directory, std::vector<DeliveryEntry>* entries)
{
    ListCursor* cursor = nullptr;
    char line[LIST_BUFSIZE];
    for (;;) {
        int r = List_Scan(directory, kUsersFile, LIST_EXACT, nullptr, line, &cursor);
        if (r <= 0)
            return r;
        entries->push_back(parseEntry(line));
    }
}

// The address of a mailbox from its suffixes: the shortest one holding
// "@", else the longest other one, the first of equals; "" without any.
std::string chooseAddress(const std::vector<DeliveryEntry>& entries)
{
    const std::string* withAt = nullptr;
    const std::string* other = nullptr;
    std::vector<std::string> suffixes;
    for (const DeliveryEntry& e : entries)
        if (e.user[0] == '*')
            suffixes.push_back(e.user.substr(1));
    for (const std::string& s : suffixes) {
        if (s.find('@') != std::string::npos) {
            if (withAt == nullptr || s.size() < withAt->size())
                withAt = &s;
        } else if (other == nullptr || s.size() > other->size()) {
            other = &s;
        }
    }
    return withAt != nullptr ? *withAt : other != nullptr ? *other : std::string();
}

// The client type of the mailbox: its "ClientType" up to the first ":".
std::string clientType(const char* directory)
{
    char value[ATTR_BUFSIZE];
    if (Attr_Read(directory, kConfigurationFile, "ClientType", 1, value) < 0) {
        report();
        return std::string();
    }
    return std::string(value, std::strcspn(value, ":"));
}

void writeLine(IndexWriter* writer, const std::string& line)
{
    if (writer->io == nullptr || *writer->io == nullptr || writer->failed)
        return;
    if (BufIo_WriteLine(writer->io, line.c_str()) < 0) {
        writer->failed = true;
        report();
    }
}

// Adds a mailbox with its entries to the scan's index and index files.
void addMailbox(DeliveryScan* scan, const std::string& name, const char* directory, std::vector<DeliveryEntry> entries)
{
    DeliveryMailbox* mailbox = newMailbox(scan->index, name);
    mailbox->entries = std::move(entries);
    for (const DeliveryEntry& e : mailbox->entries) {
        writeLine(&scan->userIndex, e.user + ":" + name + ":" + e.redirection);
        addEntry(e, mailbox, scan->index);
    }
    std::string type;
    char found[STORE_PATHSIZE];
    if (directory == nullptr && Mailbox_NameDirectory(name.c_str(), 0, found) < 0)
        report();
    else
        type = clientType(directory != nullptr ? directory : found);
    writeLine(&scan->mailboxIndex, name + ":" + type + ":" + chooseAddress(mailbox->entries));
}

PreviousMailboxes& previousMailboxes(DeliveryScan* scan)
{
    PreviousMailboxes& p = scan->previousMailboxes;
    if (p.built)
        return p;
    p.built = true;
    if (scan->previous == nullptr)
        return p;
    for (const auto& m : scan->previous->mailboxes) {
        std::string key = upper(m->name);
        auto& records = p.byName[key];
        if (records.empty())
            p.order.push_back(key);
        records.push_back(m.get());
    }
    return p;
}

std::vector<DeliveryEntry> previousEntries(DeliveryScan* scan, const std::string& key)
{
    std::vector<DeliveryEntry> entries;
    PreviousMailboxes& p = previousMailboxes(scan);
    auto it = p.byName.find(key);
    if (it != p.byName.end())
        for (const DeliveryMailbox* m : it->second)
            entries.insert(entries.end(), m->entries.begin(), m->entries.end());
    return entries;
}

// The directory of mailboxName (null: "Mailboxes") could not be listed: its
// sub-mailboxes keep what the previous index had for them.
void keepPreviousBelow(DeliveryScan* scan, const char* mailboxName)
{
    std::string tail = mailboxName != nullptr ? "@" + upper(mailboxName) : std::string();
    PreviousMailboxes& p = previousMailboxes(scan);
    for (const std::string& key : p.order) {
        if (key.size() <= tail.size() || key.compare(key.size() - tail.size(), tail.size(), tail))
            continue;
        addMailbox(scan, p.byName[key].front()->name, nullptr, previousEntries(scan, key));
    }
}

// The sub-directories of directory that can be mailboxes, in order of their
// names ignoring case.  A name is taken only when it is one clean level
// without "@" (so that the mailbox name leads back to this very directory)
// and the path stays within the path size.  0, or -1 posted.
int mailboxDirectories(const char* directory, std::vector<std::string>* names)
{
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    char clean[STORE_PATHSIZE];
    size_t length = std::strlen(directory);
    for (;;) {
        int r = Store_ScanDirectories(directory, STORE_SCAN_PREFIX | STORE_SCAN_SUFFIX, nullptr, name, &cursor);
        if (r < 0) {
            names->clear();
            return -1;
        }
        if (r == 0)
            break;
        if (name[0] == '@' || name[0] == '.' || std::strchr(name, '@') != nullptr ||
            length + 1 + std::strlen(name) + STORE_NAMESIZE >= STORE_PATHSIZE)
            continue;
        Store_NameDirectory(directory, name, clean);
        if (std::strcmp(clean + length + 1, name) == 0)
            names->push_back(name);
    }
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return 0;
}

void pauseWork(DeliveryScan* scan)
{
    if (scan->lastPause == nullptr || Clock_MonotonicMs() - *scan->lastPause <= kWorkMs)
        return;
    pauseFor(kPauseSeconds);
    *scan->lastPause = Clock_MonotonicMs();
}

// ---------------------------------------------------------------------------
// Index files.

struct IndexChannel {
    int fd;
    std::string path;
    const char* writeText;
};

// Repeats an interrupted transfer; failures are posted with the file.
template <typename Transfer>
int retrying(const IndexChannel* c, const char* service, const char* text, Transfer transfer)
{
    for (;;) {
        ssize_t r = transfer();
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return RtlErrFile(service, text, c->path.c_str());
    }
}

int channelWrite(IoChannel channel, const char* data, int n)
{
    auto* c = static_cast<IndexChannel*>(channel);
    return retrying(c, "write", c->writeText, [&] { return write(c->fd, data, static_cast<size_t>(n)); });
}

int channelRead(IoChannel channel, char* buffer, int n)
{
    auto* c = static_cast<IndexChannel*>(channel);
    return retrying(c, "read", "Can't read user index file",
                    [&] { return read(c->fd, buffer, static_cast<size_t>(n)); });
}

// An index file written through its ".tmp" file.
struct IndexFile {
    const char* stem; // "_Mailboxes" or "_Usernames"
    const char* kind; // "mailbox" or "user"
    IndexChannel channel{-1, std::string(), nullptr};
    std::string writeText;
    BufIo* io = nullptr;
};

std::string message(const char* verb, const IndexFile& f)
{
    return std::string("Can't ") + verb + " " + f.kind + " index file";
}

void openIndexFile(const char* mailboxes, IndexFile* f)
{
    f->channel.path = std::string(mailboxes) + "/" + f->stem + ".tmp";
    // Held until it is renamed, so that it is never taken for a leftover.
    f->channel.fd = Temp_Open(f->channel.path.c_str());
    if (f->channel.fd < 0) {
        RtlErrFile("open", message("create", *f).c_str(), f->channel.path.c_str());
        report();
        return;
    }
    f->writeText = std::string("Can't write to ") + f->kind + " index file";
    f->channel.writeText = f->writeText.c_str();
    BufIo_Open(&f->channel, channelWrite, nullptr, nullptr, nullptr, &f->io);
}

// Closes the new file and, when everything so far succeeded, puts it in
// place of the old one with one rename, so that a reader always finds
// either file whole.  true when the new file is in place.
bool finishIndexFile(const char* mailboxes, IndexFile* f, bool succeeded)
{
    const std::string& path = f->channel.path;
    bool ok = BufIo_Close(&f->io) >= 0; // the last writes go through the channel
    ScopedDescriptor held(f->channel.fd);
    f->channel.fd = -1;
    if (ok && fdatasync(held.fd) != 0)
        ok = RtlErrFile("fdatasync", f->writeText.c_str(), path.c_str()) >= 0;
    if (!ok) {
        report();
        return false;
    }
    if (!succeeded)
        return false;
    std::string target = std::string(mailboxes) + "/" + f->stem + ".idx";
    if (rename(path.c_str(), target.c_str()) != 0) {
        RtlErr("rename", message("rename new", *f).c_str());
        ErrMsg_PostParameter("Source filename", path.c_str());
        ErrMsg_PostParameter("Target filename", target.c_str());
        report();
        return false;
    }
    return true;
}

// Reads a whole line (the parts of a long line joined).  1 a line, 0 the end,
// -1 posted.
int readWholeLine(BufIo** reader, std::string* line)
{
    line->clear();
    char chunk[BUFIO_LINESIZE];
    char lineEnd[BUFIO_ENDSIZE];
    for (;;) {
        int r = BufIo_ReadLine(reader, chunk, lineEnd);
        if (r < 0)
            return -1;
        line->append(chunk);
        if (lineEnd[0] != '\0')
            return 1;
        if (r < BUFIO_LINEMAX) // the end of the file
            return line->empty() ? 0 : 1;
    }
}

// Adds one line of "_Usernames.idx" (user ":" mailbox ":" redirection, split
// at the first two ":" only) to the index.
void loadLine(const std::string& line, DeliveryMailbox** last, DeliveryIndex* index)
{
    const char* user = skipBlanks(line.c_str());
    const char* colon = std::strchr(user, ':');
    if (colon == nullptr || colon == user)
        return;
    const char* mailbox = skipBlanks(colon + 1);
    const char* second = std::strchr(mailbox, ':');
    std::string mailboxName = second != nullptr ? std::string(mailbox, second) : mailbox;
    if (mailboxName.empty())
        return;
    DeliveryEntry entry{std::string(user, colon), second != nullptr ? skipBlanks(second + 1) : ""};
    if (*last == nullptr || strcasecmp((*last)->name.c_str(), mailboxName.c_str()) != 0)
        *last = newMailbox(index, mailboxName);
    (*last)->entries.push_back(entry);
    addEntry(entry, *last, index);
}

} // namespace

// ---------------------------------------------------------------------------

int Delivery_Init()
{
    if (*indexLock() == nullptr) {
        if (ErrMsg_Count() == 0)
            ErrMsg_PostMessage("Can't create local delivery index lock");
        return -1;
    }
    if (Delivery_LoadUserIndex() < 0)
        report();
    if (Thread_Detach(Delivery_UpdateThread, nullptr) < 0) {
        ErrMsg_PostMessage("Can't create local delivery update thread");
        return -1;
    }
    return 0;
}

int Delivery_LookupUser(const char* address, char* mailboxName, char* mailboxDirectory, char* redirection)
{
    for (char* output : {mailboxName, mailboxDirectory, redirection})
        if (output != nullptr)
            output[0] = '\0';
    if (address == nullptr)
        address = "";
    const std::string whole = upper(address);
    CvGuard guard(indexLock());
    if (!guard.locked())
        return -1;
    if (current == nullptr) {
        ErrMsg_PostMessage("Local delivery index not yet available");
        ErrMsg_PostParameter("Address", address);
        return -1;
    }

    const DeliveryUser* user = findUser(current, whole);
    size_t at = whole.find('@');
    if (user == nullptr && at != std::string::npos)
        user = findUser(current, whole.substr(0, at));
    if (user != nullptr)
        return answer(address, user->mailbox, user->redirection, nullptr, mailboxName, mailboxDirectory, redirection);
    if (current->patterns.empty())
        return 0;

    // The longest suffix pattern of the whole address, else of the part
    // before its last "@".
    std::string reversed(whole.rbegin(), whole.rend());
    std::string covered = whole;
    const DeliveryPattern* pattern = findPattern(current, reversed);
    size_t reversedAt = reversed.find('@');
    if (pattern == nullptr && reversedAt != std::string::npos) {
        pattern = findPattern(current, reversed.substr(reversedAt + 1));
        covered = whole.substr(0, whole.size() - reversedAt - 1);
    }
    if (pattern == nullptr)
        return 0;
    std::string uncovered = covered.substr(0, covered.size() - pattern->text.size());
    uncovered = uncovered.substr(0, uncovered.find('@'));
    return answer(address, pattern->mailbox, pattern->redirection, &uncovered, mailboxName, mailboxDirectory,
                  redirection);
}

void Delivery_UpdateThread(void*)
{
    long long lastPause = Clock_MonotonicMs();
    for (;;) {
        char mailboxes[STORE_PATHSIZE];
        findMailboxes(mailboxes);
        IndexFile files[2];
        files[0].stem = kMailboxIndex;
        files[0].kind = "mailbox";
        files[1].stem = kUserIndex;
        files[1].kind = "user";
        for (IndexFile& f : files)
            openIndexFile(mailboxes, &f);
        bool ok = Delivery_RebuildIndex(files[0].io != nullptr ? &files[0].io : nullptr,
                                        files[1].io != nullptr ? &files[1].io : nullptr, &lastPause) >= 0;
        if (!ok)
            report();
        // The mailbox index first: when it can't be replaced, neither is
        // the user index.
        for (IndexFile& f : files)
            if (f.io != nullptr)
                ok = finishIndexFile(mailboxes, &f, ok);

        int interval = kDefaultPollInterval;
        if (Config_ReadInterval("ConfigurationPollInterval", kDefaultPollInterval, &interval) < 0) {
            report();
            interval = kFailedPollInterval;
        }
        pauseFor(interval);
        lastPause = Clock_MonotonicMs();
    }
}

namespace {

int rebuild(BufIo** mailboxIndex, BufIo** userIndex, long long* lastPause)
{
    std::lock_guard<std::mutex> one(rebuildLock);
    char mailboxes[STORE_PATHSIZE];
    findMailboxes(mailboxes);
    DeliveryScan scan{new DeliveryIndex,
                      current,
                      PreviousMailboxes(),
                      IndexWriter{mailboxIndex, false},
                      IndexWriter{userIndex, false},
                      lastPause};
    Delivery_ScanMailboxTree(&scan, nullptr, mailboxes);
    Delivery_LinkPatterns(scan.index);
    install(scan.index);
    if (scan.mailboxIndex.failed || scan.userIndex.failed) {
        ErrMsg_PostMessage("Can't write local delivery index files");
        return -1;
    }
    return 0;
}

} // namespace

int Delivery_RebuildIndex(BufIo** mailboxIndex, BufIo** userIndex, long long* lastPause)
{
    long long ownPause = Clock_MonotonicMs();
    return rebuild(mailboxIndex, userIndex, lastPause != nullptr ? lastPause : &ownPause);
}

void Delivery_Refresh()
{
    // The index files are left to the update thread's next rebuild: the
    // index in memory is what every look-up asks.
    rebuild(nullptr, nullptr, nullptr);
}

void Delivery_ScanMailboxTree(DeliveryScan* scan, const char* mailboxName, const char* directory)
{
    pauseWork(scan);
    std::vector<std::string> names;
    if (mailboxDirectories(directory, &names) < 0) {
        report();
        keepPreviousBelow(scan, mailboxName);
    }
    for (const std::string& name : names) {
        std::string sub = std::string(directory) + "/" + name;
        std::string subName = mailboxName != nullptr ? name + "@" + mailboxName : name;
        Delivery_ScanMailboxTree(scan, subName.c_str(), sub.c_str());
    }
    if (mailboxName == nullptr)
        return;
    std::vector<DeliveryEntry> entries;
    if (readEntries(directory, &entries) < 0) {
        report();
        entries = previousEntries(scan, upper(mailboxName));
    }
    addMailbox(scan, mailboxName, directory, std::move(entries));
}

int Delivery_AddUser(const char* user, const char* redirection, DeliveryMailbox* mailbox, DeliveryIndex* index)
{
    DeliveryUser** link = &index->users[Name_Hash16(user)];
    for (; *link != nullptr; link = &(*link)->next) {
        int c = strcasecmp((*link)->user.c_str(), user);
        if (c > 0)
            break;
        if (c < 0)
            continue;
        const DeliveryMailbox* chosen = (*link)->mailbox;
        if (strcasecmp(chosen->name.c_str(), mailbox->name.c_str()) != 0) {
            ErrMsg_PostMessage("Found user served by multiple mailboxes");
            ErrMsg_PostParameter("User", user);
            ErrMsg_PostParameter("Mailbox chosen", chosen->name.c_str());
            ErrMsg_PostParameter("Mailbox ignored", mailbox->name.c_str());
            report();
        }
        return 0;
    }
    *link = new DeliveryUser{*link, user, redirection, mailbox};
    return 1;
}

void Delivery_AddPattern(const char* suffix, const char* redirection, DeliveryMailbox* mailbox, DeliveryIndex* index)
{
    std::vector<DeliveryPattern>& p = index->patterns;
    if (p.size() == p.capacity())
        p.reserve(p.empty() ? kPatternRoom : 2 * p.capacity());
    std::string text = upper(suffix);
    std::reverse(text.begin(), text.end());
    p.push_back(DeliveryPattern{std::move(text), redirection, mailbox, -1});
}

void Delivery_LinkPatterns(DeliveryIndex* index)
{
    std::vector<DeliveryPattern>& p = index->patterns;
    std::stable_sort(p.begin(), p.end(),
                     [](const DeliveryPattern& a, const DeliveryPattern& b) { return a.text < b.text; });
    // In sorted order every pattern that is a prefix of p[i] lies before it
    // and is also a prefix of p[i - 1] (or equal to it), so it is on the
    // link chain of p[i - 1], longest first.
    for (size_t i = 0; i < p.size(); i++) {
        long e = static_cast<long>(i) - 1;
        while (e >= 0 &&
               !(p[e].text.size() < p[i].text.size() && p[i].text.compare(0, p[e].text.size(), p[e].text) == 0))
            e = p[e].link;
        p[i].link = e;
    }
}

int Delivery_LoadUserIndex()
{
    std::lock_guard<std::mutex> one(rebuildLock);
    char mailboxes[STORE_PATHSIZE];
    if (Name_WorkspaceDirectory("Mailboxes", mailboxes) < 0)
        return -1;
    IndexChannel channel{-1, std::string(mailboxes) + "/" + kUserIndex + ".idx", nullptr};
    channel.fd = open(channel.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (channel.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        return RtlErrFile("open", "Can't open user index file", channel.path.c_str());
    }
    BufIo* reader = nullptr;
    BufIo_Open(&channel, nullptr, channelRead, nullptr, nullptr, &reader);
    auto* index = new DeliveryIndex;
    DeliveryMailbox* last = nullptr;
    std::string line;
    int r;
    while ((r = readWholeLine(&reader, &line)) > 0)
        loadLine(line, &last, index);
    if (r < 0)
        report();
    BufIo_Close(&reader);
    if (close(channel.fd) != 0 && errno != EINTR) {
        RtlErrFile("close", "Can't close user index file", channel.path.c_str());
        report();
    }
    Delivery_LinkPatterns(index);
    install(index);
    return 1;
}

void Delivery_SetTestHooks(const DeliveryTestHooks* hooks)
{
    pauseFor.set(hooks != nullptr ? hooks->sleep : nullptr);
    report.set(hooks != nullptr ? hooks->report : nullptr);
}

void Delivery_Forget()
{
    std::lock_guard<std::mutex> one(rebuildLock);
    install(nullptr);
}
