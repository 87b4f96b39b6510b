// The mailbox's message index "_Messages.idx": one line "size: file name:
// Received-ID" an entry, then a check line with the second its entries
// hold before and a checksum of the lines before it.  An index whose check
// line is missing or wrong lists nothing, so that every file is measured.
#include "Pop3Internal.h"
#include "Pop3Mailbox.h"
#include "qlmutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

bool isSkipped(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* skipBlanks(const char* p)
{
    while (isSkipped(*p))
        p++;
    return p;
}

// File names that the index may name: message files of this directory.
bool isMessageFileName(const std::string& name)
{
    return name.size() > 4 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.compare(name.size() - 4, 4, ".821") == 0;
}

// Parses one index line into an entry, or null when the line is skipped.
// A message without a Received-ID is listed with an empty one: the index's
// check line vouches for the line, so such a file is not read at every
// login.
Pop3Message* parseIndexLine(const std::string& line)
{
    size_t first = line.find(':');
    if (first == std::string::npos)
        return nullptr;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos)
        return nullptr;
    std::string sizeText = line.substr(0, first);
    const char* start = sizeText.c_str();
    char* end = nullptr;
    errno = 0;
    long size = std::strtol(start, &end, 10);
    if (end == start || errno != 0 || size < 1 || size > INT_MAX)
        return nullptr;
    std::string rest = line.substr(first + 1, second - first - 1);
    std::string name = skipBlanks(rest.c_str());
    std::string id = skipBlanks(line.c_str() + second + 1);
    if (name.empty() || !isMessageFileName(name))
        return nullptr;
    return newEntry(name.c_str(), id.c_str(), static_cast<int>(size), POP3_UNCONFIRMED, 0);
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
    // lists nothing: every file is measured.
    hold->indexSince = checkIndex(data);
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
            unsigned long long key = 0;
            FileFacts facts;
            if (m != nullptr && storeNameKey(m->fileName, &key))
                m->arrival = arrivalOf(hold, key);
            else if (m != nullptr && fileFacts(hold, m->fileName, &facts))
                m->arrival = facts.arrival;
            if (m != nullptr)
                entries.push_back(m);
        }
        at = end + 1;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Pop3Message* a, const Pop3Message* b) {
        return arrivalLess(a->arrival, a->fileName, b->arrival, b->fileName);
    });
    Pop3Message** link = &hold->messages;
    for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0 && std::strcmp(entries[i]->fileName, entries[i - 1]->fileName) == 0) {
            freeEntry(&entries[i]); // a name listed twice counts once
            continue;
        }
        *link = entries[i];
        link = &entries[i]->next;
    }
    return 0;
}

// Writes "_Messages.idx" whole through a temporary file and a rename, for
// the entries that are not unconfirmed; on disk (the data before the rename,
// the directory after it) when the hold ends.
int writeIndex(Pop3Hold* hold)
{
    std::string text;
    for (Pop3Message* m = hold->messages; m != nullptr; m = m->next) {
        if (m->flags & POP3_UNCONFIRMED)
            continue;
        text += std::to_string(m->size) + ": " + m->fileName + ": " + m->receivedId + "\r\n";
    }
    std::string since = std::to_string(static_cast<long long>(hold->since));
    text += indexCheckPrefix + since + " " + indexChecksum(text.data(), text.size(), since) + "\r\n";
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
