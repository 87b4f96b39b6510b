/*
 * Keeps a tree of keys and typed values in one text file and offers calls to create, read, list
 * and delete them. Nothing is cached: a call loads the whole file into a Hive, works on that copy
 * and, if something changed, writes the whole file back. Changes take HiveLock first, then load,
 * then save, so that two writers cannot both start from the same old contents. Readers take no
 * lock, because save swaps in a finished file by rename and a reader opens either the old one or
 * the new one.
 */
#include "Registry.h"

#include "PlatRoot.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { MAX_LEVELS = 18 };

// Null means the real flock. Atomic because it may be set while other threads are taking the lock.
std::atomic<int (*)(int, int)> lockHook{nullptr};

struct Value {
    std::string name;
    bool isDword;
    std::string text; // the string, or the number in decimal
};

// The tree is kept flat: a sub-key is a separate entry whose path starts with its parent's path,
// so nesting exists only in the path text.
struct Key {
    std::string path; // levels joined by "\"
    std::vector<Value> values;
};

struct Hive {
    std::vector<Key> keys;
};

// Null counts as bad, so callers can pass an unchecked pointer. CR and LF are refused because the
// file holds one item per line.
bool hasBadChars(const char* s)
{
    return s == nullptr || std::strpbrk(s, "\r\n") != nullptr;
}

// Splits a key path at "\" (empty levels dropped).
std::vector<std::string> levels(const char* path)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = path; *p; p++) {
        // Both separators are accepted, and empty levels vanish: "A\\B/C\" gives A, B, C, the same
        // as "A\B/C".
        if (*p == '\\' || *p == '/') {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// Joins only the first count levels, which lets makeKey look up each ancestor of a path in turn.
std::string join(const std::vector<std::string>& parts, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; i++) {
        if (i)
            s += '\\';
        s += parts[i];
    }
    return s;
}

std::string registryFile()
{
    return PlatRoot_File("registry");
}

// Reads the hive; a missing file is an empty hive.
int load(Hive* hive)
{
    hive->keys.clear();
    struct stat st;
    // Only ENOENT counts as an empty hive. Any other error must fail, or the next save would
    // replace existing keys with an almost empty file.
    if (stat(registryFile().c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    std::ifstream in(registryFile(), std::ios::binary);
    if (!in)
        return -1;
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Value lines begin with "dword " or "sz ", so a value text such as "[x]" is not mistaken
        // for a key header.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            hive->keys.push_back(Key{line.substr(1, line.size() - 2), {}});
            // push_back may move the keys, so this pointer is taken afresh after each one and used
            // only until the next.
            current = &hive->keys.back();
            continue;
        }
        if (current == nullptr)
            continue;
        bool isDword = line.rfind("dword ", 0) == 0;
        bool isString = line.rfind("sz ", 0) == 0;
        if (!isDword && !isString)
            continue;
        std::string rest = line.substr(isDword ? 6 : 3);
        // Split at the first "=", so "sz Opt=a=b" gives the name "Opt" and the text "a=b". This is
        // why setValue refuses "=" in names but allows it in texts.
        size_t eq = rest.find('=');
        if (eq == std::string::npos)
            continue;
        current->values.push_back(Value{rest.substr(0, eq), isDword, rest.substr(eq + 1)});
    }
    return 0;
}

// Must be called with HiveLock held: the temporary name is fixed, so two writers at once would
// write into the same file. On failure before the rename the old registry file is untouched.
int save(const Hive& hive)
{
    if (PlatRoot_Create() != 0)
        return -1;
    std::ostringstream out;
    for (const Key& k : hive.keys) {
        out << '[' << k.path << "]\n";
        for (const Value& v : k.values)
            out << (v.isDword ? "dword " : "sz ") << v.name << '=' << v.text << '\n';
    }
    std::string data = out.str();
    std::string tmp = registryFile() + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop goes on from the bytes already done.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // close and unlink can change errno, so the cause of the failure is kept and put back
            // for the caller.
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that the registry name does not come to point at
    // contents that have not reached the disk.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    if (rename(tmp.c_str(), registryFile().c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// The lock that serialises changes between processes (and threads, since
// each holder opens its own descriptor).
class HiveLock {
public:
    HiveLock()
    {
        if (PlatRoot_Create() != 0)
            return;
        // A separate lock file is needed because save replaces the registry file: a lock on the
        // replaced file would not exclude someone opening the new one. O_CLOEXEC keeps a started
        // program from inheriting the descriptor and with it the lock.
        fd_ = open(PlatRoot_File("registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        auto take = lockHook.load(std::memory_order_acquire);
        if (take == nullptr)
            take = flock;
        int r;
        // A signal can interrupt the wait for the lock; that is no failure, so the call is
        // repeated.
        while ((r = take(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            // Without the lock another process may be rewriting the file:
            // the change is refused rather than made unguarded.
            int e = errno;
            close(fd_);
            fd_ = -1;
            errno = e;
        }
    }
    ~HiveLock()
    {
        // Closing the descriptor releases the lock. As each HiveLock opens its own, a thread that
        // made a second one while holding the first would wait for itself.
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A change reads the hive only once it holds the lock.
bool lockAndLoad(const HiveLock& lock, Hive* hive)
{
    return lock.ok() && load(hive) == 0;
}

// Compares the whole joined path ignoring case. The pointer goes stale as soon as a key is added
// to or removed from the hive.
Key* findKey(Hive& hive, const std::vector<std::string>& parts, size_t count)
{
    std::string path = join(parts, count);
    for (Key& k : hive.keys)
        if (strcasecmp(k.path.c_str(), path.c_str()) == 0)
            return &k;
    return nullptr;
}

// Makes every level of the path; returns the last key, or null when there
// are too many levels.
Key* makeKey(Hive& hive, const std::vector<std::string>& parts, std::string* failedLevel)
{
    if (parts.empty() || parts.size() > MAX_LEVELS) {
        // With 19 levels the reported one is parts[18], the first beyond the limit. An empty path
        // has no level to report, so the text is empty.
        if (failedLevel != nullptr)
            *failedLevel = parts.size() > MAX_LEVELS ? parts[MAX_LEVELS] : "";
        errno = EINVAL;
        return nullptr;
    }
    Key* key = nullptr;
    std::string spelled;
    // Works from the top level down, so that a sub-key is not added before its parents.
    for (size_t i = 1; i <= parts.size(); i++) {
        key = findKey(hive, parts, i);
        if (key == nullptr) {
            // New levels are added under the parent's stored spelling: with "Software" present,
            // asking for "SOFTWARE\Acme" adds "Software\Acme", not a second spelling of the
            // parent.
            std::string path = (spelled.empty() ? "" : spelled + "\\") + parts[i - 1];
            hive.keys.push_back(Key{path, {}});
            key = &hive.keys.back();
        }
        spelled = key->path;
    }
    // Re-find: push_back may have moved earlier keys, but the last one is valid.
    return findKey(hive, parts, parts.size());
}

Value* findValue(Key& key, const char* name)
{
    for (Value& v : key.values)
        if (strcasecmp(v.name.c_str(), name) == 0)
            return &v;
    return nullptr;
}

// The key of a whole path, or null.
Key* keyOf(Hive& hive, const char* keyPath)
{
    std::vector<std::string> parts = levels(keyPath);
    return parts.empty() ? nullptr : findKey(hive, parts, parts.size());
}

// Shared by both typed getters. A missing key, a missing value and a value of the other type all
// give 0, and *text is written only when the result is 1.
int getValue(const char* keyPath, const char* name, bool wantDword, std::string* text)
{
    if (keyPath == nullptr || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    Hive hive;
    if (load(&hive) != 0)
        return -1;
    Key* key = keyOf(hive, keyPath);
    if (key == nullptr)
        return 0;
    Value* v = findValue(*key, name);
    if (v == nullptr || v->isDword != wantDword)
        return 0;
    *text = v->text;
    return 1;
}

int setValue(const char* keyPath, const char* name, bool isDword, const std::string& text)
{
    // The order matters: hasBadChars rejects a null name before strchr reads it. "]" is refused in
    // paths because it closes the key header in the file. strpbrk stops at the first NUL, so find
    // checks for an embedded one.
    if (keyPath == nullptr || hasBadChars(keyPath) || hasBadChars(name) || std::strchr(name, '=') != nullptr ||
        std::strchr(keyPath, ']') != nullptr || std::strpbrk(text.c_str(), "\r\n") != nullptr ||
        text.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    HiveLock lock;
    Hive hive;
    if (!lockAndLoad(lock, &hive))
        return -1;
    Key* key = makeKey(hive, levels(keyPath), nullptr);
    if (key == nullptr)
        return -1;
    Value* v = findValue(*key, name);
    if (v == nullptr)
        key->values.push_back(Value{name, isDword, text});
    else {
        // An existing value keeps its first spelling but takes the new type, so setting a string
        // over a number turns it into a string.
        v->isDword = isDword;
        v->text = text;
    }
    return save(hive);
}

} // namespace

int Reg_CreateKey(const char* keyPath, std::string* failedLevel)
{
    if (keyPath == nullptr || hasBadChars(keyPath) || std::strchr(keyPath, ']') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts = levels(keyPath);
    HiveLock lock;
    Hive hive;
    if (!lockAndLoad(lock, &hive)) {
        // No level was tried yet, so the first one is reported.
        if (failedLevel != nullptr && !parts.empty())
            *failedLevel = parts[0];
        return -1;
    }
    // An existing key returns here without rewriting the file.
    if (findKey(hive, parts, parts.size()) != nullptr && !parts.empty())
        return 0;
    if (makeKey(hive, parts, failedLevel) == nullptr)
        return -1;
    // makeKey changed only the copy in memory, so when save fails none of the new levels exist on
    // disk.
    if (save(hive) != 0) {
        if (failedLevel != nullptr)
            *failedLevel = parts.back();
        return -1;
    }
    return 0;
}

int Reg_KeyExists(const char* keyPath)
{
    Hive hive;
    if (keyPath == nullptr || load(&hive) != 0)
        return -1;
    return keyOf(hive, keyPath) != nullptr ? 1 : 0;
}

namespace {

// The separator check keeps siblings apart: for the parent "Software" (8 characters),
// "Software\Acme" has "\" at index 8 and is below it, while "SoftwareX" is not.
bool isBelow(const std::string& keyPath, const std::string& parent)
{
    return keyPath.size() > parent.size() && keyPath[parent.size()] == '\\' &&
           strncasecmp(keyPath.c_str(), parent.c_str(), parent.size()) == 0;
}

// Removes the key with its values; its sub-keys go with it, or, with
// leafOnly, make it fail with ENOTEMPTY.
int deleteKey(const char* keyPath, bool leafOnly)
{
    if (keyPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts = levels(keyPath);
    if (leafOnly && parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    HiveLock lock;
    Hive hive;
    if (!lockAndLoad(lock, &hive))
        return -1;
    std::string path = join(parts, parts.size());
    // Checked under the same lock as the removal, so no sub-key can be added between the two.
    if (leafOnly)
        for (const Key& k : hive.keys)
            if (isBelow(k.path, path)) {
                errno = ENOTEMPTY;
                return -1;
            }
    size_t before = hive.keys.size();
    std::erase_if(hive.keys,
                  [&](const Key& k) { return strcasecmp(k.path.c_str(), path.c_str()) == 0 || isBelow(k.path, path); });
    // An unchanged count means the key was absent, which is success and needs no write.
    return hive.keys.size() == before ? 0 : save(hive);
}

} // namespace

int Reg_DeleteKey(const char* keyPath)
{
    return deleteKey(keyPath, false);
}

int Reg_DeleteLeafKey(const char* keyPath)
{
    return deleteKey(keyPath, true);
}

int Reg_SubKeys(const char* keyPath, std::vector<std::string>* names)
{
    names->clear();
    Hive hive;
    if (keyPath == nullptr || load(&hive) != 0)
        return -1;
    std::string path = join(levels(keyPath), levels(keyPath).size());
    for (const Key& k : hive.keys) {
        // Needs at least one character after the separator, then the same prefix ignoring case.
        if (k.path.size() <= path.size() + 1 || k.path[path.size()] != '\\' ||
            strncasecmp(k.path.c_str(), path.c_str(), path.size()) != 0)
            continue;
        std::string rest = k.path.substr(path.size() + 1);
        // A further "\" means a deeper level: under "Software", "Software\Acme" gives "Acme" and
        // "Software\Acme\Run" is skipped. An absent key gives an empty list and 0.
        if (rest.find('\\') == std::string::npos)
            names->push_back(rest);
    }
    return 0;
}

int Reg_ValueNames(const char* keyPath, std::vector<std::string>* names)
{
    names->clear();
    Hive hive;
    if (keyPath == nullptr || load(&hive) != 0)
        return -1;
    if (Key* key = keyOf(hive, keyPath))
        for (const Value& v : key->values)
            names->push_back(v.name);
    return 0;
}

int Reg_GetString(const char* keyPath, const char* name, std::string* value)
{
    return getValue(keyPath, name, false, value);
}

int Reg_GetDword(const char* keyPath, const char* name, uint32_t* value)
{
    std::string text;
    int r = getValue(keyPath, name, true, &text);
    // The caller's variable is left alone unless a number was found.
    if (r == 1)
        *value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return r;
}

int Reg_SetString(const char* keyPath, const char* name, const char* value)
{
    // A null value is stored as an empty string.
    return setValue(keyPath, name, false, value != nullptr ? value : "");
}

int Reg_SetDword(const char* keyPath, const char* name, uint32_t value)
{
    // Stored in decimal, the form that Reg_GetDword reads back with base 10.
    return setValue(keyPath, name, true, std::to_string(value));
}

int Reg_DeleteValue(const char* keyPath, const char* name)
{
    if (keyPath == nullptr || name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    HiveLock lock;
    Hive hive;
    if (!lockAndLoad(lock, &hive))
        return -1;
    Key* key = keyOf(hive, keyPath);
    if (key == nullptr)
        return 0;
    size_t before = key->values.size();
    std::erase_if(key->values, [&](const Value& v) { return strcasecmp(v.name.c_str(), name) == 0; });
    return key->values.size() == before ? 0 : save(hive);
}

void Reg_SetLockHook(int (*lock)(int fd, int operation))
{
    // The release store pairs with the acquire load in HiveLock, so whatever the caller set up
    // before installing the hook is visible to the thread that runs it.
    lockHook.store(lock, std::memory_order_release);
}
