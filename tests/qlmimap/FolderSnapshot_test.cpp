// The image of a folder's index, "_imap.snap": an open after a clean stop
// takes the select data from it and reads no record until an operation
// needs one, and every session sees what the index and the log hold; the
// image is set aside whenever it is not the image of the index in place
// (a log beside it, an index another writer changed, damage, another byte
// order), and the rebuild from the message files never takes it for one.
#include "FolderTestSupport.h"

#include "RowName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// Another process on the same mailbox: its own folder list, loaded from
// the files, whose views are closed before it goes (it writes nothing of its
// own at the end, as a process that stops).
class Process {
public:
    explicit Process(const std::string& m) : mailbox(m)
    {
        FolderList_Init(&list);
        EXPECT_EQ(FolderList_Load(mailbox.c_str(), &list), 0);
    }
    ~Process()
    {
        for (FolderView*& v : views) {
            int count = 0, error = 0;
            Mbx_CloseView(v, 0, &count, &error);
            Mbx_FreeView(&v);
        }
        FolderList_Free(&list);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // EXAMINE (or SELECT) of INBOX: the view, its select data in *data.
    FolderView* open(std::string* data, bool readWrite = false)
    {
        Capture c;
        FolderView* v =
            OpenFolderView(&list, mailbox, "INBOX", &session, readWrite ? MBX_READWRITE : MBX_READONLY, c.out());
        EXPECT_NE(v, nullptr);
        *data = c.take();
        if (v != nullptr)
            views.push_back(v);
        return v;
    }

    std::string mailbox;
    FolderList list;
    std::vector<FolderView*> views;
    int session = 0;
};

// What a session finds out of the folder beyond the select data.
std::string Contents(FolderView* view)
{
    Capture c;
    int error = 0;
    Fetch_Run(view, Set("1:*").data(), "(UID FLAGS RFC822.SIZE)", c.out(), &error);
    for (const char* key : {"UNSEEN", "DELETED", "RECENT"}) {
        char* argv[] = {const_cast<char*>(key)};
        Search_Folder(view, 1, argv, 0, c.out(), &error);
    }
    return c.take();
}

bool RecordsRead(FolderView* view)
{
    ImapLockHold hold(&view->folder->lock);
    return view->folder->recordsRead != 0;
}

void ChangeByte(const std::string& path, off_t at)
{
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    if (at < 0)
        at += st.st_size;
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, at), 1);
    c ^= 0x20;
    ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
    ::close(fd);
}

class SnapshotTest : public AccountTest {
protected:
    std::string inbox() { return account->folderDirectory("INBOX"); }
    int store(FolderView* view, const char* set, const char* item, const char* flags)
    {
        StoreItem s = Item(item, flags);
        int error = 0;
        return Mbx_Store(view, &s, Set(set).data(), nullptr, &error) == 0 ? 0 : error;
    }
    // Eight messages: seen, flagged, \Deleted, one marked X-Expunged (kept
    // in the index while a session has the folder open), and three the last
    // SELECT did not see.
    void fill(FolderView** selected)
    {
        for (int i = 1; i <= 5; i++)
            ASSERT_NE(account->append("INBOX", MessageText(i), i % 2 ? "(\\Seen)" : nullptr), 0u);
        static int owner = 0;
        *selected = account->open("INBOX", true, &owner);
        ASSERT_NE(*selected, nullptr);
        ASSERT_EQ(store(*selected, "2", "+FLAGS.SILENT", "(\\Flagged \\Deleted)"), 0);
        int count = 0, error = 0;
        ASSERT_EQ(Mbx_Expunge(*selected, nullptr, nullptr, &count, &error), 0);
        ASSERT_EQ(store(*selected, "3", "+FLAGS.SILENT", "(\\Deleted)"), 0);
        for (int i = 6; i <= 8; i++)
            ASSERT_NE(account->append("INBOX", MessageText(i), i == 7 ? "(\\Seen)" : nullptr), 0u);
    }
    // The orderly stop: the logs folded into the indexes, images beside.
    void stop() { FolderList_Checkpoint(&account->list, account->mailbox.c_str()); }
};

TEST_F(SnapshotTest, AnOpenAfterACleanStopReadsNoRecordAndFindsWhatTheIndexHolds)
{
    FolderView* selected = nullptr;
    fill(&selected);
    stop();
    ASSERT_TRUE(FileExists(inbox() + "_imap.snap"));
    ASSERT_FALSE(FileExists(inbox() + "_imaplog.jnl"));
    std::string fromImage, fromIndex, contentsOfImage, contentsOfIndex;
    {
        Process later(account->mailbox);
        FolderView* view = later.open(&fromImage);
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(RecordsRead(view));
        uint32_t highest = 0, count = 0;
        ASSERT_EQ(Mbx_GetCounts(view, &highest, &count), 0);
        EXPECT_EQ(highest, 8u);
        EXPECT_EQ(count, 7u);
        EXPECT_FALSE(RecordsRead(view));
        contentsOfImage = Contents(view);
        EXPECT_TRUE(RecordsRead(view));
    }
    ::unlink((inbox() + "_imap.snap").c_str());
    {
        Process later(account->mailbox);
        FolderView* view = later.open(&fromIndex);
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(RecordsRead(view));
        contentsOfIndex = Contents(view);
    }
    EXPECT_EQ(fromImage, fromIndex);
    EXPECT_EQ(fromImage, "* 7 EXISTS\r\n* 3 RECENT\r\n* OK [UNSEEN 3] First unseen\r\n"
                         "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 9] Predicted next UID\r\n"
                         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                         "* OK [PERMANENTFLAGS ()] Read-only folder\r\n");
    EXPECT_EQ(contentsOfImage, contentsOfIndex);
    EXPECT_NE(contentsOfImage.find("* 3 FETCH (UID 4 FLAGS (\\Deleted) RFC822.SIZE"), std::string::npos)
        << contentsOfImage;
    // The index read whole (no image) wrote one: the next open takes it.
    ASSERT_TRUE(FileExists(inbox() + "_imap.snap"));
    {
        Process later(account->mailbox);
        std::string data;
        FolderView* view = later.open(&data);
        EXPECT_EQ(data, fromImage);
        EXPECT_FALSE(RecordsRead(view));
    }
    account->close(&selected);
}

// Each row puts the folder in a state after the clean stop (or instead of
// it); a new process must then find what the index and the log hold.
struct Aside {
    const char* name;
    std::function<void(const std::string& directory, Account* account)> change;
    bool imageTaken; // the open may still take the counts from the image
};

class ImageSetAside : public SnapshotTest, public ::testing::WithParamInterface<Aside> {};

TEST_P(ImageSetAside, ANewProcessFindsWhatTheIndexAndTheLogHold)
{
    FolderView* selected = nullptr;
    fill(&selected);
    stop();
    account->close(&selected);
    GetParam().change(inbox(), account.get());
    Process later(account->mailbox);
    std::string data;
    FolderView* view = later.open(&data);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(!RecordsRead(view), GetParam().imageTaken);
    std::map<uint32_t, FlagWord> seen;
    for (const ViewEntry& e : Entries(view))
        seen[e.uid] = e.word & ~MSGFLAG_RECENT;
    // The process that read the index whole left a sound image of it, which
    // the next one takes (with a log beside, none is taken).
    if (!FileExists(inbox() + "_imaplog.jnl")) {
        SnapshotFacts facts;
        MessageTable records;
        ASSERT_EQ(FolderSnapshot_ReadFacts(inbox().c_str(), &facts), 1);
        EXPECT_EQ(FolderSnapshot_ReadRecords(inbox().c_str(), facts, &records), 1);
    }
    {
        Process next(account->mailbox);
        std::string again;
        FolderView* v = next.open(&again);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(!RecordsRead(v), !FileExists(inbox() + "_imaplog.jnl"));
        EXPECT_EQ(again, data);
    }
    // What a reader of the index and the log alone finds.
    std::map<uint32_t, FlagWord> truth = DiskFlags(inbox());
    ASSERT_GE(truth.size(), 8u);
    for (auto it = truth.begin(); it != truth.end();)
        it = (it->second & MSGFLAG_EXPUNGED) ? truth.erase(it) : std::next(it);
    EXPECT_EQ(seen, truth);
    EXPECT_NE(data.find("* " + std::to_string(truth.size()) + " EXISTS\r\n"), std::string::npos) << data;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ImageSetAside,
    ::testing::Values(Aside{"nothing changed", [](const std::string&, Account*) {}, true},
                      Aside{"a writer that knows only the index changed a flag",
                            [](const std::string& d, Account*) {
                                std::string index = ReadFile(d + "_imap.idx");
                                size_t at = index.find("(4 ");
                                ASSERT_NE(at, std::string::npos);
                                size_t list = index.find("()", at);
                                ASSERT_NE(list, std::string::npos);
                                index.replace(list, 2, "(\\Answered)");
                                WriteFile(d + "_imap.idx", index);
                            },
                            false},
                      Aside{"a message delivered by a process that stopped before it closed the folder",
                            [](const std::string& d, Account*) {
                                ImapFolder folder;
                                ImapFolder_Construct(&folder, d.c_str(), 1);
                                FolderView view;
                                FolderView_Construct(&view, &folder, nullptr);
                                uint32_t next = 0, uid = 0, validity = 0;
                                int error = 0;
                                view.readWrite = 1;
                                ASSERT_EQ(FolderView_OpenReadWrite(&view, nullptr, &next, &error), 0);
                                std::string text = MessageText(9);
                                ASSERT_EQ(FolderView_AppendMessage(&view, "(\\Flagged)", nullptr, text.data(), nullptr,
                                                                   static_cast<long long>(text.size()), 0, &error, &uid,
                                                                   &validity),
                                          0);
                                int count = 0;
                                FolderView_Detach(&view, 0, &count, &error);
                                ImapFolder_Destruct(&folder); // no clean close: the log stays
                                ASSERT_TRUE(FileExists(d + "_imaplog.jnl"));
                            },
                            false},
                      Aside{"the image's header damaged",
                            [](const std::string& d, Account*) { ChangeByte(d + "_imap.snap", 40); }, false},
                      Aside{"the image's records damaged (found once they are read)",
                            [](const std::string& d, Account*) {
                                // The flag word of UID 1 (\Seen), the first record after the
                                // header (its size at byte 16): another bit set.
                                std::string image = ReadFile(d + "_imap.snap");
                                ASSERT_GT(image.size(), 20u);
                                uint32_t header = 0;
                                std::memcpy(&header, image.data() + 16, 4);
                                size_t at = image.find(std::string("\x01\0\0\0\x08\0\0\0", 8), header);
                                ASSERT_EQ(at, header);
                                ASSERT_NE(at, std::string::npos);
                                ChangeByte(d + "_imap.snap", static_cast<off_t>(at + 4));
                            },
                            true},
                      Aside{"an image of another byte order",
                            [](const std::string& d, Account*) { ChangeByte(d + "_imap.snap", 8); }, false},
                      Aside{"an image cut short",
                            [](const std::string& d, Account*) {
                                std::string image = ReadFile(d + "_imap.snap");
                                WriteFile(d + "_imap.snap", image.substr(0, image.size() - 10));
                            },
                            true},
                      Aside{"no image", [](const std::string& d, Account*) { ::unlink((d + "_imap.snap").c_str()); },
                            false}),
    QLM_ROW_NAMES(Aside, name));

TEST_F(SnapshotTest, TheRebuildFromTheMessageFilesTakesNoImageForAMessage)
{
    FolderView* selected = nullptr;
    fill(&selected);
    stop();
    account->close(&selected);
    FolderList_CloseIdle(&account->list);
    // The index goes; the image that named it stays, and a stray copy too.
    std::string d = inbox();
    ::unlink((d + "_imap.idx").c_str());
    ::unlink((d + "_imap.old").c_str());
    WriteFile(d + "_imap.snap.new", ReadFile(d + "_imap.snap"));
    Process later(account->mailbox);
    std::string data;
    FolderView* view = later.open(&data);
    ASSERT_NE(view, nullptr);
    std::vector<uint32_t> uids;
    for (const ViewEntry& e : Entries(view)) {
        uids.push_back(e.uid);
        EXPECT_EQ(e.word & ~MSGFLAG_RECENT, 0u) << e.uid; // a rebuild knows no flags
    }
    EXPECT_EQ(uids, (std::vector<uint32_t>{1, 3, 4, 5, 6, 7, 8}));
}

} // namespace
