// The message cache "_imap.cache": every FETCH item and header search
// answered from a record is byte for byte the answer from the message file,
// for messages of every awkward shape; a damaged, cut, foreign or stale
// cache file costs only time.
#include "Fetch.h"

#include "FolderTestSupport.h"
#include "MessageCache.h"

#include "ErrMsg.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

const std::string MESSAGES[] = {
    "Subject: hi\r\nFrom: a@b\r\nTo: c@d\r\n\r\nhello\r\n",
    "From: a@b\r\nSubject: two\r\nSubject : spaced\r\nTo: c@d,\r\n e@f\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npreamble\r\n--b\r\n"
    "Content-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: inner\r\n\r\ninner body\r\n--b--\r\nepilogue\r\n",
    "Content-Type: message/rfc822\r\nFrom: outer@x\r\n\r\nSubject: in\r\nFrom: inner@y\r\n\r\nbody\r\n",
    "Subject: " + std::string(1013, 's') + "\r\nFrom: a@b\r\n\r\nbody\r\n",
    "From: a@b\r\nSubject: no body",
    // A lone CR ends a line for the searches, not for the sections.
    "Subject: a\rFrom: evil@x\r\nTo: t@u\r\n\r\nbody\r\n",
    std::string("Subject: nul\0hidden\r\nFrom: a@b\r\n\r\nx\r\n", 36),
    "To: a@b,\r\n\tc@d\r\nSubject : spaced\r\nX-Other: o\r\n more\r\nCC: e@f\r\nBcc: g@h\r\n\r\nbody\r\n",
    " folded first\r\nSubject: s\r\n\r\nb\r\n",
    std::string(200, 'N') + ": v\r\nSubject: unparsed\r\n\r\nbody\r\n",
    "Subject: lf\nFrom: a@b\nReferences: <x@y>\n <z@w>\n\nbody\n",
    "Content-Type: multipart/mixed\r\n\r\n--x\r\nfoo\r\n",
    "From: a@b\r\nSubject: " + std::string(1014, 'q'),
    "To: group: a@b, c@d;\r\nFrom: \"Q\\\"uote\" <q@x>\r\nReply-To: r@s\r\nSender: t@u\r\n"
    "Subject: =?utf-8?q?x?= \"quoted\"\r\nDate: Mon, 7 Feb 1994 21:52:25 -0800 (PST)\r\n"
    "Message-ID: <m@id>\r\nIn-Reply-To: <i@r>\r\n\r\nbody\r\n",
    "Content-Type: multipart/alternative; boundary=x; extra=1\r\nSubject: alt\r\n\r\n--x\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n"
    "plain\r\n--x\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--x--\r\n",
};

const char* const ITEMS[] = {
    "ENVELOPE",
    "BODYSTRUCTURE",
    "BODY",
    "BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]",
    "BODY.PEEK[HEADER.FIELDS (subject)]<3.7>",
    "BODY.PEEK[HEADER.FIELDS (References Reply-To)]",
    "BODY.PEEK[HEADER.FIELDS (X-Other)]",
    "BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT)]",
    "BODY.PEEK[HEADER]",
    "BODY.PEEK[TEXT]",
    "BODY.PEEK[TEXT]<2.3>",
    "BODY.PEEK[1]",
    "BODY.PEEK[1.MIME]",
    "BODY.PEEK[2]",
    "BODY.PEEK[2.HEADER]",
    "BODY.PEEK[2.HEADER.FIELDS (subject)]",
    "BODY.PEEK[2.TEXT]",
    "BODY.PEEK[2.1]",
    "BODY.PEEK[3]",
    "BODY.PEEK[1.1]",
    "BODY.PEEK[]",
    "BODY.PEEK[]<2.5>",
    "RFC822.SIZE",
    "RFC822.HEADER",
    "RFC822.TEXT.PEEK",
    "FULL",
};

const char* const CRITERIA[] = {
    "SUBJECT hi",
    "SUBJECT spaced",
    "SUBJECT hidden",
    "SUBJECT nul",
    "SUBJECT \"\"",
    "SUBJECT ssss",
    "SUBJECT qqqqqqqqqq",
    "FROM a@b",
    "FROM evil",
    "FROM uote",
    "TO c@d",
    "TO e@f",
    "TO group",
    "CC e@f",
    "BCC g@h",
    "HEADER References z@w",
    "HEADER Message-ID m@id",
    "HEADER X-Other more",
    "HEADER Subject unparsed",
    "HEADER To \"\"",
    "FROM \"\"",
    "SUBJECT s",
    "OR SUBJECT alt TO t@u",
};

class FetchCacheTest : public ViewTest {
protected:
    void SetUp() override
    {
        ViewTest::SetUp();
        openWith(MESSAGES, false);
    }
    MessageCache* cache() { return &view->folder->cache; }
    std::string cachePath() { return account->folderDirectory("INBOX") + MESSAGECACHE_NAME; }
    // Without a cache, every answer comes from the message files.
    void withoutCache()
    {
        MessageCache_Close(cache());
        cache()->opened = 1;
        cache()->failed = 1;
    }
    // The cache read again from its file.
    void reopenCache() { MessageCache_Init(cache(), view->folder->directory, view->folder->uidValidity); }
    std::string fetch(const std::string& set, const char* items)
    {
        auto ranges = Set(set.c_str());
        int e = 0;
        int r = Fetch_Run(view, ranges.data(), items, capture.out(), &e);
        return capture.take() + " -> " + std::to_string(r) + "/" + std::to_string(e);
    }
    std::string search(const char* criteria)
    {
        std::string text = criteria;
        char* argv[] = {text.data()};
        int error = 0;
        int r = Search_Folder(view, 1, argv, 0, capture.out(), &error);
        return capture.take() + " -> " + std::to_string(r) + "/" + std::to_string(error);
    }
    // Every answer of every message, item by item.
    std::vector<std::string> answers()
    {
        std::vector<std::string> out;
        for (size_t n = 1; n <= std::size(MESSAGES); n++)
            for (const char* item : ITEMS)
                out.push_back(fetch(std::to_string(n), item));
        for (const char* c : CRITERIA)
            out.push_back(search(c));
        return out;
    }
    void expectSame(const std::vector<std::string>& want, const std::vector<std::string>& got)
    {
        ASSERT_EQ(want.size(), got.size());
        size_t row = 0;
        for (size_t n = 1; n <= std::size(MESSAGES); n++)
            for (const char* item : ITEMS) {
                EXPECT_EQ(want[row], got[row]) << "message " << n << " " << item;
                row++;
            }
        for (const char* c : CRITERIA) {
            EXPECT_EQ(want[row], got[row]) << c;
            row++;
        }
    }
};

TEST_F(FetchCacheTest, RecordsAnswerAsTheFilesDo)
{
    // The records were made when the messages were appended.
    struct stat status;
    ASSERT_EQ(stat(cachePath().c_str(), &status), 0);
    EXPECT_GT(status.st_size, MESSAGECACHE_HEADERSIZE);
    std::vector<std::string> fromCache = answers();
    reopenCache();
    std::vector<std::string> fromFile = answers();
    expectSame(fromCache, fromFile);
    withoutCache();
    std::vector<std::string> fromFiles = answers();
    expectSame(fromFiles, fromCache);
    // The answers are the messages' own (spot checks of the table).
    EXPECT_NE(fromFiles[0].find("ENVELOPE (NIL \"hi\" ((NIL NIL \"a\" \"b\"))"), std::string::npos) << fromFiles[0];
}

TEST_F(FetchCacheTest, ARecordNeedsNoMessageFile)
{
    // With the files gone, the cached items still answer; the file's bytes
    // do not.
    std::string before = fetch("1", "(ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (FROM TO)])");
    std::string dir = account->folderDirectory("INBOX");
    std::string file = dir + "D0000001.822", moved = dir + "moved";
    ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
    EXPECT_EQ(fetch("1", "(ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (FROM TO)])"), before);
    EXPECT_EQ(search("SUBJECT hi"), "* SEARCH 1\r\n -> 0/0");
    // An item that reads the file skips the message as without the cache.
    EXPECT_EQ(fetch("1", "BODY.PEEK[TEXT]"), " -> -1/27");
    ASSERT_EQ(rename(moved.c_str(), file.c_str()), 0);
}

TEST_F(FetchCacheTest, DamagedForeignAndStaleFilesCostOnlyTime)
{
    std::vector<std::string> want = answers();
    std::string path = cachePath();
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    const long long size = status.st_size;
    struct Case {
        const char* name;
        long long offset; // where a byte is changed (-1: none)
        long long cutTo;  // the length it is cut to (-1: not cut)
    } cases[] = {
        {"a byte of the header (version or UIDVALIDITY)", 9, -1},
        {"a byte inside the first record", MESSAGECACHE_HEADERSIZE + 40, -1},
        {"a byte of the last record", size - 3, -1},
        {"the last record cut", -1, size - 5},
        {"only the header left", -1, MESSAGECACHE_HEADERSIZE},
        {"empty", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCache_Close(cache());
        if (c.offset >= 0) {
            int fd = open(path.c_str(), O_RDWR);
            char byte = 0;
            ASSERT_EQ(pread(fd, &byte, 1, c.offset), 1);
            byte ^= 0x5a;
            ASSERT_EQ(pwrite(fd, &byte, 1, c.offset), 1);
            close(fd);
        }
        if (c.cutTo >= 0) {
            ASSERT_EQ(truncate(path.c_str(), c.cutTo), 0);
        }
        reopenCache();
        expectSame(want, answers());
        // The answers made the missing records again: read back, they hold.
        reopenCache();
        expectSame(want, answers());
    }
    // A record whose message no longer matches (another size in the index)
    // is not used.
    FolderMessage* m = ImapFolder_FindUid(view->folder, 1);
    ASSERT_NE(m, nullptr);
    std::pair<const char*, size_t> payload;
    EXPECT_TRUE(MessageCache_Find(cache(), 1, m->size, m->date, &payload));
    EXPECT_FALSE(MessageCache_Find(cache(), 1, m->size + 1, m->date, &payload));
    EXPECT_FALSE(MessageCache_Find(cache(), 1, m->size, "01-Jan-2000 00:00:00 +0000", &payload));
    // Another UIDVALIDITY: the file starts anew.
    MessageCache_Init(cache(), view->folder->directory, view->folder->uidValidity + 1);
    EXPECT_FALSE(MessageCache_Find(cache(), 1, m->size, m->date, &payload));
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, MESSAGECACHE_HEADERSIZE);
}

class CacheCompactionTest : public ViewTest {};

TEST_F(CacheCompactionTest, MostlyDeadRecordsAreDroppedWhenTheFolderGoesIdle)
{
    // Records of long headers, most of whose messages are then removed: when
    // the folder goes idle the cache is written again with the records of
    // the messages that stay, which still answer as their files do.
    std::vector<std::string> messages;
    for (int i = 0; i < 400; i++)
        messages.push_back("Subject: " + std::to_string(i) + " " + std::string(1200, 'x') +
                           "\r\nFrom: a@b\r\n\r\nbody " + std::to_string(i) + "\r\n");
    openWith(messages);
    std::string path = account->folderDirectory("INBOX") + MESSAGECACHE_NAME;
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_GT(before.st_size, 1 << 20);
    StoreItem deleted = Item("+FLAGS.SILENT", "(\\Deleted)");
    auto rest = Set("11:*");
    int error = 0, count = 0;
    ASSERT_EQ(Mbx_Store(view, &deleted, rest.data(), nullptr, &error), 0);
    ASSERT_EQ(Mbx_Expunge(view, nullptr, nullptr, &count, &error), 0);
    account->close(&view);
    account->reload(); // the idle folder is flushed and freed
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_LT(after.st_size, before.st_size / 10);
    view = account->open("INBOX", false);
    ASSERT_NE(view, nullptr);
    // The records of the ten came through the rewrite.
    for (uint32_t uid = 1; uid <= 10; uid++) {
        FolderMessage* m = ImapFolder_FindUid(view->folder, uid);
        ASSERT_NE(m, nullptr);
        std::pair<const char*, size_t> payload;
        EXPECT_TRUE(MessageCache_Find(&view->folder->cache, uid, m->size, m->date, &payload)) << uid;
    }
    auto ten = Set("1:10");
    Capture c;
    ASSERT_EQ(Fetch_Run(view, ten.data(), "(ENVELOPE BODY.PEEK[HEADER.FIELDS (SUBJECT)])", c.out(), &error), 0);
    std::string fromCache = c.take();
    MessageCache_Close(&view->folder->cache);
    view->folder->cache.opened = 1;
    view->folder->cache.failed = 1;
    ASSERT_EQ(Fetch_Run(view, ten.data(), "(ENVELOPE BODY.PEEK[HEADER.FIELDS (SUBJECT)])", c.out(), &error), 0);
    EXPECT_EQ(c.take(), fromCache);
    EXPECT_NE(fromCache.find("\r\nSubject: 9 xxx"), std::string::npos);
}

} // namespace
