#include "Pop3Mailbox.h"

#include "Pop3Internal.h"
#include "TestHook.h"
#include "qlmutil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const lockFileName = "_Lock.tmp";
enum { LOCK_ATTEMPTS = 100 };

// Names that differ only in case (distinct files here) keep a fixed order
// among themselves.
bool nameLess(const char* a, const char* b)
{
    int c = strcasecmp(a, b);
    return c != 0 ? c < 0 : std::strcmp(a, b) < 0;
}

// ---------------------------------------------------------------------------
// Arrival order.  A store name is eight letters of the store's alphabet, five
// bits each: the low 27 bits of its creation second, then a 13-bit counter,
// and ".821".  Another name takes the same key from its file's modification
// time.  Keys count from a base a day ahead of the login, so that the order
// holds across the wrap of the second's bits for messages younger than the
// wrap (four years).

enum { NAME_LETTERS = 8, SECOND_BITS = STORE_NAME_TIMEBITS, COUNTER_BITS = STORE_NAME_COUNTERBITS };
const unsigned long long keyMask = (1ULL << (SECOND_BITS + COUNTER_BITS)) - 1;
const time_t baseAhead = 86400;

unsigned long long timeKey(const timespec& t)
{
    auto seconds = static_cast<unsigned long long>(t.tv_sec) & ((1ULL << SECOND_BITS) - 1);
    auto fraction = static_cast<unsigned long long>(t.tv_nsec) >> (30 - COUNTER_BITS);
    return (seconds << COUNTER_BITS | fraction) & keyMask;
}

time_t systemSeconds()
{
    // The coarse clock is the one the file system stamps changes with.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

TestHook<Pop3ClockFn> clockHook{systemSeconds};

} // namespace

namespace pop3 {

void postFile(const char* text, const std::string& path)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", path.c_str());
}

// 1 with the key of a store name, 0 for another name.
bool storeNameKey(const char* name, unsigned long long* key)
{
    if (std::strlen(name) != NAME_LETTERS + 4 || strcasecmp(name + NAME_LETTERS, ".821") != 0)
        return false;
    return Store_ReadName(name, key) == 1;
}

unsigned long long arrivalOf(const Pop3Hold* hold, unsigned long long key)
{
    return (key - hold->arrivalBase) & keyMask;
}

bool arrivalLess(unsigned long long a, const char* nameA, unsigned long long b, const char* nameB)
{
    return a != b ? a < b : nameLess(nameA, nameB);
}

// False when the file is gone (or unusable: it would not be measured).
bool fileFacts(const Pop3Hold* hold, const char* name, FileFacts* facts)
{
    facts->name = name;
    struct stat st;
    if (stat(Store_JoinPath(hold->directory, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    unsigned long long key = 0;
    if (!storeNameKey(name, &key))
        key = timeKey(st.st_mtim);
    facts->arrival = arrivalOf(hold, key);
    facts->changed = hold->indexSince < 0 || st.st_ctim.tv_sec >= hold->indexSince;
    return true;
}

Pop3Message* newEntry(const char* fileName, const char* receivedId, int size, int flags, unsigned long long arrival)
{
    auto* m = static_cast<Pop3Message*>(Vm_Alloc(sizeof(Pop3Message)));
    m->fileName = Str_Alloc(fileName);
    m->receivedId = Str_Alloc(receivedId);
    m->arrival = arrival;
    m->size = size;
    m->flags = flags;
    return m;
}

void freeEntry(Pop3Message** entry)
{
    Str_Free(&(*entry)->fileName);
    Str_Free(&(*entry)->receivedId);
    Vm_Free(entry);
}

} // namespace pop3

using namespace pop3;

namespace {

// Takes *link off the list and frees it.
void removeEntry(Pop3Hold* hold, Pop3Message** link)
{
    Pop3Message* gone = *link;
    *link = gone->next;
    freeEntry(&gone);
    hold->removals++;
}

void publishHidden(Pop3Hold* hold)
{
    for (Pop3Message* m = hold->messages; m != nullptr; m = m->next)
        m->flags &= ~POP3_HIDDEN;
}

void freeHold(Pop3Hold** holdAddress)
{
    Pop3Hold* hold = *holdAddress;
    while (hold->messages != nullptr)
        removeEntry(hold, &hold->messages);
    if (hold->cv != nullptr && Cv_Delete(&hold->cv) < 0)
        Log_PostError();
    Str_Free(&hold->mailboxName);
    Str_Free(&hold->directory);
    Vm_Free(holdAddress);
}

// ---------------------------------------------------------------------------
// The lock file.

// Opens and locks "_Lock.tmp".  A releaser removes the name while it still
// holds the lock, so a lock taken on a file that has lost its name (or whose
// name now leads to a newer file) holds nothing: try again.
int takeLockFile(const std::string& path, int* fdOut)
{
    *fdOut = -1;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; attempt++) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return SysErrFile("open", "Can't create mailbox lock file", path.c_str());
        int r = FLock_Lock(path.c_str(), fd, 0);
        if (r != 1) {
            if (close(fd) != 0)
                return SysErrFile("close", "Can't close mailbox lock file", path.c_str());
            return r;
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0) {
            SysErrFile("fstat", "Can't create mailbox lock file", path.c_str());
            close(fd);
            return -1;
        }
        bool current = held.st_nlink > 0 && stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                       named.st_ino == held.st_ino;
        if (current) {
            if (ftruncate(fd, 0) != 0) {
                SysErrFile("ftruncate", "Can't create mailbox lock file", path.c_str());
                close(fd);
                return -1;
            }
            *fdOut = fd;
            return 1;
        }
        close(fd); // our lock goes with it
    }
    postFile("Can't create mailbox lock file", path);
    ErrMsg_PostParameter("Problem", "Lock file replaced at every attempt");
    return -1;
}

// Removes the name while the lock is held, then unlocks and closes.
int releaseLockFile(Pop3Hold* hold)
{
    if (hold->lockFd < 0)
        return 0;
    int result = 0;
    std::string path = Store_JoinPath(hold->directory, lockFileName);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        result = SysErrFile("remove", "Can't delete mailbox lock file", path.c_str());
    if (FLock_Unlock(path.c_str(), hold->lockFd) < 0)
        result = -1;
    if (close(hold->lockFd) != 0)
        result = SysErrFile("close", "Can't close mailbox lock file", path.c_str());
    hold->lockFd = -1;
    return result;
}

// The link where an entry of this arrival and name is, or would go.
Pop3Message** findPlace(Pop3Hold* hold, Pop3Message** from, const FileFacts& f)
{
    Pop3Message** link = from;
    while (*link != nullptr && arrivalLess((*link)->arrival, (*link)->fileName, f.arrival, f.name.c_str()))
        link = &(*link)->next;
    return link;
}

bool isEntry(const Pop3Message* m, const FileFacts& f)
{
    return m != nullptr && m->arrival == f.arrival && std::strcmp(m->fileName, f.name.c_str()) == 0;
}

// Merges one batch of files (in list order) into the list: a listed file
// that has not changed since the index was true is confirmed; a new file, or
// a listed one that may have changed, is measured.
int mergeBatch(Pop3Hold* hold, const std::vector<FileFacts>& batch)
{
    if (Cv_Lock(&hold->cv) < 0)
        return -1;
    Pop3Message** link = &hold->messages;
    unsigned removals = hold->removals;
    for (const FileFacts& f : batch) {
        if (hold->removals != removals) { // our place may be gone: start again
            link = &hold->messages;
            removals = hold->removals;
        }
        link = findPlace(hold, link, f);
        bool listed = isEntry(*link, f);
        if (listed && !f.changed) {
            (*link)->flags &= ~POP3_UNCONFIRMED;
            continue;
        }
        char receivedId[POP3_IDSIZE] = "";
        if (Cv_Unlock(&hold->cv) < 0)
            return -1;
        int size = Pop3_MeasureMessage(hold->directory, f.name.c_str(), receivedId);
        if (Cv_Lock(&hold->cv) < 0)
            return -1;
        if (hold->removals != removals) {
            link = &hold->messages;
            removals = hold->removals;
        }
        link = findPlace(hold, link, f);
        if (isEntry(*link, f)) {
            if (!listed)
                continue;
            Pop3Message* m = *link;
            if (size > 0) {
                m->size = size;
                Str_Free(&m->receivedId);
                m->receivedId = Str_Alloc(receivedId);
                m->flags &= ~POP3_UNCONFIRMED;
            } else if (!hold->scanComplete) {
                removeEntry(hold, link); // not listed with what it held before
                removals = hold->removals;
            }
            continue; // after a wait that ran out it stays, unconfirmed
        }
        if (size == 0 || listed)
            continue; // unusable, or taken off the list meanwhile
        Pop3Message* m = newEntry(f.name.c_str(), receivedId, size, POP3_HIDDEN, f.arrival);
        m->next = *link;
        *link = m;
        link = &m->next;
    }
    return Cv_Unlock(&hold->cv);
}

} // namespace

// ---------------------------------------------------------------------------

void Pop3_SetClock(Pop3ClockFn now)
{
    clockHook.set(now);
}

int Pop3_LockMailbox(const char* mailboxName, const char* directory, Pop3Hold** holdOut)
{
    *holdOut = nullptr;
    auto* hold = static_cast<Pop3Hold*>(Vm_Alloc(sizeof(Pop3Hold)));
    hold->mailboxName = Str_Alloc(mailboxName);
    hold->directory = Str_Alloc(directory);
    hold->references = 1;
    hold->lockFd = -1;
    hold->indexSince = -1;
    // What this hold finds is true from its start; a second earlier covers
    // file systems that stamp whole (or even) seconds.
    time_t now = clockHook();
    hold->since = now - 1;
    hold->arrivalBase = timeKey(timespec{now + baseAhead, 0});
    if (Cv_Create(&hold->cv) < 0) {
        freeHold(&hold);
        return -1;
    }
    int r = takeLockFile(Store_JoinPath(directory, lockFileName), &hold->lockFd);
    if (r <= 0) {
        freeHold(&hold);
        return r;
    }
    if (loadIndex(hold) < 0) {
        releaseLockFile(hold); // any failure of its own is posted too
        freeHold(&hold);
        return -1;
    }
    hold->scanComplete = 0;
    hold->references = 2;
    if (Thread_Detach(Pop3_ScannerThread, hold) < 0) {
        ErrMsg_PostMessage("Can't create mailbox scan thread");
        ErrMsg_PostParameter("Mailbox", mailboxName);
        hold->references = 1;
        Pop3_UnlockMailbox(&hold);
        return -1;
    }
    *holdOut = hold;
    return 1;
}

int Pop3_UnlockMailbox(Pop3Hold** holdAddress)
{
    Pop3Hold* hold = *holdAddress;
    *holdAddress = nullptr;
    if (hold == nullptr)
        return 0;
    if (Cv_Lock(&hold->cv) < 0)
        return -1;
    int left = --hold->references;
    int result = left > 0 ? Cv_Signal(&hold->cv) : 0; // wakes waitForScanner
    if (Cv_Unlock(&hold->cv) < 0)
        return -1;
    if (left > 0)
        return result;
    result = writeIndex(hold);
    if (releaseLockFile(hold) < 0)
        result = -1;
    freeHold(&hold);
    return result;
}

int Pop3_WaitForScan(Pop3Hold* hold)
{
    if (Cv_Lock(&hold->cv) < 0)
        return -1;
    double deadline = Clock_Monotonic() + static_cast<double>(POP3_WAITSECONDS);
    while (!hold->scanComplete) {
        double left = deadline - Clock_Monotonic();
        if (left <= 0) {
            // Entries the scanner finds later stay hidden for this connection.
            publishHidden(hold);
            hold->scanComplete = 1;
            break;
        }
        if (Cv_Wait(&hold->cv, static_cast<int>(left) + 1) < 0) {
            Cv_Unlock(&hold->cv);
            return -1;
        }
    }
    return 0;
}

void Pop3_ScannerThread(void* argument)
{
    auto* hold = static_cast<Pop3Hold*>(argument);
    ErrMsg_PostContext("Module", "POP3 message scanner");
    ErrMsg_PostContext("Mailbox", hold->mailboxName);
    if (Pop3_ScanMailbox(hold) < 0)
        Log_PostError();
    if (Pop3_UnlockMailbox(&hold) < 0)
        Log_PostError();
}

int Pop3_ScanMailbox(Pop3Hold* hold)
{
    int result = 0;
    bool listed = false; // the whole directory was listed
    ScanCursor* cursor = nullptr;
    std::vector<FileFacts> batch;
    char name[STORE_NAMESIZE];
    for (bool more = true; more;) {
        batch.clear();
        while (batch.size() < POP3_SCANBATCH) {
            int r = Spool_List(hold->directory, name, &cursor);
            if (r <= 0) {
                listed = r == 0;
                result = r < 0 ? -1 : 0;
                more = false;
                break;
            }
            FileFacts facts;
            if (fileFacts(hold, name, &facts)) // else gone since it was listed
                batch.push_back(std::move(facts));
        }
        std::sort(batch.begin(), batch.end(), [](const FileFacts& a, const FileFacts& b) {
            return arrivalLess(a.arrival, a.name.c_str(), b.arrival, b.name.c_str());
        });
        if (mergeBatch(hold, batch) < 0) {
            Spool_End(&cursor);
            result = -1;
            listed = false;
            break;
        }
    }
    if (Cv_Lock(&hold->cv) < 0)
        return -1;
    if (!hold->scanComplete) {
        // Entries the listing did not confirm have lost their files; after a
        // failed listing they stay, as after a wait that ran out.
        if (listed) {
            for (Pop3Message** link = &hold->messages; *link != nullptr;) {
                if ((*link)->flags & POP3_UNCONFIRMED)
                    removeEntry(hold, link);
                else
                    link = &(*link)->next;
            }
        }
        publishHidden(hold);
        hold->scanComplete = 1;
    }
    if (Cv_Signal(&hold->cv) < 0)
        result = -1;
    if (Cv_Unlock(&hold->cv) < 0)
        result = -1;
    return result;
}

int Pop3_DeleteMarked(const char* peerHostName, const char* peerAddress, const char* userName, const char* mailbox,
                      const char* connectionId, Pop3Hold* hold)
{
    if (Cv_Lock(&hold->cv) < 0)
        return -1;
    int result = 0;
    for (Pop3Message** link = &hold->messages; *link != nullptr;) {
        Pop3Message* m = *link;
        if (!(m->flags & POP3_DELETED)) {
            link = &m->next;
            continue;
        }
        BufIo* file = nullptr;
        int opened = Store_OpenFile(hold->directory, m->fileName, &file);
        if (opened < 0) {
            Log_PostError();
            result = -1;
        } else if (opened == 1) {
            if (Store_DeleteFile(&file) < 0) {
                result = -1;
            } else {
                writeRecord("Pop3Operations", {{"Event", "POP3 message deleted"},
                                               {"Hostname", peerHostName},
                                               {"Host address", peerAddress},
                                               {"User name", userName},
                                               {"Mailbox", mailbox},
                                               {"Connection-ID", connectionId},
                                               {"Received-ID", m->receivedId, true}});
            }
        }
        removeEntry(hold, link);
    }
    if (Cv_Unlock(&hold->cv) < 0)
        result = -1;
    return result;
}
