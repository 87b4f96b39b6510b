// The parts of the POP3 server that its files share (Pop3.h, Pop3Mailbox.h
// and Pop3Measure.h are the interfaces), each defined in the file of its
// job:
//   Pop3.cpp         the session and its event records
//   Pop3Mailbox.cpp  the hold: its lock file, the arrival order, the scan
//                    and the deletions
//   Pop3Measure.cpp  the measuring of message files and their envelopes
//   Pop3Index.cpp    the index file "_Messages.idx"
// Only these files include it.
#pragma once

#include "MsgFile.h"
#include "Pop3Mailbox.h"
#include "qlmutil.h"

#include <initializer_list>
#include <string>

namespace pop3 {

// RETR's first line, before the return path; STAT and LIST count it.
const char* const returnPathField = "Return-Path: ";

// ---------------------------------------------------------------------------
// Event records (Pop3.cpp).

struct Field {
    const char* name;
    const char* value;   // fields without a value are left out,
    bool always = false; // unless they are always written (empty)
};

void writeRecord(const char* log, std::initializer_list<Field> fields);

// ---------------------------------------------------------------------------
// Reading message files (Pop3Measure.cpp; postFile: Pop3Mailbox.cpp).

// Posts text with the path as its "Filename".
void postFile(const char* text, const std::string& path);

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
    int close() { return Store_CloseFile(&file); }
};

// Reads the envelope up to the DATA line.  1 at the message text, 0 when the
// file is bad (posted), below 0 on a read failure (posted).
int readEnvelope(MsgFileReader* reader);

// ---------------------------------------------------------------------------
// The message list and its arrival order (Pop3Mailbox.cpp).

Pop3Message* newEntry(const char* fileName, const char* receivedId, int size, int flags, unsigned long long arrival);
void freeEntry(Pop3Message** entry);

// 1 with the key of a store name, 0 for another name.
bool storeNameKey(const char* name, unsigned long long* key);
unsigned long long arrivalOf(const Pop3Hold* hold, unsigned long long key);
bool arrivalLess(unsigned long long a, const char* nameA, unsigned long long b, const char* nameB);

// What the status of a listed file tells: its arrival and whether it may
// differ from what the index holds.
struct FileFacts {
    std::string name;
    unsigned long long arrival = 0;
    bool changed = true;
};

// False when the file is gone (or unusable: it would not be measured).
bool fileFacts(const Pop3Hold* hold, const char* name, FileFacts* facts);

// ---------------------------------------------------------------------------
// The message index (Pop3Index.cpp).

// Loads "_Messages.idx": each entry unconfirmed, in list order.  A missing
// file is an empty list.  -1 when the file can't be opened; a read error is
// written to "Errors" and what was read stays.
int loadIndex(Pop3Hold* hold);

// Writes "_Messages.idx" whole through a temporary file and a rename, for
// the entries that are not unconfirmed; on disk (the data before the rename,
// the directory after it) when the hold ends.
int writeIndex(Pop3Hold* hold);

} // namespace pop3
