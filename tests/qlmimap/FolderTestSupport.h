// Helpers of the folder store's tests: captured responses, an account
// directory, and short forms of the facade's calls.
#pragma once

#include "../Utilities/MemChannel.h"
#include "Args.h"
#include "ErrMsg.h"
#include "Fetch.h"
#include "FolderList.h"
#include "FolderView.h"
#include "ImapFile.h"
#include "ImapFolder.h"
#include "ImapTestEnv.h"
#include "Mbx.h"
#include "Response.h"
#include "Search.h"
#include "Str.h"
#include "Updates.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// What the commands of a test wrote, collected per call.
class Capture {
public:
    Capture()
    {
        client = channel.open();
        Response_Open(&writer, &client, nullptr);
    }
    ~Capture()
    {
        Response_Close(&writer, nullptr, nullptr);
        BufIo_Close(&client);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    ResponseWriter* out() { return writer; }
    // The same writer as the folder store's report.
    FolderReport* report()
    {
        updates = std::make_unique<ResponseReport>(writer);
        return updates.get();
    }
    // Everything written since the last call.
    std::string take()
    {
        BufIo_Flush(&client);
        std::string text = channel.output;
        channel.output.clear();
        return text;
    }

    MemChannel channel;
    BufIo* client = nullptr;
    ResponseWriter* writer = nullptr;
    std::unique_ptr<ResponseReport> updates;
};

// A parsed set: "*" stands for limit.
inline std::vector<SequenceRange> Set(const char* text, int uid = 0, uint32_t limit = 1000000)
{
    std::vector<SequenceRange> ranges(SEQUENCE_MAXRANGES);
    EXPECT_EQ(SequenceSet_Parse(limit, uid, text, ranges.data()), 1) << text;
    return ranges;
}

inline StoreItem Item(const char* item, const char* flags)
{
    StoreItem s{};
    EXPECT_EQ(StoreItem_Parse(item, flags, &s), 0) << item << " " << flags;
    return s;
}

inline std::string MessageText(int n)
{
    return "Subject: message " + std::to_string(n) + "\r\n\r\nBody of " + std::to_string(n) + "\r\n";
}

// A view on a folder of the list (null on failure, the result in *error).
inline FolderView* OpenFolderView(FolderList* list, const std::string& mailbox, const char* name, void* session,
                                  int mode, ResponseWriter* output, int* error = nullptr, uint32_t* validity = nullptr)
{
    FolderView* view = nullptr;
    int e = 0;
    uint32_t v = 0;
    ResponseReport report(output);
    int r = FolderList_OpenFolder(session, mode, list, name, &view, output != nullptr ? &report : nullptr,
                                  mailbox.c_str(), &e, &v);
    if (error != nullptr)
        *error = e;
    if (validity != nullptr)
        *validity = v;
    return r == 0 ? view : nullptr;
}

// The entries of a view as its session sees them, in order: UID and flag
// word (\Recent the session's own).
struct ViewEntry {
    uint32_t uid;
    FlagWord word;
};
inline std::vector<ViewEntry> Entries(FolderView* view)
{
    std::vector<ViewEntry> out;
    if (view->folder == nullptr)
        return out;
    ImapLockHold hold(&view->folder->lock);
    FolderView_ForEachEntry(view, [&](FolderMessage* m, uint32_t, FlagWord word) {
        out.push_back({m->uid, word});
        return true;
    });
    return out;
}

// The records of a folder in memory, in UID order (read when they are not).
inline std::vector<FolderMessage*> Records(ImapFolder* folder)
{
    std::vector<FolderMessage*> out;
    ImapLockHold hold(&folder->lock);
    if (ImapFolder_LoadRecords(folder) == FOLDER_OK)
        ImapFolder_ForEachMessage(folder, [&](FolderMessage* m) {
            out.push_back(m);
            return true;
        });
    return out;
}

// What a new process finds in a folder directory (index and log read
// afresh, as after a crash): UID -> flag word without \Recent; empty when
// the folder does not read.  *nextUid, when given, the next UID.
inline std::map<uint32_t, FlagWord> DiskFlags(const std::string& directory, uint32_t* nextUid = nullptr)
{
    ImapFolder folder;
    ImapFolder_Construct(&folder, directory.c_str(), 1);
    std::map<uint32_t, FlagWord> out;
    {
        ImapLockHold hold(&folder.lock);
        if (ImapFolder_ReadIndex(&folder) == FOLDER_OK)
            for (FolderMessage* m : Records(&folder))
                out[m->uid] = m->flags.word & ~MSGFLAG_RECENT;
        if (nextUid != nullptr)
            *nextUid = folder.nextUid;
    }
    ImapFolder_Destruct(&folder);
    return out;
}

// An account: a mailbox directory with its folder list loaded.
class Account {
public:
    explicit Account(const std::string& name)
    {
        mailbox = FreshDirectory(name);
        mailbox.pop_back();
        root = mailbox + "/@folders";
        FolderList_Init(&list);
    }
    ~Account() { FolderList_Free(&list); }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    int load() { return FolderList_Load(mailbox.c_str(), &list); }
    // Drops the list from memory and loads it again, as at a new LOGIN.
    void reload()
    {
        FolderList_CloseIdle(&list);
        FolderList_Free(&list);
        list.loaded = 0;
        list.marker = MARKER_UNKNOWN;
        ASSERT_EQ(load(), 0);
    }

    int create(const char* name)
    {
        int error = 0;
        int r = FolderList_Create(&list, mailbox.c_str(), name, &error);
        lastError = error;
        return r;
    }
    // Opens a view (read-write for SELECT); null on failure (lastError).
    FolderView* open(const char* name, bool readWrite = true, void* session = nullptr, ResponseWriter* output = nullptr)
    {
        return OpenFolderView(&list, mailbox, name, session != nullptr ? session : this,
                              readWrite ? MBX_READWRITE : MBX_READONLY, output, &lastError);
    }
    void close(FolderView** view, bool expunge = false)
    {
        int count = 0, error = 0;
        Mbx_CloseView(*view, expunge ? 1 : 0, &count, &error);
        Mbx_FreeView(view);
    }
    // APPEND through a temporary view: the UID, or 0 (lastError).
    uint32_t append(const char* folder, const std::string& text, const char* flags = nullptr)
    {
        FolderView* view = OpenFolderView(&list, mailbox, folder, nullptr, MBX_READWRITE, nullptr, &lastError);
        if (view == nullptr)
            return 0;
        int error = 0;
        uint32_t uid = 0, validity = 0;
        int r = Mbx_Append(view, flags, nullptr, text.data(), nullptr, static_cast<long long>(text.size()), &error,
                           &uid, &validity, 0);
        lastError = error;
        close(&view);
        return r == 0 ? uid : 0;
    }
    std::string folderDirectory(const char* name)
    {
        KeyedListNode* node = KeyedList_FindNode(&list.entries, name);
        while (node != nullptr && node->key != nullptr && std::string(node->key) == name) {
            auto* e = static_cast<FolderEntry*>(node->value);
            if (!e->deleted)
                return root + "/" + e->directory + "/";
            node = node->next;
        }
        return std::string();
    }
    FolderEntry* entry(const char* name)
    {
        KeyedListNode* node = KeyedList_FindNode(&list.entries, name);
        while (node != nullptr && node->key != nullptr && std::string(node->key) == name) {
            auto* e = static_cast<FolderEntry*>(node->value);
            if (!e->deleted)
                return e;
            node = node->next;
        }
        return nullptr;
    }
    std::string listing(const char* pattern = "*")
    {
        Capture c;
        Imap_ListFolders(&list, "", pattern, c.out(), "", "");
        return c.take();
    }

    std::string mailbox;
    std::string root;
    FolderList list;
    int lastError = 0;
};

// The fixture of the folder tests: an account with its INBOX, without the
// flushes to disk (a test's process is not cut off from the disk).
class AccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImapFile_SetSyncHook([](int) { return 0; });
        account = std::make_unique<Account>(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(account->load(), 0);
        ASSERT_EQ(FolderList_EnsureInbox(&account->list, account->mailbox.c_str()), 0);
    }
    void TearDown() override
    {
        account.reset();
        ImapFile_SetSyncHook(nullptr);
    }

    std::unique_ptr<Account> account;
};

// An account test with a view of INBOX opened by the test and closed after
// it, and a capture of the responses.
class ViewTest : public AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        ErrMsg_InitThread();
    }
    // Appends the messages and opens INBOX.
    template <typename Messages> void openWith(const Messages& messages, bool readWrite = true)
    {
        for (const auto& m : messages)
            ASSERT_NE(account->append("INBOX", m), 0u);
        view = account->open("INBOX", readWrite);
        ASSERT_NE(view, nullptr);
        capture.take();
    }
    void TearDown() override
    {
        if (view != nullptr)
            account->close(&view);
        AccountTest::TearDown();
    }

    Capture capture;
    FolderView* view = nullptr;
};
