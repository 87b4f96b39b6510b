/*
 * Keeps attribute text in buckets of sorted chains, one entry per path, under a single lock for
 * readers and writers. A write finds or makes the entry, rebuilds its whole text line by line and
 * replaces the old one; a read scans the text and copies the match out while still locked. Expired
 * entries are freed when a walk of their chain meets them, so even a read can change a chain.
 * VolAttr_Init must have succeeded first, otherwise reads and writes post an error and return -1.
 */
#include "VolAttr.h"

#include "Clock.h"
#include "Cv.h"
#include "ErrMsg.h"
#include "Name.h"
#include "Str.h"
#include "Vm.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

Cv* storeLock = nullptr;
std::atomic<bool> initialised{false};
std::mutex initLock;
VolAttrEntry* buckets[VOLATTR_BUCKETS];
std::atomic<time_t> testClock{0};

bool expired(const VolAttrEntry* entry, time_t now)
{
    // The second of expiry itself still counts as alive: an entry with expiry 100 is found at 100
    // and gone at 101.
    return entry->expiry == 0 || entry->expiry < now;
}

void freeEntry(VolAttrEntry* entry)
{
    Str_Free(&entry->key);
    Str_Free(&entry->text);
    Vm_Free(&entry);
}

bool hasLineBreak(const char* text)
{
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Calls visit(line, length) for each line of text, without its LF and
// without a CR at its end; stops when visit returns false.
template <typename Visit> void forEachLine(const char* text, Visit visit)
{
    while (*text != '\0') {
        const char* end = std::strchr(text, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text);
        size_t kept = length > 0 && text[length - 1] == '\r' ? length - 1 : length;
        if (!visit(text, kept))
            return;
        // Steps by the full length, CR included, and over the LF if there is one: for "A: 1" with
        // CR LF the visitor gets 4 characters and the text moves on by 6.
        text += length + (end != nullptr ? 1 : 0);
    }
}

// The length of the name part when the line begins with name and ": "
// (ignoring case), else 0.
size_t matchName(const char* line, size_t length, const char* name, size_t nameLength)
{
    if (length < nameLength + 2 || strncasecmp(line, name, nameLength) != 0)
        return 0;
    // The result is also the offset of the value: for name "Lease" the line "lease: 5" gives 7,
    // where the "5" stands. A match is never 0, so 0 can mean no match.
    return line[nameLength] == ':' && line[nameLength + 1] == ' ' ? nameLength + 2 : 0;
}

// The rebuilt text of a write (step 3 and 4 of the rule).
std::string rewrite(const char* text, const char* name, int n, const char* value)
{
    size_t nameLength = std::strlen(name);
    std::string out;
    int count = 0;
    bool targetSeen = false;
    forEachLine(text, [&](const char* line, size_t length) {
        if (matchName(line, length, name, nameLength) == 0) {
            out.append(line, length).push_back('\n');
            return true;
        }
        count++;
        if (n != 0 && count != n) {
            out.append(line, length).push_back('\n');
            return true;
        }
        // The new value takes the place of the first line replaced. With n 0 and lines "A: 1", "B:
        // 2", "A: 3", writing 9 gives "A: 9", "B: 2"; the later "A" line is dropped.
        if (!targetSeen && value != nullptr)
            out.append(name).append(": ").append(value).push_back('\n');
        targetSeen = true;
        return true;
    });
    // No such instance yet: the value goes to the end, whatever n was. With two instances, writing
    // n 5 makes the third.
    if (!targetSeen && value != nullptr)
        out.append(name).append(": ").append(value).push_back('\n');
    return out;
}

// Read with a name: the n-th value, or every value joined by blanks.
bool readValue(const char* text, const char* name, int n, std::string& out)
{
    size_t nameLength = std::strlen(name);
    int count = 0;
    bool found = false;
    forEachLine(text, [&](const char* line, size_t length) {
        size_t skip = matchName(line, length, name, nameLength);
        if (skip == 0)
            return true;
        count++;
        if (n == 0) {
            // Tests found and not the length of out, so that an empty first value still gets its
            // blank.
            if (found)
                out.push_back(' ');
            out.append(line + skip, length - skip);
            found = true;
            return true;
        }
        if (count != n)
            return true;
        out.assign(line + skip, length - skip);
        found = true;
        return false;
    });
    return found;
}

// Read without a name: the n-th name, counting each change of name from one
// line to the next once.
bool readName(const char* text, int n, std::string& out)
{
    std::string previous;
    int count = 0;
    bool found = false;
    forEachLine(text, [&](const char* line, size_t length) {
        const void* colon = std::memchr(line, ':', length);
        if (colon == nullptr)
            return true;
        std::string lineName(line, static_cast<const char*>(colon));
        // Only neighbouring lines are compared: names A, A, B, A count as 1 A, 2 B, 3 A. A line
        // without a colon is skipped and does not break a run. As the count starts from 1, n 0
        // finds nothing.
        if (count > 0 && strcasecmp(lineName.c_str(), previous.c_str()) == 0)
            return true;
        previous = lineName;
        if (++count == n) {
            out = lineName;
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

bool ready()
{
    if (initialised.load(std::memory_order_acquire))
        return true;
    ErrMsg_PostMessage("Volatile attributes not initialised");
    return false;
}

} // namespace

time_t VolAttr_Now()
{
    time_t fixed = testClock.load(std::memory_order_relaxed);
    if (fixed > 0)
        return fixed;
    return Clock_MonotonicSeconds();
}

time_t VolAttr_WallTime()
{
    time_t fixed = testClock.load(std::memory_order_relaxed);
    return fixed > 0 ? fixed : Clock_Wall();
}

void VolAttr_SetTestClock(time_t seconds)
{
    testClock.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
}

int VolAttr_Init()
{
    std::lock_guard<std::mutex> guard(initLock);
    // Relaxed is enough under initLock; the release store below pairs with the acquire in ready(),
    // so a thread that sees the flag set also sees the lock and the buckets made. If Cv_Create
    // fails the flag stays false, and a later call tries again.
    if (initialised.load(std::memory_order_relaxed))
        return 0;
    if (Cv_Create(&storeLock) < 0)
        return -1;
    for (VolAttrEntry*& bucket : buckets)
        bucket = nullptr;
    initialised.store(true, std::memory_order_release);
    return 0;
}

void VolAttr_Forget()
{
    if (!initialised.load(std::memory_order_acquire))
        return;
    CvGuard guard(&storeLock);
    for (VolAttrEntry*& bucket : buckets)
        while (VolAttrEntry* entry = bucket) {
            // The head moves on before the entry is freed, as next is read from it.
            bucket = entry->next;
            freeEntry(entry);
        }
}

VolAttrEntry* VolAttr_FindEntry(const char* path, int create)
{
    time_t now = VolAttr_Now();
    // link is the address of the pointer that leads to the current entry, so the head and the
    // middle of a chain are unlinked and inserted into alike.
    VolAttrEntry** link = &buckets[Name_Hash16(path)];
    while (VolAttrEntry* entry = *link) {
        if (expired(entry, now)) {
            *link = entry->next;
            freeEntry(entry);
            continue;
        }
        int order = strcasecmp(entry->key, path);
        if (order == 0)
            return entry;
        // The chain is sorted, so a greater key proves the path absent, and link is then the place
        // to insert. Expired entries beyond it wait for a walk that gets that far.
        if (order > 0)
            break;
        link = &entry->next;
    }
    if (!create)
        return nullptr;
    auto* entry = static_cast<VolAttrEntry*>(Vm_Alloc(sizeof(VolAttrEntry)));
    entry->key = Str_Alloc(path);
    entry->text = Str_Alloc("");
    // Alive for the current second only, until VolAttr_Write extends it; if that write is refused
    // as too long, the empty entry soon lapses.
    entry->expiry = now;
    entry->next = *link;
    *link = entry;
    return entry;
}

int VolAttr_Write(const char* path, const char* name, int n, int lifetime, const char* value)
{
    if (name == nullptr || hasLineBreak(name) || hasLineBreak(value)) {
        ErrMsg_PostMessage("Invalid volatile attribute");
        ErrMsg_PostParameter("Attribute name", name);
        return -1;
    }
    if (!ready())
        return -1;
    bool tooLong = false;
    {
        CvGuard guard(&storeLock);
        if (!guard.locked())
            return -1;
        VolAttrEntry* entry = VolAttr_FindEntry(path, 1);
        std::string text = rewrite(entry->text, name, n, value);
        // Checked before the entry is touched, so a refused write leaves the old text and expiry
        // as they were. The limit leaves room for the closing null in a reader's buffer.
        if (text.size() > VOLATTR_TEXTMAX) {
            tooLong = true;
        } else {
            time_t expiry = VolAttr_Now() + lifetime;
            // A write can only prolong the entry: with expiry 160, a write at 100 for 30 seconds
            // leaves 160. The expiry is shared by all the names of the path.
            if (expiry > entry->expiry)
                entry->expiry = expiry;
            Str_Free(&entry->text);
            entry->text = Str_Alloc(text.c_str());
            // Nothing is left to keep; 0 makes the entry expired at once, and the next walk that
            // meets it frees it.
            if (text.empty())
                entry->expiry = 0;
        }
    }
    if (tooLong) {
        ErrMsg_PostMessage("Volatile attributes too long");
        ErrMsg_PostParameter("Directory name", path);
        ErrMsg_PostParameter("Attribute name", name);
        return -1;
    }
    return 0;
}

int VolAttr_Read(const char* path, const char* name, int n, char* output)
{
    if (output != nullptr)
        output[0] = '\0';
    if (!ready())
        return -1;
    CvGuard guard(&storeLock);
    if (!guard.locked())
        return -1;
    const VolAttrEntry* entry = VolAttr_FindEntry(path, 0);
    if (entry == nullptr)
        return 0;
    std::string found;
    bool any = name != nullptr ? readValue(entry->text, name, n, found) : readName(entry->text, n, found);
    if (any && output != nullptr)
        Str_Copy(output, VOLATTR_BUFSIZE, found.c_str());
    return any ? 1 : 0;
}
