// The mailbox's message index "_Messages.idx": one line "size: file name:
// Received-ID" an entry, then a check line with the second its entries
// hold before and a checksum of the lines before it.  An index whose check
// line is missing, wrong or dated ahead of the clock lists nothing, so that
// every file is measured; so does a line that the index does not write, or
// one of two that name one file, for the file it names.
#include "Pop3Internal.h"
#include "Pop3Mailbox.h"
#include "qlmutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace pop3;

namespace {

const char* const indexFileName = "_Messages.idx";
const char* const indexTemporaryName = "_Messages.tmp";
// The index's last line: the second its entries hold before and the
// checksum of the text before it.  Its size 0 makes a reader that does not
// know it skip it.
const char* const indexCheckPrefix = "0: _Check: ";

// File names that the index may name: message files of this directory,
// as its listing gives them.
bool isMessageFileName(const std::string& name)
{
    return name.size() > 4 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.compare(name.size() - 4, 4, ".821") == 0;
}

// A size as the index writes it: digits (blanks around them skipped) of 1
// to INT_MAX; 0 for anything else.
int readSize(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (start == std::string::npos || end - start >= 10 || text.find_first_not_of("0123456789", start) <= end)
        return 0;
    long long size = std::stoll(text.substr(start, end + 1 - start));
    return size <= INT_MAX ? static_cast<int>(size) : 0;
}

// A Received-ID as a measure gives it: shorter than its buffer, without a
// blank or the ";" that ends it.
bool isReceivedId(const std::string& id)
{
    return id.size() < POP3_IDSIZE && id.find_first_of(" \t;") == std::string::npos;
}

// Parses one index line into an entry, or null when the line is not one
// that the index writes: the file it would speak for is measured again.
// A message without a Received-ID is listed with an empty one: the index's
// check line vouches for the line, so such a file is not read at every
// login.
Pop3Message* parseIndexLine(const std::string& line)
{
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || line.find('\0') != std::string::npos)
        return nullptr;
    int size = readSize(line.substr(0, first));
    std::string name = line.substr(first + 1, second - first - 1);
    name.erase(0, name.find_first_not_of(" \t"));
    std::string id = line.substr(second + 1);
    id.erase(0, id.find_first_not_of(" \t"));
    if (size < 1 || !isMessageFileName(name) || !isReceivedId(id))
        return nullptr;
    return newEntry(name.c_str(), id.c_str(), size, POP3_UNCONFIRMED, 0);
}

// FNV-1a over the index's entry lines and the check line's second.
std::string indexChecksum(const char* text, size_t length, const std::string& since)
{
    unsigned long long h = 14695981039346656037ULL;
    auto add = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; i++)
            h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    };
    add(text, length);
    add(since.data(), since.size());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", h);
    return hex;
}

// The index's check line: the index is trusted (its second returned) only
// when the line ends it and its checksum matches the text before it; -1
// otherwise.
time_t checkIndex(const std::string& data)
{
    size_t end = data.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return -1;
    size_t start = data.find_last_of("\r\n", end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = data.substr(start, end + 1 - start);
    size_t prefix = std::strlen(indexCheckPrefix);
    size_t blank = line.find(' ', prefix);
    if (line.compare(0, prefix, indexCheckPrefix) != 0 || blank == std::string::npos)
        return -1;
    std::string since = line.substr(prefix, blank - prefix);
    if (since.empty() || since.find_first_not_of("0123456789") != std::string::npos || since.size() > 18 ||
        line.substr(blank + 1) != indexChecksum(data.data(), start, since))
        return -1;
    return static_cast<time_t>(std::stoll(since));
}

} // namespace

namespace pop3 {

// Loads "_Messages.idx": each entry unconfirmed, in list order.  A missing
// file is an empty list.  -1 when the file can't be opened; a read error is
// written to "Errors" and what was read stays.
int loadIndex(Pop3Hold* hold)
{
    std::string path = Store_JoinPath(hold->directory, indexFileName);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        return SysErrFile("open", "Can't open message index file", path.c_str());
    }
    std::string data;
    char block[65536];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SysErrFile("read", "Can't read message index file", path.c_str());
            Log_PostError();
            break;
        }
        if (n == 0)
            break;
        data.append(block, static_cast<size_t>(n));
    }
    close(fd);

    // An index that is damaged, or that says nothing of when it was true,
    // lists nothing: every file is measured.  So does one dated after this
    // hold began, written before the clock was set back: a file changed
    // since may bear an earlier time.
    hold->indexSince = checkIndex(data);
    if (hold->indexSince > hold->since)
        hold->indexSince = -1;
    if (hold->indexSince < 0)
        return 0;
    std::vector<Pop3Message*> entries;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = data.size();
        if (end > at) {
            Pop3Message* m = parseIndexLine(data.substr(at, end - at));
            if (m != nullptr)
                entries.push_back(m);
        }
        at = end + 1;
    }
    // A file named on more than one line is listed by none of them: it is
    // measured again.
    std::sort(entries.begin(), entries.end(),
              [](const Pop3Message* a, const Pop3Message* b) { return std::strcmp(a->fileName, b->fileName) < 0; });
    std::vector<Pop3Message*> once;
    for (size_t i = 0; i < entries.size();) {
        size_t next = i + 1;
        while (next < entries.size() && std::strcmp(entries[next]->fileName, entries[i]->fileName) == 0)
            next++;
        if (next - i == 1)
            once.push_back(entries[i]);
        else
            for (size_t j = i; j < next; j++)
                freeEntry(&entries[j]);
        i = next;
    }
    for (Pop3Message* m : once) {
        unsigned long long key = 0;
        FileFacts facts;
        if (storeNameKey(m->fileName, &key))
            m->arrival = arrivalOf(hold, key);
        else if (fileFacts(hold, m->fileName, &facts))
            m->arrival = facts.arrival;
    }
    std::sort(once.begin(), once.end(), [](const Pop3Message* a, const Pop3Message* b) {
        return arrivalLess(a->arrival, a->fileName, b->arrival, b->fileName);
    });
    Pop3Message** link = &hold->messages;
    for (Pop3Message* m : once) {
        *link = m;
        link = &m->next;
    }
    return 0;
}

// Writes "_Messages.idx" whole through a temporary file and a rename, for
// the entries that are not unconfirmed; on disk (the data before the rename,
// the directory after it) when the hold ends.
int writeIndex(Pop3Hold* hold)
{
    std::string entries;
    for (Pop3Message* m = hold->messages; m != nullptr; m = m->next) {
        if (m->flags & POP3_UNCONFIRMED)
            continue;
        entries += std::to_string(m->size) + ": " + m->fileName + ": " + m->receivedId + "\r\n";
    }
    std::string text = Pop3_IndexText(entries, hold->since);
    std::string temporary = Store_JoinPath(hold->directory, indexTemporaryName);
    std::string path = Store_JoinPath(hold->directory, indexFileName);
    // Held until it is renamed, so that it is never taken for a leftover.
    ScopedDescriptor held(Temp_Open(temporary.c_str()));
    if (held.fd < 0)
        return SysErrFile("open", "Can't create or open message index file", temporary.c_str());
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(held.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SysErrFile("write", "Can't write message index file", temporary.c_str());
            unlink(temporary.c_str());
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (Store_FlushFile(held.fd, temporary.c_str()) < 0) {
        unlink(temporary.c_str());
        return -1;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        SysErrFile("rename", "Can't write message index file", path.c_str());
        unlink(temporary.c_str());
        return -1;
    }
    return Store_FlushDirectory(hold->directory);
}

} // namespace pop3

std::string Pop3_IndexText(const std::string& entries, time_t since)
{
    std::string second = std::to_string(static_cast<long long>(since));
    return entries + indexCheckPrefix + second + " " + indexChecksum(entries.data(), entries.size(), second) + "\r\n";
}
