/*
 * Keeps a log of numbered, checksummed text lines that grows at its end, and reads it back as far
 * as the lines are whole and in sequence. Journal_Init comes first, then Journal_Read to replay;
 * Journal_Append opens the file itself when needed, and its records count as durable only once
 * Journal_Sync has reached the end it returned. The shared state is readSize (the end of the good
 * records, -1 when unknown), size, syncedSize, nextSequence and failed. Once failed is set,
 * appends are refused until the log is replaced, removed or initialised again. The fields change
 * without a lock, so callers must serialise the calls on one journal.
 */
#include "Journal.h"

#include "ImapFile.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kind = IMAPFILE_MAILBOX_INDEX;

// The CRC-32 table (reflected polynomial 0xEDB88320).
const std::array<uint32_t, 256>& crcTable()
{
    // Built once, on first use; the language makes the initialisation of a local static safe
    // between threads.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            // Eight shifts, one for each bit of the index. For n = 128, seven shifts bring c down
            // to 1, and the eighth finds the low bit set and leaves 0xEDB88320.
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

std::string pathOf(const ImapJournal* j, const char* extension)
{
    // No separator is added, so the directory must already end in one.
    return j->directory + j->stem + extension;
}

bool payloadByte(unsigned char c)
{
    // CR and LF would break the line structure, and a NUL would cut short a payload that is read
    // through a C string.
    return c != '\0' && c != '\r' && c != '\n';
}

// A payload that would not read back is refused before anything is written.
bool writable(const JournalEntry* entries, size_t count, const ImapJournal* journal)
{
    // The whole batch is checked before a byte goes out, so one bad entry refuses all of them. An
    // empty payload is refused too, because Journal_ParseLine wants at least one byte there. With
    // a count of 0 the entries may be null.
    for (size_t i = 0; i < count; i++) {
        const std::string& p = entries[i].payload;
        bool ok = !p.empty() && entries[i].type >= 'A' && entries[i].type <= 'Z';
        for (size_t k = 0; ok && k < p.size(); k++)
            ok = payloadByte(static_cast<unsigned char>(p[k]));
        if (!ok) {
            errno = EINVAL;
            ImapFile_ReportError(IMAPFILE_OP_WRITE, kind, Journal_Path(journal).c_str(), nullptr);
            return false;
        }
    }
    return true;
}

int writeAll(int fd, const char* data, size_t n)
{
    // A write may take only part of the data, so the loop goes on from where it stopped. On -1
    // some bytes may already be in the file, and the caller has to deal with them.
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for the caller's error report.
            if (w == 0)
                errno = ENOSPC;
            return -1;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int openAppend(ImapJournal* j)
{
    std::string path = Journal_Path(j);
    // Without O_CREAT a missing file is an error here; Journal_Replace is what creates one.
    // O_APPEND puts each write at the file's current end, also after a truncation.
    j->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (j->fd < 0) {
        ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, path.c_str(), nullptr);
        return -1;
    }
    struct stat st;
    if (::fstat(j->fd, &st) != 0) {
        ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, path.c_str(), nullptr);
        Journal_Close(j);
        return -1;
    }
    j->size = st.st_size;
    // What the file already holds counts as synced, so Journal_Sync works only for bytes appended
    // after this open.
    j->syncedSize = st.st_size;
    j->failed = 0;
    return 0;
}

} // namespace

ImapJournal::~ImapJournal()
{
    // Closing does not sync: records appended but not yet synced have no guarantee of being on
    // disk.
    Journal_Close(this);
}

uint32_t Journal_Checksum(const char* data, size_t length)
{
    const std::array<uint32_t, 256>& table = crcTable();
    uint32_t c = 0xffffffffu;
    // The usual CRC-32, with all bits set at the start and inverted at the end: "123456789" gives
    // cbf43926 and empty data gives 0.
    for (size_t i = 0; i < length; i++)
        c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

void Journal_Init(ImapJournal* journal, const char* directory, const char* stem)
{
    // Closing comes first because it may set readSize, which must end up as -1 for the new
    // directory and stem.
    Journal_Close(journal);
    journal->directory = directory;
    journal->stem = stem;
    // Numbering starts at 1, since the parser refuses sequence 0 and Journal_Read uses 0 for "no
    // record yet".
    journal->nextSequence = 1;
    journal->size = 0;
    journal->syncedSize = 0;
    journal->failed = 0;
    journal->readSize = -1;
}

void Journal_Close(ImapJournal* journal)
{
    if (journal->fd >= 0) {
        ::close(journal->fd);
        // The known end is kept, so that a later Journal_Open need not read the file again. After
        // a failure the end is not trusted, and -1 forces a new read.
        journal->readSize = journal->failed ? -1 : journal->size;
    }
    journal->fd = -1;
}

std::string Journal_Path(const ImapJournal* journal)
{
    return pathOf(journal, ".jnl");
}

std::string Journal_FormatLine(uint64_t sequence, char type, const std::string& payload)
{
    std::string line = std::to_string(sequence);
    line += ' ';
    line += type;
    line += ' ';
    line += payload;
    char check[16];
    // The checksum covers sequence, type and payload with the blanks between them, but not the
    // blank before the hex digits; Journal_ParseLine must sum exactly the same bytes. The digits
    // are lower case, the only form the parser takes.
    std::snprintf(check, sizeof check, " %08x\r\n", Journal_Checksum(line.data(), line.size()));
    return line + check;
}

int Journal_ParseLine(const char* data, size_t length, JournalRecord* record, size_t* used, std::string* payload)
{
    // Returns 1 for a whole record and 0 for anything else, cut or damaged alike. The search for
    // LF is bounded, so a longer line is no record. The outputs are set only on success.
    const void* lf = std::memchr(data, '\n', length < size_t(JOURNAL_LINEMAX) ? length : size_t(JOURNAL_LINEMAX));
    if (lf == nullptr)
        return 0;
    size_t lineLength = static_cast<size_t>(static_cast<const char*>(lf) - data); // before LF
    // "<seq> <T> <payload> <8 hex>" CR LF: at least 1 + 3 + 1 + 9 bytes
    if (lineLength < 14 || data[lineLength - 1] != '\r')
        return 0;
    // The fields are found from both ends. In "7 X 5 " with 8 hex digits and CR LF, text is 14 and
    // payloadStart is 4; the blank before the digits is at 14 - 9 = 5, so the payload is the one
    // byte "5".
    size_t text = lineLength - 1; // without the CR
    size_t p = 0;
    uint64_t sequence = 0;
    while (p < text && data[p] >= '0' && data[p] <= '9') {
        // Tested before multiplying: at most 10^18 * 10 + 9 still fits in 64 bits.
        if (sequence > 1000000000000000000ULL)
            return 0;
        sequence = sequence * 10 + static_cast<uint64_t>(data[p] - '0');
        p++;
    }
    if (p == 0 || sequence == 0 || p + 3 >= text || data[p] != ' ' || data[p + 1] < 'A' || data[p + 1] > 'Z' ||
        data[p + 2] != ' ')
        return 0;
    char type = data[p + 1];
    size_t payloadStart = p + 3;
    if (text < payloadStart + 10 || data[text - 9] != ' ')
        return 0;
    // Measured from the end because a payload may itself contain blanks.
    size_t payloadEnd = text - 9;
    if (payloadEnd <= payloadStart)
        return 0;
    for (size_t i = payloadStart; i < payloadEnd; i++)
        if (!payloadByte(static_cast<unsigned char>(data[i])))
            return 0;
    uint32_t stated = 0;
    for (size_t i = text - 8; i < text; i++) {
        char c = data[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return 0;
        stated = stated << 4 | digit;
    }
    if (Journal_Checksum(data, payloadEnd) != stated)
        return 0;
    payload->assign(data + payloadStart, payloadEnd - payloadStart);
    record->sequence = sequence;
    record->type = type;
    // The record points into the caller's payload string, so it holds only until that string
    // changes. Journal_Read reuses one string, so a visitor must copy what it wants to keep.
    record->payload = payload->c_str();
    record->length = payload->size();
    *used = lineLength + 1;
    return 1;
}

int Journal_Read(ImapJournal* journal, const std::function<void(const JournalRecord&)>& visit, JournalReadInfo* info)
{
    *info = JournalReadInfo{};
    ImapText text;
    int r = ImapFile_ReadText(&text, journal->directory.c_str(), journal->stem.c_str(), "jnl", nullptr, kind);
    // With nothing read, the result is passed on and readSize and nextSequence stay as they were.
    if (r <= 0)
        return r;
    info->fromOld = text.path != Journal_Path(journal);
    const std::string& data = text.data;
    info->fileSize = static_cast<long long>(data.size());
    size_t headerEnd = data.find('\n');
    // Unknown until the scan succeeds, so the early returns below leave the log marked as having
    // no usable end.
    journal->readSize = -1;
    if (headerEnd == std::string::npos) {
        info->headless = 1;
        return 1;
    }
    // atoi skips leading blanks and a sign, so the first byte is tested as well: " 1" and "+1" are
    // refused.
    if (std::atoi(data.c_str()) != 1 || data[0] < '0' || data[0] > '9') {
        ImapFile_ReportError(IMAPFILE_OP_READ, kind, Journal_Path(journal).c_str(), nullptr);
        return -1;
    }
    size_t position = headerEnd + 1;
    // The first record may carry any number, because a replaced log goes on counting from the one
    // before it. After it each must be one higher: with 41, 42, 44 the reading stops before 44.
    uint64_t expected = 0;
    std::string payload;
    while (position < data.size()) {
        JournalRecord record{};
        size_t used = 0;
        if (Journal_ParseLine(data.data() + position, data.size() - position, &record, &used, &payload) != 1 ||
            (expected != 0 && record.sequence != expected))
            break;
        visit(record);
        info->records++;
        info->lastSequence = record.sequence;
        expected = record.sequence + 1;
        position += used;
    }
    info->validSize = static_cast<long long>(position);
    // An end measured in another file says nothing about the ".jnl" file, so it is not kept for
    // appending.
    journal->readSize = info->fromOld ? -1 : info->validSize;
    // A whole record after the first bad line is damage, not a cut end.
    for (size_t p = position; p < data.size() && !info->damaged;) {
        // The line that stopped the reading is not tested again; the search starts after its LF. A
        // bad last line with nothing whole behind it is therefore just a cut end.
        size_t lf = data.find('\n', p);
        if (lf == std::string::npos)
            break;
        JournalRecord record{};
        size_t used = 0;
        if (Journal_ParseLine(data.data() + lf + 1, data.size() - lf - 1, &record, &used, &payload) == 1)
            info->damaged = 1;
        p = lf + 1;
    }
    if (info->damaged)
        journal->readSize = -1;
    // Only ever raised, as a caller may already have set a higher number from elsewhere, such as
    // the sequence of a checkpoint.
    if (info->lastSequence + 1 > journal->nextSequence)
        journal->nextSequence = info->lastSequence + 1;
    return 1;
}

int Journal_Open(ImapJournal* journal)
{
    if (journal->fd >= 0)
        return 0;
    std::string path = Journal_Path(journal);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, path.c_str(), nullptr);
            return -1;
        }
        // A missing log is created with its header and no records.
        return Journal_Replace(journal, nullptr, 0);
    }
    if (journal->readSize < 0) {
        JournalReadInfo info;
        if (Journal_Read(
                journal, [](const JournalRecord&) {}, &info) < 0)
            return -1;
        // A log with no usable end is replaced by an empty one and its records are not carried
        // over, so the caller must have taken what it needs before this.
        if (journal->readSize < 0)
            return Journal_Replace(journal, nullptr, 0);
    }
    if (openAppend(journal) < 0)
        return -1;
    // A cut end left by a crash goes before anything is appended.
    if (journal->size != journal->readSize) {
        // Were the tail left, the next record would be joined to it and reading would stop there.
        // With readSize 120 and a file of 131 bytes, the last 11 go, and the cut is synced before
        // new records follow.
        if (::ftruncate(journal->fd, journal->readSize) != 0 || ImapFile_SyncFile(journal->fd) != 0) {
            ImapFile_ReportError(IMAPFILE_OP_WRITE, kind, path.c_str(), nullptr);
            Journal_Close(journal);
            return -1;
        }
        journal->size = journal->syncedSize = journal->readSize;
    }
    return 0;
}

int Journal_Append(ImapJournal* journal, const JournalEntry* entries, size_t count, long long* end)
{
    *end = journal->size;
    if (count == 0)
        return 0;
    // A failed journal is refused before any attempt to open it, because opening would clear the
    // mark.
    if (!writable(entries, count, journal) || journal->failed || (journal->fd < 0 && Journal_Open(journal) < 0))
        return -1;
    std::string text;
    uint64_t sequence = journal->nextSequence;
    for (size_t i = 0; i < count; i++)
        text += Journal_FormatLine(sequence++, entries[i].type, entries[i].payload);
    // The batch is built in memory and written as one text. Sequence and size move on only after
    // success, so a retry after a clean truncation uses the same numbers and the same place.
    if (writeAll(journal->fd, text.data(), text.size()) != 0) {
        ImapFile_ReportError(IMAPFILE_OP_WRITE, kind, Journal_Path(journal).c_str(), nullptr);
        // What was written of the records goes again; without that the
        // file's end is not known.
        if (::ftruncate(journal->fd, journal->size) != 0)
            journal->failed = 1;
        return -1;
    }
    journal->nextSequence = sequence;
    journal->size += static_cast<long long>(text.size());
    *end = journal->size;
    return 0;
}

int Journal_Sync(ImapJournal* journal, long long end)
{
    // One sync covers everything appended so far, so a caller whose end was already reached by
    // another's sync returns at once.
    if (journal->syncedSize >= end)
        return 0;
    if (journal->fd < 0 || journal->failed)
        return -1;
    if (ImapFile_SyncFile(journal->fd) != 0) {
        ImapFile_ReportError(IMAPFILE_OP_FLUSH, kind, Journal_Path(journal).c_str(), nullptr);
        // After a failed sync the system may have dropped the unwritten pages, and a second sync
        // could succeed without them. The journal is therefore marked failed instead of being
        // tried again.
        journal->failed = 1;
        return -1;
    }
    journal->syncedSize = journal->size;
    return 0;
}

int Journal_Replace(ImapJournal* journal, const JournalEntry* entries, size_t count)
{
    // Checked before closing, so a refused batch leaves the present log open and unchanged.
    if (!writable(entries, count, journal))
        return -1;
    Journal_Close(journal);
    ImapFile* file = nullptr;
    ImapFile_CreateReplacement(&file, journal->directory.c_str(), journal->stem.c_str(), "jnl", 1, kind);
    if (file == nullptr) {
        journal->failed = 1;
        return -1;
    }
    // Numbers continue across the replacement instead of starting at 1, so a sequence stored with
    // a checkpoint stays comparable with later records.
    uint64_t sequence = journal->nextSequence;
    for (size_t i = 0; i < count; i++) {
        std::string line = Journal_FormatLine(sequence++, entries[i].type, entries[i].payload);
        if (ImapFile_Write(file, line.data(), line.size()) < 0)
            break;
    }
    // Success needs both the new file in place and its opening for append, which also sets the
    // sizes and clears failed.
    if (ImapFile_Close(&file) != 1 || openAppend(journal) < 0) {
        journal->failed = 1;
        return -1;
    }
    journal->nextSequence = sequence;
    return 0;
}

int Journal_Remove(ImapJournal* journal)
{
    Journal_Close(journal);
    // nextSequence is left alone, so a log created later by the same journal continues the
    // numbering.
    journal->size = journal->syncedSize = 0;
    journal->failed = 0;
    journal->readSize = -1;
    int result = 0;
    // All three names are tried even after a failure. One that does not exist counts as removed.
    for (const char* extension : {".jnl", ".old", ".new"}) {
        std::string path = pathOf(journal, extension);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            ImapFile_ReportError(IMAPFILE_OP_CLOSE, kind, path.c_str(), nullptr);
            result = -1;
        }
    }
    // The directory is synced because the removal of a name is a change to the directory, not to
    // the file.
    if (ImapFile_SyncDirectory(journal->directory.c_str()) != 0)
        result = -1;
    return result;
}

bool Journal_ParseUidSet(const char* text, std::vector<std::pair<uint32_t, uint32_t>>* ranges)
{
    ranges->clear();
    const char* p = text;
    auto number = [&](uint32_t* value) {
        unsigned long long v = 0;
        const char* start = p;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            // Tested after each digit, so v cannot overflow its 64 bits: 4294967295 passes and
            // 4294967296 is refused.
            if (v > 0xffffffffULL)
                return false;
            p++;
        }
        *value = static_cast<uint32_t>(v);
        // Refuses a missing number and UID 0, so an empty text, "3,,5" and "4:" all fail.
        return p != start && v != 0;
    };
    for (;;) {
        uint32_t first = 0, last = 0;
        if (!number(&first))
            return false;
        last = first;
        if (*p == ':') {
            p++;
            if (!number(&last))
                return false;
        }
        // A range may be written either way round: "7:3" becomes 3 to 7. Ranges stay in text order
        // and are neither sorted nor merged. On a false return the list may hold those read before
        // the error.
        if (first > last)
            std::swap(first, last);
        ranges->push_back({first, last});
        if (*p == '\0')
            return true;
        if (*p != ',')
            return false;
        p++;
    }
}

std::string Journal_Encode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        // Blanks, control bytes, bytes from 127 up and "%" itself are escaped, so the result has
        // no blank and can stand as one field of a payload: "a b%" becomes "a%20b%25".
        if (c > 32 && c < 127 && c != '%') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool Journal_Decode(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes that Journal_Encode would have escaped are refused, not passed through. On failure
        // out may hold the part already decoded.
        if (c <= 32 || c >= 127)
            return false;
        if (c != '%') {
            *out += static_cast<char>(c);
            continue;
        }
        // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" gives
        // "A".
        if (i + 2 >= text.size())
            return false;
        // Only upper-case hex digits are taken, matching the %02X of Journal_Encode.
        auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1; };
        int a = hex(text[i + 1]), b = hex(text[i + 2]);
        if (a < 0 || b < 0)
            return false;
        *out += static_cast<char>(a * 16 + b);
        i += 2;
    }
    return true;
}
