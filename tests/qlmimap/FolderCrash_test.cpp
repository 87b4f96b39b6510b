// One account driven through the mailbox facade by a child process that is
// killed with SIGKILL at a random point, over and over: after a random number
// of finished operations (the child reports each one, so a slow machine
// shifts the point but never leaves a round without progress), or at a
// random step of a change (message files written, log records written,
// records on disk, a new index in place without its image, a new index and
// its image beside the old log, the new log),
// with folder logs so small that they are folded into their indexes every
// few changes.  After each kill the folder list and every folder must
// load (or rebuild), every message whose APPEND succeeded and that was not
// given up for removal must be there byte for byte under its UID, every
// acknowledged STORE must have left its flags (or a later one's), every
// acknowledged EXPUNGE must have taken its message, no UID may stand for two
// messages under one UIDVALIDITY, and nothing may lie outside "@folders".
//
// QLM_FOLDER_CRASH_ROUNDS sets the number of kills (default 100).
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
    FlagWord flags;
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
        FolderView* view =
            OpenFolderView(&list, mailbox, name.c_str(), nullptr, MBX_READONLY, nullptr, &error, &validity);
        if (view == nullptr) {
            *problem = "folder " + name + " does not open: " + std::to_string(error);
            continue;
        }
        Folder& f = out[name];
        f.au = validity;
        uint32_t last = 0;
        for (const ViewEntry& e : Entries(view)) {
            if (e.uid <= last)
                *problem = "UIDs of " + name + " do not ascend";
            last = e.uid;
            char file[MESSAGE_NAMESIZE];
            FolderMessage_FileName(e.uid, file);
            f.messages.push_back({e.uid, ReadFile(std::string(view->folder->directory) + file), e.word});
            if (TokenOf(f.messages.back().text).empty())
                *problem = "message " + std::to_string(e.uid) + " of " + name + " has no file";
        }
        // The message cache that the kill left (a record may be cut short)
        // answers as the message files do.
        if (uint32_t listed = FlagRepository_Count(view->repository); listed > 0) {
            const char* items = "(ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM)])";
            auto all = Set("1:*", 0, listed);
            Capture withCache, fromFiles;
            int e1 = 0, e2 = 0;
            int r1 = Fetch_Run(view, all.data(), items, withCache.out(), &e1);
            MessageCache_Close(&view->folder->cache);
            view->folder->cache.opened = 1;
            view->folder->cache.failed = 1;
            int r2 = Fetch_Run(view, all.data(), items, fromFiles.out(), &e2);
            if (r1 != r2 || e1 != e2 || withCache.take() != fromFiles.take())
                *problem = "the message cache of " + name + " answers otherwise than its files";
            MessageCache_Init(&view->folder->cache, view->folder->directory, view->folder->uidValidity);
        }
        int count = 0;
        Mbx_CloseView(view, 0, &count, &error);
        Mbx_FreeView(&view);
    }
    FolderList_CloseIdle(&list);
    FolderList_Free(&list);
    return out;
}

// The child's kill at a step of a change: the countdown-th time it comes.
int killStep = 0;
int killCountdown = 0;
int journalFd = -1; // the child's notes

void killAtStep(int step)
{
    if (step == killStep && --killCountdown == 0) {
        std::string line = "K " + std::to_string(step) + "\n";
        (void)!::write(journalFd, line.data(), line.size());
        ::kill(::getpid(), SIGKILL);
    }
}

// The steps of a change, in their order.
const int changeSteps[] = {FOLDER_STEP_FILED,   FOLDER_STEP_LOGGED,       FOLDER_STEP_SYNCED,
                           FOLDER_STEP_INDEXED, FOLDER_STEP_CHECKPOINTED, FOLDER_STEP_NEW_LOG};
const int stepCount = static_cast<int>(sizeof changeSteps / sizeof *changeSteps);

// The step a round's child kills itself at (0: the parent's timer kills it):
// the first rounds, on a small account, go through every step in turn.
int StepOfRound(int round)
{
    if (round < 4 * stepCount)
        return changeSteps[round % stepCount];
    return round % 6 == 0 ? 0 : changeSteps[(round * 7) % stepCount];
}

// The flags a STORE of the crash loop sets: client flags but \Deleted.
const FlagWord storedBits = MSGFLAG_ANSWERED | MSGFLAG_FLAGGED | MSGFLAG_SEEN | MSGFLAG_DRAFT;

std::string TextOf(const std::string& token, int length)
{
    return "Token: " + token + "\r\nSubject: test\r\n\r\n" + std::string(length, 'b') + "\r\n";
}

// What the child reports after each operation.
const char appendDone = 'A';
const char otherDone = 'o';

// The child: random operations until it is killed.  The journal gets
// "A <token> <uid>" after an APPEND succeeded and "E <token>" before a
// message may be removed (STORE \Deleted, DELETE of its folder); for a
// STORE of flags "f <folder> <au> <uid> <word>" before it and "F ..." after
// it succeeded; "X <folder> <au> <uid>" after an EXPUNGE of the message
// succeeded.  The progress pipe gets one byte per finished operation.
[[noreturn]] void Drive(const std::string& mailbox, const std::string& journalPath, int round, ChildProgress* progress)
{
    ImapFile_SetSyncHook([](int) { return 0; }); // a kill loses no written data
    int journal = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    journalFd = journal;
    auto note = [&](const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(journal, l.data(), l.size());
    };
    bool appended = false;
    std::mt19937 random(static_cast<unsigned>(round * 7919 + getpid()));
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Logs folded every few changes; in most rounds a kill at a step.
    ImapFolder_SetCheckpointSize(512 + pick(16) * 256);
    killStep = StepOfRound(round);
    killCountdown = 1 + pick(killStep >= FOLDER_STEP_CHECKPOINTED ? 3 : 40);
    ImapFolder_SetStepHook(killAtStep);
    FolderList list;
    FolderList_Init(&list);
    if (FolderList_Load(mailbox.c_str(), &list) != 0 || FolderList_EnsureInbox(&list, mailbox.c_str()) != 0)
        _exit(3);
    const char* pool[] = {"INBOX", "A", "B", "A/x", "B/y", "Work", "work", "C/z"};
    int session = 0;
    FolderView* selected = nullptr;
    std::string selectedKey; // "<folder> <au>" of the selected view
    Capture capture;
    int counter = 0;
    auto openView = [&](const std::string& name, void* owner) {
        int error = 0;
        uint32_t validity = 0;
        FolderView* view = OpenFolderView(&list, mailbox, name.c_str(), owner, MBX_READWRITE,
                                          owner ? capture.out() : nullptr, &error, &validity);
        if (owner != nullptr && view != nullptr)
            selectedKey = name + " " + std::to_string(validity);
        return view;
    };
    auto closeView = [](FolderView** view, int expunge) {
        int count = 0, error = 0;
        Mbx_CloseView(*view, expunge, &count, &error);
        Mbx_FreeView(view);
    };
    // A round ends at its kill; at the latest the child kills itself after
    // a number of operations, so that no round's account grows without end.
    for (int operations = 0;; operations++) {
        if (operations == 400) {
            note("K 0");
            ::kill(::getpid(), SIGKILL);
        }
        std::vector<std::string> names = LiveNames(&list);
        const std::string& some = names[static_cast<size_t>(pick(static_cast<int>(names.size())))];
        int error = 0;
        switch (pick(10)) {
        case 0:
        case 1:
        case 2: { // APPEND
            std::string token = std::to_string(round) + "-" + std::to_string(counter++);
            std::string text = TextOf(token, pick(3000));
            FolderView* view = openView(some, nullptr);
            if (view == nullptr)
                break;
            uint32_t uid = 0, validity = 0;
            if (Mbx_Append(view, pick(2) ? "(\\Seen)" : nullptr, nullptr, text.data(), nullptr,
                           static_cast<long long>(text.size()), &error, &uid, &validity, 0) == 0) {
                note("A " + token + " " + std::to_string(uid));
                appended = true;
            }
            closeView(&view, 0);
            break;
        }
        case 3:
            FolderList_Create(&list, mailbox.c_str(), pool[pick(8)], &error);
            break;
        case 4: { // COPY into another folder (or the same one)
            FolderView* source = openView(some, nullptr);
            FolderView* target = openView(names[static_cast<size_t>(pick(static_cast<int>(names.size())))], nullptr);
            // (COPY of small folders only: each would double a folder.)
            if (source != nullptr && target != nullptr && source->count < 64) {
                auto set = Set("1:*", 0, 4294967295u);
                int count = 0;
                long long size = 0;
                uint32_t validity = 0;
                Mbx_Copy(source, set.data(), target, &count, &size, &error, &validity, nullptr, nullptr);
            }
            if (target != nullptr)
                closeView(&target, 0);
            if (source != nullptr)
                closeView(&source, 0);
            break;
        }
        case 5: { // STORE \Deleted on one message, then EXPUNGE through the session's view
            if (selected == nullptr)
                selected = openView(some, &session);
            std::vector<ViewEntry> entries = selected != nullptr ? Entries(selected) : std::vector<ViewEntry>();
            if (entries.empty())
                break;
            size_t index = static_cast<size_t>(pick(static_cast<int>(entries.size())));
            uint32_t uid = entries[index].uid;
            FolderMessage* m = ImapFolder_FindUid(selected->folder, uid);
            if (m == nullptr)
                break;
            char file[MESSAGE_NAMESIZE];
            FolderMessage_FileName(uid, file);
            note("E " + TokenOf(ReadFile(std::string(selected->folder->directory) + file)));
            StoreItem item = Item("+FLAGS.SILENT", "(\\Deleted)");
            auto set = Set(std::to_string(uid).c_str(), 1);
            int count = 0;
            if (Mbx_Store(selected, &item, set.data(), nullptr, &error) == 0 &&
                Mbx_Expunge(selected, nullptr, capture.report(), &count, &error) == 0)
                note("X " + selectedKey + " " + std::to_string(uid));
            if (pick(2) == 0)
                break;
            // A STORE of flags on another message.
            entries = Entries(selected);
            if (entries.empty())
                break;
            index = static_cast<size_t>(pick(static_cast<int>(entries.size())));
            uid = entries[index].uid;
            FlagWord word = 0;
            std::string text = "(";
            const std::pair<FlagWord, const char*> flagNames[] = {{MSGFLAG_ANSWERED, "\\Answered "},
                                                                  {MSGFLAG_FLAGGED, "\\Flagged "},
                                                                  {MSGFLAG_SEEN, "\\Seen "},
                                                                  {MSGFLAG_DRAFT, "\\Draft "}};
            for (const auto& [bit, name] : flagNames)
                if (pick(2) == 0) {
                    word |= bit;
                    text += name;
                }
            text += ")";
            std::string what = selectedKey + " " + std::to_string(uid) + " " + std::to_string(word);
            note("f " + what);
            StoreItem flags = Item("FLAGS.SILENT", text.c_str());
            auto one = Set(std::to_string(uid).c_str(), 1);
            if (Mbx_Store(selected, &flags, one.data(), nullptr, &error) == 0)
                note("F " + what);
            break;
        }
        case 6: { // RENAME
            if (some == "INBOX" && pick(4) != 0)
                break;
            FolderList_Rename(mailbox.c_str(), &list, some.c_str(), pool[pick(8)], &error);
            break;
        }
        case 7: { // DELETE: its messages may go
            if (some == "INBOX")
                break;
            FolderView* view = openView(some, nullptr);
            if (view == nullptr)
                break;
            for (const ViewEntry& e : Entries(view)) {
                char file[MESSAGE_NAMESIZE];
                FolderMessage_FileName(e.uid, file);
                note("E " + TokenOf(ReadFile(std::string(view->folder->directory) + file)));
            }
            closeView(&view, 0);
            int count = 0;
            FolderList_Delete(mailbox.c_str(), &list, some.c_str(), &error, &count);
            break;
        }
        case 8: { // the session's updates, or a new SELECT
            if (selected != nullptr) {
                Mbx_CheckNew(selected, capture.report());
                Mbx_ReportExpunged(selected, capture.report());
                uint32_t highest = 0, count = 0;
                if (Mbx_GetCounts(selected, &highest, &count) != 0 || pick(3) == 0)
                    closeView(&selected, pick(2));
            }
            if (selected == nullptr)
                selected = openView(some, &session);
            capture.take();
            break;
        }
        default: { // the cleanup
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

// The STORE and EXPUNGE notes of the journal hold in the account: the
// number of messages whose flags or absence it checked.
size_t CheckFlagsAndExpunges(const std::string& journal, const std::map<std::string, FlagWord>& flagsOf, int round)
{
    size_t checked = 0;
    std::istringstream lines(journal);
    std::map<std::string, std::set<FlagWord>> allowed; // "<folder> <au> <uid>" -> words
    std::set<std::string> expunged;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind, folder, au, uid;
        FlagWord word = 0;
        fields >> kind >> folder >> au >> uid >> word;
        std::string key = folder + " " + au + " " + uid;
        if (kind == "F")
            allowed[key] = {word};
        else if (kind == "f" && allowed.count(key) != 0)
            allowed[key].insert(word);
        else if (kind == "X")
            expunged.insert(key);
    }
    for (const auto& [key, words] : allowed) {
        auto it = flagsOf.find(key);
        if (it != flagsOf.end()) {
            EXPECT_EQ(words.count(it->second & storedBits), 1u)
                << "the flags of " << key << " are " << it->second << ", round " << round;
            checked++;
        }
    }
    for (const std::string& key : expunged) {
        EXPECT_EQ(flagsOf.count(key), 0u) << "expunged " << key << " is back, round " << round;
        checked++;
    }
    return checked;
}

TEST(FolderCrashTest, KilledAtRandomPointsTheAccountStaysWhole)
{
    int rounds = 100;
    if (const char* r = std::getenv("QLM_FOLDER_CRASH_ROUNDS"))
        rounds = std::max(1, std::atoi(r));
    std::string base = FreshDirectory("FolderCrash");
    std::string mailbox = base + "mailbox";
    std::string journal = base + "journal";
    ASSERT_EQ(::mkdir(mailbox.c_str(), 0700), 0);
    std::mt19937 random(20240601);
    // (folder, UIDVALIDITY, UID) -> the message seen there.
    std::map<std::string, std::string> seen;
    size_t appended = 0, checkedFlags = 0;
    std::set<int> stepsKilledAt;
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
        int status = 0;
        if (StepOfRound(round) == 0) {
            // After 1 to 10 finished operations, somewhere in the next one.
            int operations = 1 + static_cast<int>(random() % 10);
            ASSERT_TRUE(progress.waitFor(operations)) << "round " << round << ": the child made no progress";
            usleep(static_cast<useconds_t>(random() % 3000));
            kill(child, SIGKILL);
        }
        // A child that is not killed kills itself at its step, or after a
        // bounded number of operations.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        std::string problem;
        std::map<std::string, Folder> account = ReadAccount(mailbox, &problem);
        ASSERT_EQ(problem, "") << "round " << round;
        std::map<uint32_t, std::set<std::string>> byUid; // UID -> texts under it
        std::map<std::string, FlagWord> flagsOf;         // "<folder> <au> <uid>" -> flags
        for (const auto& [name, folder] : account) {
            for (const Message& m : folder.messages) {
                flagsOf[name + " " + std::to_string(folder.au) + " " + std::to_string(m.uid)] = m.flags;
                byUid[m.uid].insert(m.text);
                std::string key = name + "|" + std::to_string(folder.au) + "|" + std::to_string(m.uid);
                auto it = seen.find(key);
                if (it != seen.end()) {
                    if (it->second != m.text)
                        std::cerr << ReadFile(mailbox + "/@folders/_folders.idx");
                    ASSERT_EQ(TokenOf(it->second), TokenOf(m.text)) << "UID reused: " << key << " round " << round;
                }
                seen[key] = m.text;
            }
        }
        checkedFlags = CheckFlagsAndExpunges(ReadFile(journal), flagsOf, round);
        if (::testing::Test::HasFailure())
            return;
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
            else if (kind == "K" && token != "0")
                stepsKilledAt.insert(std::atoi(token.c_str()));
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
    EXPECT_GT(checkedFlags, 0u);
    // Kills came at every step of a change.
    if (rounds >= 100) {
        EXPECT_EQ(stepsKilledAt, std::set<int>(changeSteps, changeSteps + stepCount));
    }
}

} // namespace
