// One account driven through the mailbox facade by a child process that is
// killed with SIGKILL at a random point, over and over.  The point is chosen
// by progress, not by time: the child reports each operation it finishes,
// and it is killed after a random number of them (the first round only once
// an APPEND has been acknowledged), however slow the machine.  After each kill
// the folder list and every folder must load (or rebuild), every message
// whose APPEND succeeded and that was not given up for removal must be
// there byte for byte under its UID, no UID may stand for two messages
// under one UIDVALIDITY, and nothing may lie outside "@folders".
//
// QLM_FOLDER_CRASH_ROUNDS sets the number of kills (default 50).
#include "ChildProgress.h"
#include "FolderTestSupport.h"

#include "ImapFile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

struct Message {
    uint32_t uid;
    std::string text;
};

struct Folder {
    uint32_t au = 0;
    std::vector<Message> messages;
};

std::string TokenOf(const std::string& text)
{
    if (text.rfind("Token: ", 0) != 0)
        return std::string();
    return text.substr(7, text.find('\r') - 7);
}

// The names of the live folders of a list.
std::vector<std::string> LiveNames(FolderList* list)
{
    std::vector<std::string> names;
    KeyedListNode* cursor = nullptr;
    const char* key = nullptr;
    void* value = nullptr;
    while (KeyedList_Next(&list->entries, &cursor, &key, &value) == 1)
        if (!static_cast<FolderEntry*>(value)->deleted)
            names.push_back(key);
    return names;
}

// Every live folder with its messages, through a fresh folder list.
std::map<std::string, Folder> ReadAccount(const std::string& mailbox, std::string* problem)
{
    std::map<std::string, Folder> out;
    FolderList list;
    FolderList_Init(&list);
    if (FolderList_Load(mailbox.c_str(), &list) != 0) {
        *problem = "the folder list does not load";
        return out;
    }
    for (const std::string& name : LiveNames(&list)) {
        int error = 0;
        uint32_t validity = 0;
        FolderView* view = OpenFolderView(&list, mailbox, name.c_str(), nullptr, MBX_READONLY,
                                          nullptr, &error, &validity);
        if (view == nullptr) {
            *problem = "folder " + name + " does not open: " + std::to_string(error);
            continue;
        }
        Folder& f = out[name];
        f.au = validity;
        uint32_t last = 0;
        for (const FlagEntry& e : view->repository->entries) {
            if (e.uid <= last)
                *problem = "UIDs of " + name + " do not ascend";
            last = e.uid;
            char file[MESSAGE_NAMESIZE];
            FolderMessage_FileName(e.uid, file);
            f.messages.push_back({e.uid, ReadFile(std::string(view->folder->directory) + file)});
            if (TokenOf(f.messages.back().text).empty())
                *problem = "message " + std::to_string(e.uid) + " of " + name + " has no file";
        }
        int count = 0;
        Mbx_CloseView(view, 0, &count, &error);
        Mbx_FreeView(&view);
    }
    FolderList_CloseIdle(&list);
    FolderList_Free(&list);
    return out;
}

std::string TextOf(const std::string& token, int length)
{
    return "Token: " + token + "\r\nSubject: test\r\n\r\n" + std::string(length, 'b') + "\r\n";
}

// What the child reports after each operation.
const char appendDone = 'A';
const char otherDone = 'o';

// The child: random operations until it is killed.  The journal gets
// "A <token> <uid>" after an APPEND succeeded and "E <token>" before a
// message may be removed (STORE \Deleted, DELETE of its folder); the
// progress pipe gets one byte per finished operation.
[[noreturn]] void Drive(const std::string& mailbox, const std::string& journalPath, int round,
                        ChildProgress* progress)
{
    ImapFile_SetSyncHook([](int) { return 0; });   // a kill loses no written data
    int journal = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    auto note = [&](const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(journal, l.data(), l.size());
    };
    bool appended = false;
    std::mt19937 random(static_cast<unsigned>(round * 7919 + getpid()));
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    FolderList list;
    FolderList_Init(&list);
    if (FolderList_Load(mailbox.c_str(), &list) != 0 ||
        FolderList_EnsureInbox(&list, mailbox.c_str()) != 0)
        _exit(3);
    const char* pool[] = {"INBOX", "A", "B", "A/x", "B/y", "Work", "work", "C/z"};
    int session = 0;
    FolderView* selected = nullptr;
    Capture capture;
    int counter = 0;
    auto openView = [&](const std::string& name, void* owner) {
        return OpenFolderView(&list, mailbox, name.c_str(), owner, MBX_READWRITE,
                              owner ? capture.out() : nullptr);
    };
    auto closeView = [](FolderView** view, int expunge) {
        int count = 0, error = 0;
        Mbx_CloseView(*view, expunge, &count, &error);
        Mbx_FreeView(view);
    };
    for (;;) {
        std::vector<std::string> names = LiveNames(&list);
        const std::string& some = names[static_cast<size_t>(pick(static_cast<int>(names.size())))];
        int error = 0;
        switch (pick(10)) {
        case 0:
        case 1:
        case 2: {   // APPEND
            std::string token = std::to_string(round) + "-" + std::to_string(counter++);
            std::string text = TextOf(token, pick(3000));
            FolderView* view = openView(some, nullptr);
            if (view == nullptr)
                break;
            uint32_t uid = 0, validity = 0;
            if (Mbx_Append(view, pick(2) ? "(\\Seen)" : nullptr, nullptr, text.data(), nullptr,
                           static_cast<long long>(text.size()), &error, &uid, &validity, 0) == 0)
            {
                note("A " + token + " " + std::to_string(uid));
                appended = true;
            }
            closeView(&view, 0);
            break;
        }
        case 3:
            FolderList_Create(&list, mailbox.c_str(), pool[pick(8)], &error);
            break;
        case 4: {   // COPY into another folder (or the same one)
            FolderView* source = openView(some, nullptr);
            FolderView* target = openView(names[static_cast<size_t>(pick(static_cast<int>(names.size())))], nullptr);
            if (source != nullptr && target != nullptr) {
                auto set = Set("1:*", 0, 4294967295u);
                int count = 0;
                long long size = 0;
                uint32_t validity = 0;
                Mbx_Copy(source, set.data(), target, &count, &size, &error, &validity, nullptr,
                         nullptr);
            }
            if (target != nullptr)
                closeView(&target, 0);
            if (source != nullptr)
                closeView(&source, 0);
            break;
        }
        case 5: {   // STORE \Deleted on one message, then EXPUNGE through the session's view
            if (selected == nullptr)
                selected = openView(some, &session);
            if (selected == nullptr || selected->repository->entries.empty())
                break;
            size_t index = static_cast<size_t>(pick(static_cast<int>(selected->repository->entries.size())));
            uint32_t uid = selected->repository->entries[index].uid;
            FolderMessage* m = ImapFolder_FindUid(selected->folder, uid);
            if (m == nullptr)
                break;
            char file[MESSAGE_NAMESIZE];
            FolderMessage_FileName(uid, file);
            note("E " + TokenOf(ReadFile(std::string(selected->folder->directory) + file)));
            StoreItem item = Item("+FLAGS.SILENT", "(\\Deleted)");
            auto set = Set(std::to_string(uid).c_str(), 1);
            int count = 0;
            if (Mbx_Store(selected, &item, set.data(), nullptr, &error) == 0)
                Mbx_Expunge(selected, nullptr, capture.out(), &count, &error);
            break;
        }
        case 6: {   // RENAME
            if (some == "INBOX" && pick(4) != 0)
                break;
            FolderList_Rename(mailbox.c_str(), &list, some.c_str(), pool[pick(8)], &error);
            break;
        }
        case 7: {   // DELETE: its messages may go
            if (some == "INBOX")
                break;
            FolderView* view = openView(some, nullptr);
            if (view == nullptr)
                break;
            for (const FlagEntry& e : view->repository->entries) {
                char file[MESSAGE_NAMESIZE];
                FolderMessage_FileName(e.uid, file);
                note("E " + TokenOf(ReadFile(std::string(view->folder->directory) + file)));
            }
            closeView(&view, 0);
            int count = 0;
            FolderList_Delete(mailbox.c_str(), &list, some.c_str(), &error, &count);
            break;
        }
        case 8: {   // the session's updates, or a new SELECT
            if (selected != nullptr) {
                Mbx_CheckNew(selected, capture.out());
                Mbx_ReportExpunged(selected, capture.out());
                uint32_t highest = 0, count = 0;
                if (Mbx_GetCounts(selected, &highest, &count) != 0 || pick(3) == 0)
                    closeView(&selected, pick(2));
            }
            if (selected == nullptr)
                selected = openView(some, &session);
            capture.take();
            break;
        }
        default: {   // the cleanup
            if (selected != nullptr && pick(2) == 0)
                closeView(&selected, 0);
            FolderList_CloseIdle(&list);
            int all = 0;
            FolderList_Purge(&list, mailbox.c_str(), &all);
            break;
        }
        }
        progress->done(appended ? appendDone : otherDone);
        appended = false;
    }
}

TEST(FolderCrashTest, KilledAtRandomPointsTheAccountStaysWhole)
{
    int rounds = 50;
    if (const char* r = std::getenv("QLM_FOLDER_CRASH_ROUNDS"))
        rounds = std::max(1, std::atoi(r));
    std::string base = FreshDirectory("FolderCrash");
    std::string mailbox = base + "mailbox";
    std::string journal = base + "journal";
    ASSERT_EQ(::mkdir(mailbox.c_str(), 0700), 0);
    std::mt19937 random(20240601);
    // (folder, UIDVALIDITY, UID) -> the message seen there.
    std::map<std::string, std::string> seen;
    size_t appended = 0;
    for (int round = 0; round < rounds; round++) {
        ChildProgress progress;
        ASSERT_TRUE(progress.ok());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            progress.inChild();
            Drive(mailbox, journal, round, &progress);
        }
        progress.inParent();
        // After 1 to 10 finished operations (the first round: one of them an
        // APPEND), somewhere in the next one.
        int operations = 1 + static_cast<int>(random() % 10);
        bool progressed = progress.waitFor(operations, round == 0 ? 1 : 0, appendDone);
        if (progressed)
            usleep(static_cast<useconds_t>(random() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        ASSERT_TRUE(progressed) << "round " << round << ": the child made no progress";

        std::string problem;
        std::map<std::string, Folder> account = ReadAccount(mailbox, &problem);
        ASSERT_EQ(problem, "") << "round " << round;
        std::map<uint32_t, std::set<std::string>> byUid;   // UID -> texts under it
        for (const auto& [name, folder] : account) {
            for (const Message& m : folder.messages) {
                byUid[m.uid].insert(m.text);
                std::string key = name + "|" + std::to_string(folder.au) + "|" +
                                  std::to_string(m.uid);
                auto it = seen.find(key);
                if (it != seen.end()) {
                    if (it->second != m.text)
                        std::cerr << ReadFile(mailbox + "/@folders/_folders.idx");
                    ASSERT_EQ(TokenOf(it->second), TokenOf(m.text))
                        << "UID reused: " << key << " round " << round;
                }
                seen[key] = m.text;
            }
        }
        std::istringstream lines(ReadFile(journal));
        std::set<std::string> excused;
        std::vector<std::pair<std::string, uint32_t>> appends;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string kind, token;
            uint32_t uid = 0;
            fields >> kind >> token >> uid;
            if (kind == "A")
                appends.push_back({token, uid});
            else if (kind == "E")
                excused.insert(token);
        }
        appended = appends.size();
        for (const auto& [t, uid] : appends) {
            if (excused.count(t) != 0)
                continue;
            bool found = false;
            for (const std::string& text : byUid[uid]) {
                size_t head = TextOf(t, 0).size();
                found = found || (TokenOf(text) == t && text.size() >= head &&
                                  text == TextOf(t, static_cast<int>(text.size() - head)));
            }
            if (!found) {
                for (const auto& [name, folder] : account) {
                    std::cerr << name << " au " << folder.au << ":";
                    for (const Message& m : folder.messages)
                        std::cerr << " " << m.uid << "=" << TokenOf(m.text);
                    std::cerr << "\n";
                }
                std::cerr << ReadFile(mailbox + "/@folders/_folders.idx");
            }
            ASSERT_TRUE(found) << "message " << t << " (UID " << uid << ") lost, round " << round;
        }
        // Nothing outside "@folders" in the mailbox directory.
        DIR* d = opendir(mailbox.c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d))
            ASSERT_TRUE(std::string(e->d_name) == "." || std::string(e->d_name) == ".." ||
                        std::string(e->d_name) == "@folders")
                << e->d_name;
        closedir(d);
    }
    EXPECT_GT(appended, 0u);
}

} // namespace
