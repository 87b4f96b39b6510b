/*
 * Checks the flag words, index lines, dates and message files of a folder's records, mostly by
 * comparing results with literal text. Flags pass through formatting, parsing and a snapshot that
 * can be restored, and the index line test carries them through a file on disk into a second
 * record. The file tests write into a fresh directory and reach a message through its record,
 * whose uid and size decide which file is opened and how much of it is sent. Large ranges can
 * reach an output as an open descriptor, which RangeTaker records.
 */
#include "FolderMessage.h"

#include "ImapFile.h"
#include "ImapTestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// The budget goes in by address through room, apart from the real size of the buffer, so a test
// can make the list run out of room while out stays large enough. A failure becomes "<failed>",
// which cannot be mistaken for a list because lists begin with a parenthesis.
std::string Format(FlagWord word, FlagWord exclude = 0, int budget = FLAGLIST_BUDGET)
{
    char out[FLAGLIST_BUDGET];
    int room = budget;
    if (FlagWord_Format(word, out, &room, exclude) != FOLDER_OK)
        return "<failed>";
    return out;
}

TEST(FlagWordTest, ListsAreWrittenInAFixedOrder)
{
    // 0x1ff sets nine bits but yields eight names, so a bit without a name is passed over and is
    // not an error. The exclude mask removes bits before writing, even those set in the word.
    struct Case {
        FlagWord word;
        FlagWord exclude;
        const char* text;
    } cases[] = {
        {0, 0, "()"},
        {MSGFLAG_SEEN | MSGFLAG_ANSWERED, 0, "(\\Answered \\Seen)"},
        {0x1ff, 0, "(\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent X-Expunged \\*)"},
        {MSGFLAG_CLIENT | MSGFLAG_RECENT | MSGFLAG_EXPUNGED, MSGFLAG_RECENT | MSGFLAG_EXPUNGED,
         "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)"},
        {MSGFLAG_STAR_READ, 0, "()"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.word, c.exclude), c.text) << c.word;
    EXPECT_EQ(Format(MSGFLAG_SEEN, 0, 3), "<failed>");
    // The whole text "(\Seen \Draft)" takes 14 characters. The first flag would fit into 10, but
    // the call reports failure instead of a shortened list.
    EXPECT_EQ(Format(MSGFLAG_SEEN | MSGFLAG_DRAFT, 0, 10), "<failed>");
}

TEST(FlagWordTest, ParsingTakesKnownFlagsAndRefusesUnknownSystemFlags)
{
    // Names match in either case, the parentheses may be absent and repeated spaces count as one.
    // A backslash decides what happens to an unknown name: Junk is dropped and the rest kept,
    // while \Junk refuses the whole list.
    struct Case {
        const char* text;
        int result;
        FlagWord word;
    } cases[] = {
        {"(\\Seen \\Answered)", FOLDER_OK, MSGFLAG_SEEN | MSGFLAG_ANSWERED},
        {"\\seen   \\DRAFT", FOLDER_OK, MSGFLAG_SEEN | MSGFLAG_DRAFT},
        {"(\\Seen Junk)", FOLDER_OK, MSGFLAG_SEEN},
        {"(\\Seen \\Junk)", FOLDER_REFUSED, 0},
        {"(x-expunged \\Recent \\*)", FOLDER_OK, MSGFLAG_EXPUNGED | MSGFLAG_RECENT | MSGFLAG_STAR_READ},
        {"()", FOLDER_OK, 0},
    };
    for (const Case& c : cases) {
        // The odd starting value shows that the parser assigns the word and does not merely add
        // bits to it: "()" has to turn 12345 into 0.
        FlagWord word = 12345;
        EXPECT_EQ(FlagWord_ParseWord(c.text, &word), c.result) << c.text;
        if (c.result == FOLDER_OK) {
            EXPECT_EQ(word, c.word) << c.text;
        }
    }
}

TEST(MessageFlagsTest, ReplaceKeepsRecentAndMarksEveryFlagChanged)
{
    MessageFlags f;
    MessageFlags_Init(&f);
    f.word = MSGFLAG_RECENT | MSGFLAG_SEEN;
    MessageFlags_Snapshot(&f);
    EXPECT_FALSE(MessageFlags_Changed(&f));
    // Set replaces the word but carries \Recent over from the old one, so RECENT|SEEN set to DRAFT
    // becomes RECENT|DRAFT. Restore later brings back the word as it was at the snapshot, \Seen
    // included.
    MessageFlags_Set(&f, MSGFLAG_DRAFT);
    EXPECT_EQ(f.word, MSGFLAG_RECENT | MSGFLAG_DRAFT);
    EXPECT_TRUE(MessageFlags_Changed(&f));
    MessageFlags_Restore(&f);
    EXPECT_EQ(f.word, MSGFLAG_RECENT | MSGFLAG_SEEN);
}

TEST(FolderMessageTest, IndexLinesReadBackAndCutLongFields)
{
    FolderMessage m;
    std::string token(200, 't'), date(300, 'd');
    ASSERT_EQ(FolderMessage_SetAttributes(&m, 42, 3, "07-Feb-2024 10:11:12 +0100", 1234, 5, token.c_str()), FOLDER_OK);
    EXPECT_EQ(std::string(m.token), token.substr(0, 127));
    m.flags.word = MSGFLAG_SEEN | MSGFLAG_ANSWERED;
    MessageFlags_Set(&m.flags, MSGFLAG_SEEN); // the second list now holds every flag

    std::string dir = FreshDirectory("FolderMessageIndex");
    ImapFile* file = nullptr;
    ImapFile_Create(&file, dir.c_str(), "line", "idx", 0, IMAPFILE_MAILBOX_INDEX);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(FolderMessage_WriteIndexLine(&m, file), FOLDER_OK);
    // The file is closed before it is read back, so the comparison sees the finished line. Success
    // is 1 here, unlike the FOLDER_OK of the record functions.
    ASSERT_EQ(ImapFile_Close(&file), 1);
    std::string line = ReadFile(dir + "line.idx");
    EXPECT_EQ(line, "(42 3 5 " + token.substr(0, 127) +
                        " (\\Seen) (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent "
                        "X-Expunged \\*) 1234 \"07-Feb-2024 10:11:12 +0100\")\r\n");

    FolderMessage back;
    // The parser gets the line without its CRLF, hence the two characters cut from the end.
    ASSERT_EQ(FolderMessage_ParseIndexLine(&back, line.substr(0, line.size() - 2).c_str()), FOLDER_OK);
    EXPECT_EQ(back.uid, 42u);
    EXPECT_EQ(back.number, 3u);
    EXPECT_EQ(back.field, 5);
    EXPECT_EQ(back.size, 1234);
    EXPECT_EQ(back.flags.word, MSGFLAG_SEEN);
    // "\*" reads back as its own bit, which is never written.
    EXPECT_EQ(back.flags.changedList, (0x1ffu & ~MSGFLAG_STAR) | MSGFLAG_STAR_READ);
    EXPECT_STREQ(back.date, "07-Feb-2024 10:11:12 +0100");

    std::string longDate = "(1 1 0 a () () 9 \"" + date + "\")";
    ASSERT_EQ(FolderMessage_ParseIndexLine(&back, longDate.c_str()), FOLDER_OK);
    EXPECT_EQ(std::string(back.date), date.substr(0, 255));
    // In order: no text, too few fields, an unknown system flag inside an otherwise complete line,
    // and a line that ends after its flag lists. The third shows that a refused flag list fails
    // the whole line.
    const char* bad[] = {"", "(1 2 3)", "(1 2 3 a (\\Bogus) () 4 \"x\")", "(1 2 3 a () ()"};
    for (const char* b : bad)
        EXPECT_NE(FolderMessage_ParseIndexLine(&back, b), FOLDER_OK) << b;
}

TEST(FolderMessageTest, InternalDateCarriesTheZoneOffsetOfItsTime)
{
    // POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the
    // printed offset: EST5 gives -0500, and IST-5:30 moves 12:00 UTC to 17:30 +0530.
    struct Case {
        const char* zone;
        const char* text;
    } cases[] = {
        {"EST5", "15-Mar-2024 07:00:00 -0500"},
        {"IST-5:30", "15-Mar-2024 17:30:00 +0530"},
        {"UTC0", "15-Mar-2024 12:00:00 +0000"},
    };
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string old = saved != nullptr ? saved : "";
    time_t when = 1710504000; // 15 March 2024 12:00:00 UTC
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        char text[64];
        Time_InternalDate(when, text);
        EXPECT_STREQ(text, c.text) << c.zone;
    }
    // An unset TZ and an empty one mean different zones to the C library, so a variable that was
    // absent is removed again, not set to "".
    if (saved != nullptr)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    // The library keeps the zone it last read, so it has to read the restored variable or later
    // tests in this process could run in the last zone of the table.
    tzset();
}

TEST(FolderMessageTest, MessageFilesAreNeverReplaced)
{
    std::string dir = FreshDirectory("FolderMessageFiles");
    FolderMessage m;
    FolderMessage_SetAttributes(&m, 5, 1, nullptr, 0, 0, nullptr);
    EXPECT_STREQ(m.token, "NIL");
    // The file is named after the uid, 5, padded to seven digits, and not after the message
    // number, 1. The second write below meets that name and is refused, leaving the first bytes in
    // place.
    ASSERT_EQ(FolderMessage_WriteFile(&m, "first", 5, 0, dir.c_str()), FOLDER_OK);
    EXPECT_EQ(FolderMessage_WriteFile(&m, "second", 6, 0, dir.c_str()), FOLDER_REFUSED);
    EXPECT_EQ(ReadFile(dir + "D0000005.822"), "first");
    EXPECT_EQ(FolderMessage_FileExists(&m, dir.c_str()), 1);
    EXPECT_EQ(FolderMessage_DeleteFile(&m, dir.c_str()), FOLDER_OK);
    EXPECT_EQ(FolderMessage_FileExists(&m, dir.c_str()), 0);
}

// An output that takes every range offered to it as a file range.
class RangeTaker : public MessageOutput {
public:
    std::string written;
    std::string taken; // the bytes the descriptor it was given reads
    long long offset = -1, length = -1;
    void Write(const char* bytes, size_t size) override { written.append(bytes, size); }
    // The descriptor is read during the call, since nothing here keeps it open afterwards.
    // Returning true tells the sender that the range is dealt with, so no bytes should follow
    // through Write.
    bool TakeRange(int fd, long long from, long long size) override
    {
        offset = from;
        length = size;
        taken.assign(static_cast<size_t>(size), '\0');
        EXPECT_EQ(::pread(fd, taken.data(), taken.size(), static_cast<off_t>(from)), static_cast<ssize_t>(size));
        return true;
    }
};

TEST(FolderMessageTest, RangesOfTheMessageFileAreCopiedWithinTheRecordsSize)
{
    std::string dir = FreshDirectory("FolderMessageRanges");
    FolderMessage m;
    FolderMessage_SetAttributes(&m, 7, 1, nullptr, 10, 0, nullptr);
    ASSERT_EQ(FolderMessage_WriteFile(&m, "0123456789", 10, 0, dir.c_str()), FOLDER_OK);
    struct Case {
        long long recordSize, offset, length;
        int result;
        const char* bytes; // or the error number
        int error;
    } cases[] = {
        {10, 0, 10, FOLDER_OK, "0123456789", 0},
        {10, 3, 4, FOLDER_OK, "3456", 0},
        {10, 8, 5, FOLDER_OK, "89", 0}, // cut at the record's size
        {10, 10, 0, FOLDER_OK, "", 0},
        {6, 2, 10, FOLDER_OK, "2345", 0}, // the record's size, not the file's
        {10, 11, 1, FOLDER_FAILED, "", FOLDER_ERR_FILE_ACCESS},
        {12, 0, 12, FOLDER_FAILED, "", FOLDER_ERR_FILE_ACCESS}, // the file ends before its record
    };
    for (const Case& c : cases) {
        // Only the record's size changes between rows; the file keeps its ten bytes. With size 6,
        // a request for 10 bytes from offset 2 is cut to 6 - 2 = 4, giving "2345". An offset equal
        // to the size is a valid empty range, and one beyond it fails.
        m.size = c.recordSize;
        MessageBytes out;
        int error = 0;
        EXPECT_EQ(FolderMessage_SendRange(&m, dir.c_str(), &out, c.offset, c.length, &error), c.result)
            << c.offset << "+" << c.length;
        EXPECT_EQ(out.text, c.bytes) << c.offset << "+" << c.length;
        EXPECT_EQ(error, c.error) << c.offset << "+" << c.length;
    }
    FolderMessage gone;
    FolderMessage_SetAttributes(&gone, 8, 2, nullptr, 10, 0, nullptr);
    MessageBytes out;
    int error = 0;
    EXPECT_EQ(FolderMessage_SendRange(&gone, dir.c_str(), &out, 0, 10, &error), FOLDER_FAILED);
    EXPECT_EQ(error, FOLDER_ERR_FILE_MISSING);
}

TEST(FolderMessageTest, LargeRangesAreOfferedAsFileRanges)
{
    std::string dir = FreshDirectory("FolderMessageLargeRanges");
    std::string data;
    // Counting lines make the content differ from place to place, so a range read from a shifted
    // offset would not compare equal. The extra 100 bytes leave room for a range of
    // MESSAGE_KEEPOPEN bytes starting at 50.
    for (int i = 0; data.size() < MESSAGE_KEEPOPEN + 100; i++)
        data += std::to_string(i) + "\r\n";
    FolderMessage m;
    FolderMessage_SetAttributes(&m, 9, 1, nullptr, static_cast<long long>(data.size()), 0, nullptr);
    ASSERT_EQ(FolderMessage_WriteFile(&m, data.data(), m.size, 0, dir.c_str()), FOLDER_OK);
    int error = 0;
    // A stream that copies gets every byte through Write, in pieces.
    MessageBytes copied;
    ASSERT_EQ(FolderMessage_SendRange(&m, dir.c_str(), &copied, 50, m.size, &error), FOLDER_OK);
    EXPECT_EQ(copied.text, data.substr(50));
    // A stream that takes ranges is handed the open file and the range.
    RangeTaker taker;
    ASSERT_EQ(FolderMessage_SendRange(&m, dir.c_str(), &taker, 50, MESSAGE_KEEPOPEN, &error), FOLDER_OK);
    EXPECT_EQ(taker.offset, 50);
    EXPECT_EQ(taker.length, MESSAGE_KEEPOPEN);
    EXPECT_EQ(taker.taken, data.substr(50, MESSAGE_KEEPOPEN));
    EXPECT_EQ(taker.written, "");
    // Below the size a range is copied, also to a stream that takes ranges.
    RangeTaker small;
    // One byte less than the range above, which pins the limit: MESSAGE_KEEPOPEN itself is offered
    // as a range, and the length still at -1 shows that this one was not.
    ASSERT_EQ(FolderMessage_SendRange(&m, dir.c_str(), &small, 50, MESSAGE_KEEPOPEN - 1, &error), FOLDER_OK);
    EXPECT_EQ(small.length, -1);
    EXPECT_EQ(small.written, data.substr(50, MESSAGE_KEEPOPEN - 1));
}

} // namespace
