// The change log of a file that is otherwise rewritten whole (a folder's
// index, an account's folder list).  Each change is one self-checking line
// appended to the log and put on disk before the change is reported; the
// rewritten file becomes a checkpoint that is written now and then and says
// which log line it includes.  Opening reads the checkpoint, then the log's
// lines after it.
//
// The file "<stem>.jnl": the version line "1 <stem>", then one record a line,
//
//     <sequence> <type> <payload> <checksum> CR LF
//
// sequence: decimal, one more than the record before; type: one capital
// letter; payload: text without CR, LF or NUL, never empty (a record that
// would break that is refused); checksum:
// the CRC-32 of "<sequence> <type> <payload>" as 8 lower-case hex digits.
// A line cut short, one that does not check, or one that breaks the
// sequence ends the log: it and what follows were never acknowledged.
// A log is replaced whole (through "<stem>.new" and "<stem>.old", as every
// rewritten file) when a checkpoint starts a new one.
//
// The sequence numbers never go back: the checkpoint records the last one it
// includes, and a new log continues after it.  They count every change, so
// a change counter can be read off them.
//
// The caller serialises every call on one log (the owner's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum {
    JOURNAL_LINEMAX = 1 << 20,  // longer lines are damage
    JOURNAL_PAYLOADMAX = 65536, // what one record may carry
};

struct JournalRecord {
    uint64_t sequence;
    char type;
    const char* payload; // NUL-terminated
    size_t length;
};

// A record to be written.
struct JournalEntry {
    char type;
    std::string payload;
};

// What a read found.
struct JournalReadInfo {
    int fromOld = 0;    // the log was read from "<stem>.old"
    int headless = 0;   // no whole version line (a log cut at its start)
    size_t records = 0; // whole records read
    uint64_t lastSequence = 0;
    long long validSize = 0; // bytes up to the end of the last whole record
    long long fileSize = 0;
    int damaged = 0; // a bad line with whole records after it (not a cut end)
};

struct ImapJournal {
    std::string directory;     // ends with "/"
    std::string stem;          // the name without ".jnl"
    int fd = -1;               // open for appending, or -1
    uint64_t nextSequence = 1; // the sequence number of the next record
    long long size = 0;        // bytes of the file, whole records only
    long long syncedSize = 0;  // bytes known to be on disk
    int failed = 0;            // the end of the file is not known: replace it first
    long long readSize = -1;   // the whole records of the last read, -1: not known

    ImapJournal() = default;
    ImapJournal(const ImapJournal&) = delete;
    ImapJournal& operator=(const ImapJournal&) = delete;
    ~ImapJournal();
};

void Journal_Init(ImapJournal* journal, const char* directory, const char* stem);
// Closes the file (nothing is written).
void Journal_Close(ImapJournal* journal);
std::string Journal_Path(const ImapJournal* journal);

// Reads the log, calling visit for each whole record in order: 1 read, 0
// there is no log, -1 a failure (reported) or a log of another version.
// The next sequence number becomes the last one read + 1 (when higher).
int Journal_Read(ImapJournal* journal, const std::function<void(const JournalRecord&)>& visit, JournalReadInfo* info);
// Opens the log for appending, creating it when missing (the new file and
// its directory entry are on disk when this returns); a cut end left by a
// crash is removed first.  0, or -1 reported.
int Journal_Open(ImapJournal* journal);
// Appends the records in one write, numbered from the next sequence number:
// 0 with *end the file's size after them, or -1 reported (nothing of them
// stays in the file).
int Journal_Append(ImapJournal* journal, const JournalEntry* entries, size_t count, long long* end);
// Puts the file on disk up to at least end: 0, or -1 reported (the log is
// then marked failed: it must be replaced before the next append).
int Journal_Sync(ImapJournal* journal, long long end);
// Replaces the log by one holding only the given records (numbered on from
// the next sequence number), on disk, and opens it for appending.  0, or -1.
int Journal_Replace(ImapJournal* journal, const JournalEntry* entries, size_t count);
// Removes the log (its replacement names too), the removal on disk.  0, or -1.
int Journal_Remove(ImapJournal* journal);

// One record at data (length bytes available): 1 with the record and *used
// the bytes of its line, 0 when the bytes hold no whole, checking record.
// The payload is copied into *payload (the record points into it).
int Journal_ParseLine(const char* data, size_t length, JournalRecord* record, size_t* used, std::string* payload);
// The record's line, CR LF ended.
std::string Journal_FormatLine(uint64_t sequence, char type, const std::string& payload);
uint32_t Journal_Checksum(const char* data, size_t length);

// The numbers of a UID set text ("1:5,7"), each range once, ascending or not;
// false when the text is not a UID set.
bool Journal_ParseUidSet(const char* text, std::vector<std::pair<uint32_t, uint32_t>>* ranges);
// Percent-encodes every byte that may not stand in a payload word (blank,
// control, "%", 127 and above); Journal_Decode undoes it (false when bad).
std::string Journal_Encode(const std::string& text);
bool Journal_Decode(const std::string& text, std::string* out);
