#include "Pop3.h"

#include "Auth.h"
#include "Delivery.h"
#include "Listener.h"
#include "Modules.h"
#include "MsgFile.h"
#include "Secret.h"
#include "TestHook.h"
#include "qlmutil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const lockFileName = "_Lock.tmp";
const char* const indexFileName = "_Messages.idx";
const char* const indexTemporaryName = "_Messages.tmp";
// The index's last line: the second its entries hold before and the
// checksum of the text before it.  Its size 0 makes a reader that does not
// know it skip it.
const char* const indexCheckPrefix = "0: _Check: ";
enum { SESSION_TIMEOUT = 900, LOCK_ATTEMPTS = 100 };

// Where the parts of a command line begin: the command word, then one
// separator, then its argument.
enum {
    WORD_LENGTH = 4,                      // USER, PASS, LIST, ... and APOP
    TOP_WORD_LENGTH = 3,                  // TOP
    ARGUMENT_START = WORD_LENGTH + 1,     // the argument of a four-letter word
    // "APOP", a separator, a name (may be empty), a separator, the digest.
    APOP_SHORTEST = ARGUMENT_START + 1 + AUTH_DIGESTLENGTH,
};

enum SessionState { FAILED, AUTHORIZATION, TRANSACTION, ENDED };

// The POP3 login: counted under its own prefix, PASS compared exactly, and
// an empty stored secret matches nothing.
const AuthRule loginRule = {"Pop3", AUTH_EXACT_CASE, 0, nullptr, nullptr};

const char* const serverProblem = "-ERR Login failed due to problem at server system";
const char* const listingProblem = "-ERR Listing failed due to problem at server system";
const char* const retrieveProblem = "-ERR Retrieve failed due to problem at server system";
const char* const noSuchMessage = "-ERR No such message";
const char* const markedForDelete = "-ERR Message is marked for delete";
const char* const multiLine = "+OK Responses finish with '.'";
// RETR's first line, before the return path; STAT and LIST count it.
const char* const returnPathField = "Return-Path: ";

void postFile(const char* text, const std::string& path)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", path.c_str());
}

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

bool known(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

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

// 1 with the key of a store name, 0 for another name.
bool storeNameKey(const char* name, unsigned long long* key)
{
    if (std::strlen(name) != NAME_LETTERS + 4 || strcasecmp(name + NAME_LETTERS, ".821") != 0)
        return false;
    return Store_ReadName(name, key) == 1;
}

unsigned long long timeKey(const timespec& t)
{
    auto seconds = static_cast<unsigned long long>(t.tv_sec) & ((1ULL << SECOND_BITS) - 1);
    auto fraction = static_cast<unsigned long long>(t.tv_nsec) >> (30 - COUNTER_BITS);
    return (seconds << COUNTER_BITS | fraction) & keyMask;
}

unsigned long long arrivalOf(const Pop3Hold* hold, unsigned long long key)
{
    return (key - hold->arrivalBase) & keyMask;
}

bool arrivalLess(unsigned long long a, const char* nameA, unsigned long long b, const char* nameB)
{
    return a != b ? a < b : nameLess(nameA, nameB);
}

// What the status of a listed file tells: its arrival and whether it may
// differ from what the index holds.
struct FileFacts {
    std::string name;
    unsigned long long arrival = 0;
    bool changed = true;
};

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

time_t systemSeconds()
{
    // The coarse clock is the one the file system stamps changes with.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
}

TestHook<Pop3ClockFn> clockHook{systemSeconds};

Pop3Message* newEntry(const char* fileName, const char* receivedId, int size, int flags,
                      unsigned long long arrival)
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
        bool current = held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
                       named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        if (current) {
            if (ftruncate(fd, 0) != 0) {
                SysErrFile("ftruncate", "Can't create mailbox lock file", path.c_str());
                close(fd);
                return -1;
            }
            *fdOut = fd;
            return 1;
        }
        close(fd);   // our lock goes with it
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

// ---------------------------------------------------------------------------
// The message index.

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
    if (since.empty() || since.find_first_not_of("0123456789") != std::string::npos ||
        since.size() > 18 || line.substr(blank + 1) != indexChecksum(data.data(), start, since))
        return -1;
    return static_cast<time_t>(std::stoll(since));
}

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
            freeEntry(&entries[i]);   // a name listed twice counts once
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

// ---------------------------------------------------------------------------
// Event records.

struct Field {
    const char* name;
    const char* value;     // fields without a value are left out,
    bool always = false;   // unless they are always written (empty)
};

void writeRecord(const char* log, std::initializer_list<Field> fields)
{
    LogWrite* write = nullptr;
    if (Log_StartWrite(log, &write) < 0) {
        Log_PostError();
        return;
    }
    for (const Field& f : fields)
        if (known(f.value) || f.always)
            Log_WriteField(write, f.name, f.value != nullptr ? f.value : "");
    if (Log_EndWrite(&write) < 0)
        Log_PostError();
}

AuthCounter challengeCounter;

// ---------------------------------------------------------------------------
// Reading message files.

struct OpenMessage {
    BufIo* file = nullptr;
    std::string path;
    MsgFileReader reader;
    bool started = false;

    ~OpenMessage()
    {
        if (started)
            MsgFile_EndReader(&reader);
    }
    void start()
    {
        MsgFile_StartReader(&reader, &file, path.c_str());
        started = true;
    }
    int close()
    {
        return Store_CloseFile(&file);
    }
};

// Reads the envelope up to the DATA line.  1 at the message text, 0 when the
// file is bad (posted), below 0 on a read failure (posted).
int readEnvelope(MsgFileReader* reader)
{
    int r;
    while ((r = MsgFile_ReadRecipient(reader)) == 1) {
    }
    if (r < 0)
        return r;
    if (MsgFile_CheckData(reader) != 1) {
        ErrMsg_PostMessage("Message syntax error: no DATA command");
        ErrMsg_PostParameter("Filename", reader->fileName);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The session.

struct Session {
    BufIo** channel;
    const char* peerAddress;
    char connectionId[UID_BUFSIZE] = "";
    char peerName[SOCK_NAMESIZE] = "";
    char challenge[POP3_CHALLENGESIZE] = "";
    std::string userName;
    char mailbox[DELIVERY_BUFSIZE] = "";
    SessionState state = AUTHORIZATION;
    Pop3Hold* hold = nullptr;
    std::vector<Pop3Message*> numbered;   // the entries that have numbers
    bool numberedBuilt = false;
};

void reply(Session* s, const char* text)
{
    if (BufIo_WriteLine(s->channel, text) < 0) {
        ErrMsg_Clear();
        s->state = FAILED;
    }
}

void reply(Session* s, const std::string& text)
{
    reply(s, text.c_str());
}

// The peer's host name when known within seconds; "" otherwise.
const char* peerName(Session* s, int seconds)
{
    if (s->peerName[0] == '\0' && Sock_PeerName(s->channel, seconds, s->peerName) < 0) {
        ErrMsg_Clear();
        s->peerName[0] = '\0';
    }
    return s->peerName;
}

// Reads one command line; the rest of a line too long for the buffer is
// read and dropped.  1 a line, 0 the end of the connection or a failure.
int readCommand(Session* s, char* line)
{
    char lineEnd[BUFIO_ENDSIZE];
    int n = BufIo_ReadLine(s->channel, line, lineEnd);
    if (n < 0 || (n == 0 && line[0] == '\0' && lineEnd[0] == '\0')) {
        ErrMsg_Clear();
        return 0;
    }
    char rest[BUFIO_LINESIZE];
    while (lineEnd[0] == '\0') {
        n = BufIo_ReadLine(s->channel, rest, lineEnd);
        if (n < 0 || (n == 0 && rest[0] == '\0' && lineEnd[0] == '\0')) {
            ErrMsg_Clear();
            Secret_Wipe(rest, sizeof rest);
            return 0;
        }
    }
    Secret_Wipe(rest, sizeof rest);
    return 1;
}

// The message number after the command word and one separator: 1 or more,
// or 0 when there is none.
int messageNumber(const char* text, const char** end)
{
    char* stop = nullptr;
    errno = 0;
    long n = std::strtol(text, &stop, 10);
    if (end != nullptr)
        *end = stop;
    if (stop == text || errno != 0 || n < 1 || n > INT_MAX)
        return 0;
    return static_cast<int>(n);
}

// TOP's line count after the blank that follows the message number: 0 or
// more, or -1 when there is none.
int lineCount(const char* afterNumber)
{
    if (*afterNumber != ' ' && *afterNumber != '\t')
        return -1;
    const char* start = afterNumber + 1;
    char* stop = nullptr;
    errno = 0;
    long m = std::strtol(start, &stop, 10);
    if (stop == start || errno != 0 || m < 0 || m > INT_MAX)
        return -1;
    return static_cast<int>(m);
}

const char* afterWord(const char* line, size_t wordLength)
{
    size_t length = std::strlen(line);
    return line + (length > wordLength ? wordLength + 1 : length);
}

// Waits for the scan and numbers the list once it is complete.  1 with the
// mutex held; 0 after replying failure (written to "Errors").
int useList(Session* s, const char* failure)
{
    if (Pop3_WaitForScan(s->hold) < 0) {
        Log_PostError();
        reply(s, failure);
        return 0;
    }
    if (!s->numberedBuilt) {
        // Once the scan is complete the numbered entries stay as they are
        // until QUIT: later finds of the scanner stay hidden.
        for (Pop3Message* m = s->hold->messages; m != nullptr; m = m->next)
            if (!(m->flags & POP3_HIDDEN))
                s->numbered.push_back(m);
        s->numberedBuilt = true;
    }
    return 1;
}

void releaseList(Session* s)
{
    if (Cv_Unlock(&s->hold->cv) < 0)
        Log_PostError();
}

Pop3Message* numberedEntry(Session* s, int n)
{
    if (n < 1 || static_cast<size_t>(n) > s->numbered.size())
        return nullptr;
    return s->numbered[static_cast<size_t>(n) - 1];
}

void refuse(Session* s, const char* mailbox, const char* reason)
{
    Pop3_LogLoginRefused(s->channel, s->peerAddress, s->connectionId, s->userName.c_str(),
                         mailbox, reason);
}

void login(Session* s, const char* line, int command)
{
    bool apop = command == POP3_APOP;
    SecretText password;
    std::string digest;
    if (!apop) {
        if (s->userName.empty())
            return refuse(s, nullptr, "Mailbox does not exist");
        password.text = afterWord(line, WORD_LENGTH);
    } else {
        size_t length = std::strlen(line);
        if (length < APOP_SHORTEST)
            return refuse(s, nullptr, "MD5 digest not presented");
        digest.assign(line + length - AUTH_DIGESTLENGTH);
        // The name runs up to the separator before the digest.
        s->userName.assign(line + ARGUMENT_START, length - AUTH_DIGESTLENGTH - 1 - ARGUMENT_START);
        ErrMsg_PostContext("User name", s->userName.c_str());
    }

    char mailbox[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
    int found = Delivery_LookupUser(s->userName.c_str(), mailbox, directory, redirection);
    if (found < 0) {
        Log_PostError();
        return reply(s, serverProblem);
    }
    if (found == 0)
        return refuse(s, nullptr, "Mailbox does not exist");
    ErrMsg_PostContext("Mailbox", mailbox);

    AuthAttempt attempt{};
    attempt.kind = apop ? AUTH_DIGEST : AUTH_CLEAR;
    attempt.password = apop ? digest.c_str() : password.text.c_str();
    attempt.challenge = s->challenge;
    attempt.address = s->peerAddress;
    attempt.mailbox = mailbox;
    attempt.directory = directory;
    const char* reason = nullptr;
    int r = Auth_Login(&loginRule, &attempt, &reason);
    if (r < 0) {
        Log_PostError();
        return reply(s, serverProblem);
    }
    if (r == 0)
        return refuse(s, mailbox, reason);

    int held = Pop3_LockMailbox(mailbox, directory, &s->hold);
    if (held < 0) {
        Log_PostError();
        return reply(s, serverProblem);
    }
    if (held == 0)
        return reply(s, "-ERR Mailbox is locked - try again later");
    Str_Copy(s->mailbox, sizeof s->mailbox, mailbox);
    writeRecord("Pop3Operations", {{"Event", apop ? "POP3 Login" : "POP3 login"},
                                   {"Hostname", peerName(s, 0)},
                                   {"Host address", s->peerAddress},
                                   {"User name", s->userName.c_str()},
                                   {"Mailbox", s->mailbox},
                                   {"Connection-ID", s->connectionId}});
    reply(s, "+OK");
    s->state = TRANSACTION;
}

void authorization(Session* s, const char* line, int command)
{
    switch (command) {
    case POP3_USER:
        s->userName = std::strlen(line) <= ARGUMENT_START ? "" : line + ARGUMENT_START;
        ErrMsg_PostContext("User name", s->userName.c_str());
        return reply(s, "+OK");
    case POP3_PASS:
    case POP3_APOP:
        return login(s, line, command);  // NOLINT(concurrency-mt-unsafe): the session's own login step, not the C library's
    case POP3_QUIT:
        reply(s, "+OK POP3 server signing off");
        s->state = ENDED;
        return;
    case POP3_UNKNOWN:
        return reply(s, "-ERR Command not recognized");
    default:
        return reply(s, "-ERR Command out of sequence");
    }
}

// Sends text as it is stored: the transparency of the file carries over.
bool sendText(Session* s, const char* text, int length, bool lineEnds)
{
    if ((length > 0 && BufIo_Write(s->channel, text, length) < 0) ||
        (lineEnds && BufIo_Write(s->channel, "\r\n", 2) < 0)) {
        ErrMsg_Clear();
        s->state = FAILED;
        return false;
    }
    return true;
}

void postAndLog(const char* text, const char* fileName)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", fileName);
    Log_PostError();
}

// Sends the message text of RETR (lines < 0) or TOP: the header, then the
// body or its first lines.  The message is open at the DATA line.
void sendMessageText(Session* s, MsgFileReader* reader, int lines)
{
    bool header = true;
    bool open = false;   // the last piece sent did not end its line
    int sent = 0;
    for (;;) {
        if (!header && lines >= 0 && sent >= lines)
            return;
        int r = MsgFile_ReadText(reader);
        if (r < 0) {
            if (open)
                sendText(s, nullptr, 0, true);
            if (header)
                sendText(s, nullptr, 0, true);
            postAndLog("Message read failure: partial message retrieved", reader->fileName);
            return;
        }
        if (r == 0) {
            if (open)
                sendText(s, nullptr, 0, true);
            if (!reader->complete)
                postAndLog("Message ended prematurely: partial message retrieved",
                           reader->fileName);
            return;
        }
        bool ends = reader->lineEnd[0] != '\0';
        if (!sendText(s, reader->piece, reader->length, ends))
            return;
        open = !ends;
        if (header && reader->lineStart && reader->length == 0 && ends)
            header = false;
        else if (!header && ends)
            sent++;
    }
}

void retrieve(Session* s, const char* line, int command)
{
    bool top = command == POP3_TOP;
    int lines = -1;   // RETR: the whole body
    int n = 0;
    if (std::strlen(line) >= ARGUMENT_START) {
        const char* end = nullptr;
        n = messageNumber(afterWord(line, top ? TOP_WORD_LENGTH : WORD_LENGTH), &end);
        if (n > 0 && top && (lines = lineCount(end)) < 0)
            n = 0;
    }
    if (n == 0)
        return reply(s, noSuchMessage);
    if (!useList(s, retrieveProblem))
        return;
    Pop3Message* entry = numberedEntry(s, n);
    if (entry == nullptr || (entry->flags & POP3_DELETED)) {
        releaseList(s);
        return reply(s, entry == nullptr ? noSuchMessage : markedForDelete);
    }
    std::string fileName = entry->fileName;
    std::string receivedId = entry->receivedId;
    releaseList(s);

    OpenMessage m;
    m.path = Store_JoinPath(s->hold->directory, fileName.c_str());
    int opened = Store_OpenFile(s->hold->directory, fileName.c_str(), &m.file);
    if (opened < 0) {
        Log_PostError();
        return reply(s, retrieveProblem);
    }
    if (opened == 0) {
        // Held elsewhere or gone: left out of the index written at the end.
        if (Cv_Lock(&s->hold->cv) == 0) {
            entry->flags |= POP3_UNCONFIRMED;
            releaseList(s);
        } else {
            Log_PostError();
        }
        return reply(s, "-ERR Can't open message: try re-connecting later");
    }
    m.start();
    int mail = MsgFile_ReadMail(&m.reader);
    if (mail <= 0) {
        ErrMsg_Clear();
        reply(s, mail < 0 ? retrieveProblem
                          : "-ERR Message has invalid internal syntax; please DELEte it");
    } else {
        reply(s, "+OK Message ends with '.'");
        reply(s, std::string(returnPathField) + MsgFile_ReturnPath(m.reader.line, 0));
        int data = readEnvelope(&m.reader);
        if (data <= 0) {
            Log_PostError();
            sendText(s, nullptr, 0, true);
        } else {
            sendMessageText(s, &m.reader, top ? lines : -1);
        }
    }
    if (m.close() < 0)
        Log_PostError();
    if (mail <= 0)
        return;
    reply(s, ".");
    writeRecord("Pop3Operations", {{"Event", "POP3 message retrieved"},
                                   {"Hostname", peerName(s, 1)},
                                   {"Host address", s->peerAddress},
                                   {"User name", s->userName.c_str()},
                                   {"Mailbox", s->mailbox},
                                   {"Connection-ID", s->connectionId},
                                   {"Received-ID", receivedId.c_str(), true}});
}

// LIST and UIDL: every numbered entry not deleted, or the one named.
void listing(Session* s, const char* line, bool uidl)
{
    auto entryLine = [uidl](int number, const Pop3Message* m) {
        return std::to_string(number) + " " + (uidl ? m->fileName : std::to_string(m->size));
    };
    if (std::strlen(line) <= ARGUMENT_START) {
        if (!useList(s, listingProblem))
            return;
        std::string text = std::string(multiLine) + "\r\n";
        for (size_t i = 0; i < s->numbered.size(); i++)
            if (!(s->numbered[i]->flags & POP3_DELETED))
                text += entryLine(static_cast<int>(i + 1), s->numbered[i]) + "\r\n";
        releaseList(s);
        text += ".";
        return reply(s, text);
    }
    int n = messageNumber(line + ARGUMENT_START, nullptr);
    if (n == 0)
        return reply(s, noSuchMessage);
    if (!useList(s, listingProblem))
        return;
    Pop3Message* m = numberedEntry(s, n);
    std::string text = m == nullptr                 ? noSuchMessage
                       : (m->flags & POP3_DELETED) ? markedForDelete
                                                   : "+OK " + entryLine(n, m);
    releaseList(s);
    reply(s, text);
}

void transaction(Session* s, const char* line, int command)
{
    switch (command) {
    case POP3_USER:
    case POP3_PASS:
    case POP3_APOP:
        return reply(s, "-ERR Mailbox already locked");
    case POP3_STAT: {
        if (!useList(s, listingProblem))
            return;
        long long count = 0, total = 0;
        for (const Pop3Message* m : s->numbered)
            if (!(m->flags & POP3_DELETED)) {
                count++;
                total += m->size;
            }
        releaseList(s);
        return reply(s, "+OK " + std::to_string(count) + " " + std::to_string(total));
    }
    case POP3_LIST:
        return listing(s, line, false);
    case POP3_UIDL:
        return listing(s, line, true);
    case POP3_RETR:
    case POP3_TOP:
        return retrieve(s, line, command);
    case POP3_DELE: {
        int n = messageNumber(afterWord(line, WORD_LENGTH), nullptr);
        if (n == 0)
            return reply(s, noSuchMessage);
        if (!useList(s, listingProblem))
            return;
        Pop3Message* m = numberedEntry(s, n);
        const char* text = m == nullptr                 ? noSuchMessage
                           : (m->flags & POP3_DELETED) ? "-ERR Message is already marked for delete"
                                                       : "+OK Message will be deleted when you QUIT";
        if (m != nullptr)
            m->flags |= POP3_DELETED;
        releaseList(s);
        return reply(s, text);
    }
    case POP3_NOOP:
        return reply(s, "+OK");
    case POP3_RSET:
        if (!useList(s, listingProblem))
            return;
        for (Pop3Message* m : s->numbered)
            m->flags &= ~POP3_DELETED;
        releaseList(s);
        return reply(s, "+OK Any messages marked for delete are now not so marked");
    case POP3_QUIT: {
        int r = Pop3_DeleteMarked(peerName(s, 0), s->peerAddress, s->userName.c_str(),
                                  s->mailbox, s->connectionId, s->hold);
        s->numbered.clear();
        if (r < 0)
            Log_PostError();
        reply(s, r < 0 ? "-ERR Some requests to delete messages may have failed"
                       : "+OK POP3 server signing off");
        s->state = ENDED;
        return;
    }
    default:
        return reply(s, "-ERR Command not recognized");
    }
}

// Lets a scanner that is still at work finish first (at most
// POP3_WAITSECONDS), so that the mailbox is free again when the client hears
// the end of its session.
void waitForScanner(Pop3Hold* hold)
{
    if (Cv_Lock(&hold->cv) < 0) {
        Log_PostError();
        return;
    }
    double deadline = Clock_Monotonic() + static_cast<double>(POP3_WAITSECONDS);
    while (hold->references > 1) {
        double left = deadline - Clock_Monotonic();
        if (left <= 0)
            break;
        if (Cv_Wait(&hold->cv, static_cast<int>(left) + 1) < 0) {
            Log_PostError();
            break;
        }
    }
    if (Cv_Unlock(&hold->cv) < 0)
        Log_PostError();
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
        if (hold->removals != removals) {   // our place may be gone: start again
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
                removeEntry(hold, link);   // not listed with what it held before
                removals = hold->removals;
            }
            continue;   // after a wait that ran out it stays, unconfirmed
        }
        if (size == 0 || listed)
            continue;   // unusable, or taken off the list meanwhile
        Pop3Message* m = newEntry(f.name.c_str(), receivedId, size, POP3_HIDDEN, f.arrival);
        m->next = *link;
        *link = m;
        link = &m->next;
    }
    return Cv_Unlock(&hold->cv);
}

} // namespace

// ---------------------------------------------------------------------------

void Pop3_Busy(BufIo** channel)
{
    BufIo_WriteLine(channel, "-ERR Too many connections - try again later");
}

void Listener_Main()
{
    static ListenerSpec info = {
        "Pop3InboundPort",
        "pop3",    // the setting, else the service (the platform root's override first)
        110,
        "Can't listen for POP3 connections: will try again later",
        "POP3 Receiver",
        "Can't create receiver",
        Pop3_Session,
        nullptr,
        Pop3_Busy,
        true,   // the first record names the peer
    };
    Listener_Run(&info);
}

int Pop3_ParseCommand(const char* line)
{
    static const struct {
        const char* word;
        int command;
    } words[] = {
        {"USER", POP3_USER}, {"PASS", POP3_PASS}, {"QUIT", POP3_QUIT}, {"STAT", POP3_STAT},
        {"LIST", POP3_LIST}, {"RETR", POP3_RETR}, {"DELE", POP3_DELE}, {"NOOP", POP3_NOOP},
        {"RSET", POP3_RSET}, {"UIDL", POP3_UIDL}, {"APOP", POP3_APOP},
    };
    for (const auto& w : words)
        if (strncasecmp(line, w.word, WORD_LENGTH) == 0)
            return w.command;
    if (strncasecmp(line, "TOP", TOP_WORD_LENGTH) == 0)
        return POP3_TOP;
    return POP3_UNKNOWN;
}

void Pop3_SetClock(Pop3ClockFn now)
{
    clockHook.set(now);
}

void Pop3_MakeChallenge(char* output)
{
    Auth_MakeChallenge(&challengeCounter, output, POP3_CHALLENGESIZE);
}

void Pop3_LogLoginRefused(BufIo** channel, const char* peerAddress, const char* connectionId,
                          const char* userName, const char* mailbox, const char* reason)
{
    char name[SOCK_NAMESIZE] = "";
    if (Sock_PeerName(channel, 10, name) < 0) {
        ErrMsg_Clear();
        name[0] = '\0';
    }
    for (const char* log : {"Pop3Operations", "Security"})
        writeRecord(log, {{"Event", "POP3 login refused"},
                          {"Hostname", name},
                          {"Host address", peerAddress},
                          {"User name", userName},
                          {"Mailbox", mailbox},
                          {"Connection-ID", connectionId},
                          {"Reason", reason}});
    if (BufIo_WriteLine(channel, "-ERR Login refused") < 0)
        ErrMsg_Clear();
}

int Pop3_Session(BufIo** channel, const char* peerAddress)
{
    Session s;
    s.channel = channel;
    s.peerAddress = peerAddress;
    Uid_Generate(s.connectionId);
    writeRecord("Pop3Operations", {{"Event", "POP3 connection"},
                                   {"Hostname", peerName(&s, 10)},
                                   {"Host address", peerAddress},
                                   {"Connection-ID", s.connectionId}});
    Sock_SetTimeout(channel, SESSION_TIMEOUT, SESSION_TIMEOUT);
    Pop3_MakeChallenge(s.challenge);
    reply(&s, std::string("+OK ") + Version_Name() + " POP3 ready " + s.challenge);

    char line[BUFIO_LINESIZE];
    while (s.state == AUTHORIZATION || s.state == TRANSACTION) {
        if (BufIo_Flush(channel) < 0 || !readCommand(&s, line)) {
            ErrMsg_Clear();
            s.state = FAILED;
            break;
        }
        int command = Pop3_ParseCommand(line);
        if (s.state == AUTHORIZATION)
            authorization(&s, line, command);
        else
            transaction(&s, line, command);
        Secret_Wipe(line, sizeof line);
    }

    if (s.hold != nullptr) {
        waitForScanner(s.hold);
        if (Pop3_UnlockMailbox(&s.hold) < 0)
            Log_PostError();
    }
    if (BufIo_Flush(channel) < 0)
        ErrMsg_Clear();
    peerName(&s, 10);
    if (Sock_Disconnect(channel) < 0)
        ErrMsg_Clear();
    writeRecord("Pop3Operations", {{"Event", "POP3 connection ended"},
                                   {"Hostname", s.peerName},
                                   {"Host address", peerAddress},
                                   {"Connection-ID", s.connectionId}});
    ErrMsg_Clear();
    return 0;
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
        releaseLockFile(hold);   // any failure of its own is posted too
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
    int result = left > 0 ? Cv_Signal(&hold->cv) : 0;   // wakes waitForScanner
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
    bool listed = false;   // the whole directory was listed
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
            if (fileFacts(hold, name, &facts))   // else gone since it was listed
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

int Pop3_MeasureMessage(const char* directory, const char* fileName, char* receivedId)
{
    receivedId[0] = '\0';
    OpenMessage m;
    m.path = Store_JoinPath(directory, fileName);
    if (Spool_Open(directory, fileName, &m.file) != 1)
        return 0;   // held elsewhere or gone: measured at a later login
    m.start();
    long long size = 0;
    bool bad = false;
    int r = MsgFile_ReadMail(&m.reader);
    if (r <= 0) {
        if (r == 0) {
            ErrMsg_PostMessage("Message syntax error: no MAIL FROM: command");
            ErrMsg_PostParameter("Filename", m.path.c_str());
        }
        bad = true;
    } else {
        // "Return-Path: " and the return path, with the line end.
        size = static_cast<long long>(std::strlen(returnPathField) +  // NOLINT(bugprone-misplaced-widening-cast): the lengths of two short lines
                                      std::strlen(MsgFile_ReturnPath(m.reader.line, 0)) + 2);
        bad = readEnvelope(&m.reader) <= 0;
    }
    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    while (!bad && (r = MsgFile_ReadText(&m.reader)) == 1) {
        int length = 0;
        MsgFile_ClientText(&m.reader, &length);
        size += length + (m.reader.lineEnd[0] != '\0' ? 2 : 0);
        MsgFile_SearchId(&search, m.reader.piece, m.reader.length, m.reader.lineStart);
    }
    if (!bad && r < 0)
        bad = true;
    else if (!bad && !m.reader.complete && m.reader.lineOpen)
        size += 2;   // RETR ends an unfinished last line
    if (!bad && size > INT_MAX) {
        // Sound but beyond what a size can say: left in place, unlisted.
        postFile("Message too large to be listed", m.path);
        Log_PostError();
        if (m.close() < 0)
            Log_PostError();
        return 0;
    }
    if (!bad) {
        if (m.close() < 0)
            bad = true;   // with the file already closed: nothing to move
        else {
            Str_Copy(receivedId, POP3_IDSIZE, search.id);
            return static_cast<int>(size);
        }
        Log_PostError();
        return 0;
    }
    if (MsgFile_MoveBadFile(&m.reader, "Can't read message file") == 0) {
        if (Store_DeleteFile(&m.file) < 0)
            Log_PostError();
    } else {
        Log_PostError();
        if (m.close() < 0)
            Log_PostError();
    }
    return 0;
}

int Pop3_DeleteMarked(const char* peerHostName, const char* peerAddress, const char* userName,
                      const char* mailbox, const char* connectionId, Pop3Hold* hold)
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
