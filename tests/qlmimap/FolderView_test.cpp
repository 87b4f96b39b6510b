// Sessions' views of one folder under interleaved changes: what each is
// told (EXISTS, RECENT, EXPUNGE, FETCH FLAGS), in its own numbering, and
// at what cost.  A view shares the folder's records and keeps only what the
// session sees otherwise, so its answers are checked here against a model
// that keeps a whole copy of UIDs and flag words for every session (the
// simplest statement of the rules), over scripts and random interleavings;
// and attaching and updating are measured by the records they visit.
#include "FolderTestSupport.h"

#include "RowName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// The model's FETCH lines go through the store's own FlagWord_Format, so comparing with the model
// checks which flags are told, while the exact spelling and order of the flag names is pinned by
// the literal texts of the scripts below.
std::string FlagsText(FlagWord word)
{
    char text[FLAGLIST_BUDGET];
    int budget = sizeof text;
    FlagWord_Format(word, text, &budget, 0);
    return text;
}

// A step of a script (below), taken apart: who (a session's letter, or
// "deliver", "cleanup", "reload"), the verb, and for STORE the set, item
// and flags, for FETCH the set, for SEARCH the key, for CLOSE "expunge",
// for a delivery its flags.
struct Step {
    // Fields a step does not use stay empty, and run() relies on that: an empty flags means a
    // delivery without flags, and a set that is not "expunge" means a plain CLOSE.
    std::string who, verb, set, item, flags;
};

// Splits on blanks, except that the flag list is the whole rest of the line. "A store 1:2
// +FLAGS.SILENT (\Draft)" gives who "A", verb "store", set "1:2", item "+FLAGS.SILENT" and flags
// "(\Draft)". Sessions and Model both parse with it, so a step cannot mean different things to the
// two.
Step ParseStep(const std::string& text)
{
    std::istringstream words(text);
    Step s;
    words >> s.who;
    if (s.who == "deliver") {
        // getline rather than >> because a list such as "(\Seen \Draft)" holds a blank. After a
        // bare "deliver" there is nothing to read and flags stays empty.
        std::getline(words >> std::ws, s.flags);
        return s;
    }
    words >> s.verb;
    if (s.verb == "store") {
        words >> s.set >> s.item;
        std::getline(words >> std::ws, s.flags);
    } else {
        words >> s.set; // the set of FETCH, the key of SEARCH, "expunge" of CLOSE
    }
    return s;
}

// Sessions named by a letter, each with its view (or none) and what it was
// written; steps are lines of a small script:
//   "deliver [flags]"              an APPEND through a temporary view
//   "A select" / "A examine"       SELECT or EXAMINE INBOX in session A
//   "A store <set> <item> <flags>" STORE (sequence numbers)
//   "A expunge", "A update", "A sync" (the untagged EXPUNGE responses)
//   "A fetch <set>"                FETCH <set> FLAGS
//   "A search <key>"               SEARCH
//   "A close [expunge]"            CLOSE, or leaving the folder
//   "cleanup"                      the account's idle cleanup
//   "reload"                       the cleanup, and the list read again (a new LOGIN)
// Each step gives what its session was written, or "NO <code>".
class Sessions {
public:
    // The account is borrowed: it must outlive this object, whose destructor closes the remaining
    // views through it.
    explicit Sessions(Account* a) : account(a) {}
    // Views left open by a script are closed here, without expunging, because the account's folder
    // list must not be freed while a view is still attached to one of its folders.
    ~Sessions()
    {
        for (auto& [name, s] : sessions)
            if (s.view != nullptr)
                account->close(&s.view);
    }
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // Runs one step against the real folder store and gives back what it wrote. Model::run takes
    // the same text and must answer with the same string in every case, including "no view" and
    // "NO <code>", so a change to an answer here needs its twin there.
    std::string run(const std::string& text)
    {
        Step step = ParseStep(text);
        const std::string& first = step.who;
        const std::string& verb = step.verb;
        if (first == "deliver") {
            // The counter gives each delivered message its own number in the text. An append that
            // fails gives UID 0, and the code is then in lastError.
            uint32_t uid =
                account->append("INBOX", MessageText(++delivered), step.flags.empty() ? nullptr : step.flags.c_str());
            return uid != 0 ? "" : "NO " + std::to_string(account->lastError);
        }
        if (first == "cleanup" || first == "reload") {
            // Idle folders are closed first and the purge follows. The number purged is not
            // compared, since a script sees the effect of a purge just through what later steps
            // are told.
            FolderList_CloseIdle(&account->list);
            int purged = 0;
            FolderList_Purge(&account->list, account->mailbox.c_str(), &purged);
            // A "reload" while some session has a view is no more than a "cleanup". The random
            // test makes such steps freely, and the model treats the two words alike.
            bool open = false;
            for (auto& [name, s] : sessions)
                open = open || s.view != nullptr;
            if (first == "reload" && !open) // (the list goes: no view may be left)
                account->reload();
            return "";
        }
        // The first mention of a letter creates its session. References into a std::map stay valid
        // while others are added, so the session's address can serve below as its identity, and
        // its capture can stay tied to its view.
        Session& s = sessions[first];
        int error = 0;
        if (verb == "select" || verb == "examine") {
            // Selecting again leaves the old view first, without an expunge, as the model does;
            // otherwise the old view would be lost with its pointer.
            if (s.view != nullptr)
                account->close(&s.view);
            // The session's own address tells it apart from the others. Account::open would put
            // the account's address in place of a null session, and all sessions would then look
            // like one.
            s.view = account->open("INBOX", verb == "select", &s, s.capture.out());
            return s.view != nullptr ? s.capture.take() : "NO " + std::to_string(account->lastError);
        }
        // Not an error of the script: random steps often address a session that has nothing open,
        // and the model gives the same words.
        if (s.view == nullptr)
            return "no view";
        if (verb == "close") {
            account->close(&s.view, step.set == "expunge");
            return "";
        }
        int r = 0;
        if (verb == "store") {
            StoreItem item = Item(step.item.c_str(), step.flags.c_str());
            // The parsed set is a temporary that lives to the end of this full expression, so its
            // pointer is good for the call and no longer. The same holds for the other calls
            // written this way.
            r = Mbx_Store(s.view, &item, Set(step.set.c_str()).data(), s.capture.report(), &error);
        } else if (verb == "expunge") {
            int count = 0;
            r = Mbx_Expunge(s.view, nullptr, s.capture.report(), &count, &error);
        } else if (verb == "update") {
            // This pass and the sync below give no result that is looked at, so r stays 0 and the
            // answer is just the text written.
            Mbx_CheckNew(s.view, s.capture.report());
        } else if (verb == "sync") {
            Mbx_ReportExpunged(s.view, s.capture.report());
        } else if (verb == "fetch") {
            r = Fetch_Run(s.view, Set(step.set.c_str()).data(), "FLAGS", s.capture.out(), &error);
        } else if (verb == "search") {
            // The search takes mutable argument strings, so the key is handed over in the step's
            // own buffer, which this call owns and nobody reads afterwards.
            char* argv[] = {step.set.data()};
            r = Search_Folder(s.view, 1, argv, 0, s.capture.out(), &error);
        } else {
            return "unknown step";
        }
        // Text is collected before the result is looked at: a command that wrote some lines and
        // then failed gives those lines followed by "NO <code>", so partial output cannot go
        // unnoticed or slip into the next step's answer.
        std::string out = s.capture.take();
        return r == 0 ? out : out + "NO " + std::to_string(error);
    }

    struct Session {
        FolderView* view = nullptr;
        Capture capture;
    };
    Account* account;
    std::map<std::string, Session> sessions;
    // Counts across the whole script and is not reset by a reload.
    int delivered = 0;
};

// The rules, each session with its own copy of every UID and word it was
// told of (\Recent its own), compared with the folder whole at each update.
class Model {
public:
    // The folder as it stands now. Messages are appended with rising UIDs and never reordered, so
    // the vector is in UID order, which addNew, fetch and search rely on.
    struct Message {
        uint32_t uid;
        FlagWord word; // no \Recent
        bool expunged;
    };
    // What one session was last told of one message. The difference between this word and
    // Message::word is exactly what update still has to tell.
    struct Entry {
        uint32_t uid;
        FlagWord word; // \Recent the session's own
    };
    // The position of an entry in the vector, plus one, is the session's sequence number. The
    // reported counts are the last EXISTS and RECENT values the session knows, kept apart from the
    // entries so that update can tell whether a line is due.
    struct View {
        bool open = false;
        bool readWrite = false;
        std::vector<Entry> entries;
        uint32_t reportedExists = 0, reportedRecent = 0;
    };

    std::string run(const std::string& text)
    {
        Step step = ParseStep(text);
        const std::string& first = step.who;
        const std::string& verb = step.verb;
        if (first == "deliver") {
            FlagWord word = 0;
            if (!step.flags.empty())
                FlagWord_ParseWord(step.flags.c_str(), &word);
            // Bits outside the client's flags are masked off, so a flag list cannot set \Recent or
            // the expunged mark. The UID is used up here and never given again, even when the
            // message is later removed.
            messages.push_back({nextUid++, word & MSGFLAG_CLIENT, false});
            return "";
        }
        if (first == "cleanup" || first == "reload") {
            bool open = false;
            for (auto& [name, v] : views)
                open = open || v.open;
            // A view may still list an expunged message, and fetch answers for it from this
            // record, so records go just when no view is open. In the script where A expunges
            // message 2, B's "fetch 2:3" still gets a line for number 2.
            if (!open)
                messages.erase(
                    std::remove_if(messages.begin(), messages.end(), [](const Message& m) { return m.expunged; }),
                    messages.end());
            return "";
        }
        View& v = views[first];
        if (verb == "select" || verb == "examine") {
            if (v.open)
                close(v, false);
            return open(v, verb == "select");
        }
        if (!v.open)
            return "no view";
        if (verb == "close") {
            close(v, step.set == "expunge");
            return "";
        }
        if (verb == "store")
            return store(v, step.set, step.item, step.flags);
        if (verb == "expunge") {
            if (!v.readWrite)
                return "NO " + std::to_string(FOLDER_ERR_READ_ONLY);
            // An expunge takes every message marked \Deleted, whichever session marked it, and
            // then reports at once. The sync also tells this session of messages that others had
            // expunged before and it had not yet heard of.
            mark();
            return sync(v);
        }
        if (verb == "update")
            return update(v);
        if (verb == "sync")
            return sync(v);
        if (verb == "fetch")
            return fetch(v, step.set);
        if (verb == "search")
            return search(v, step.set);
        return "unknown step";
    }

private:
    // Null stands for a message already dropped from the folder; callers treat it like one marked
    // expunged. The pointer is good until messages is next changed.
    Message* find(uint32_t uid)
    {
        for (Message& m : messages)
            if (m.uid == uid)
                return &m;
        return nullptr;
    }
    // Flags are shared by all sessions but \Recent belongs to one, so it comes from the entry and
    // the rest from the folder. With \Seen in the folder and \Recent in the entry, the session is
    // told "(\Seen \Recent)", while a session without \Recent gets "(\Seen)".
    static FlagWord sessionWord(FlagWord folder, FlagWord entry)
    {
        return (folder & ~(MSGFLAG_EXPUNGED | MSGFLAG_RECENT)) | (entry & MSGFLAG_RECENT);
    }
    static uint32_t countRecent(const View& v)
    {
        uint32_t n = 0;
        for (const Entry& e : v.entries)
            n += (e.word & MSGFLAG_RECENT) ? 1 : 0;
        return n;
    }
    // The boundary is the first UID that no read-write session has been told of. With UIDs 1 to 3
    // delivered and the boundary at 1, the first SELECT finds 3 recent and moves the boundary to
    // 4, so a second SELECT finds none.
    FlagWord recentOf(uint32_t uid) const { return uid >= boundary ? static_cast<FlagWord>(MSGFLAG_RECENT) : 0; }
    // Builds the view from the messages not expunged and writes the whole SELECT answer, which
    // also makes the two reported counts current. An update straight afterwards therefore has
    // nothing to say.
    std::string open(View& v, bool readWrite)
    {
        v = View();
        v.open = true;
        v.readWrite = readWrite;
        for (const Message& m : messages)
            if (!m.expunged)
                v.entries.push_back({m.uid, m.word | recentOf(m.uid)});
        // Moved after the entries were made, or this session would miss its own \Recent. EXAMINE
        // leaves the boundary alone, so looking at a folder read-only does not take the new
        // messages from the next SELECT.
        if (readWrite)
            boundary = nextUid;
        v.reportedExists = static_cast<uint32_t>(v.entries.size());
        v.reportedRecent = countRecent(v);
        std::string out = "* " + std::to_string(v.reportedExists) + " EXISTS\r\n* " + std::to_string(v.reportedRecent) +
                          " RECENT\r\n";
        // UNSEEN gives a sequence number, not a UID, and just the first one. When every message is
        // seen, or the folder is empty, there is no such line at all, as in the last EXAMINE of
        // the reload script.
        for (size_t i = 0; i < v.entries.size(); i++)
            if (!(v.entries[i].word & MSGFLAG_SEEN)) {
                out += "* OK [UNSEEN " + std::to_string(i + 1) + "] First unseen\r\n";
                break;
            }
        out += "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT " + std::to_string(nextUid) +
               "] Predicted next UID\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
        out += readWrite ? "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] "
                           "Flags permitted\r\n"
                         : "* OK [PERMANENTFLAGS ()] Read-only folder\r\n";
        return out;
    }
    void close(View& v, bool expunge)
    {
        // A read-only view ignores the request to expunge without an error, unlike the EXPUNGE
        // command, which answers with a code. Nothing is reported to the closing session in either
        // case.
        if (expunge && v.readWrite)
            mark();
        v = View();
    }
    void mark()
    {
        for (Message& m : messages)
            if (m.word & MSGFLAG_DELETED) {
                m.expunged = true;
                // The flag goes along with the marking, which is visible: a session that still
                // lists the message fetches it with "(FLAGS ())" although it was \Deleted when it
                // was expunged.
                m.word &= ~MSGFLAG_DELETED;
            }
    }
    // Adds what lies above the highest UID the view lists. The entries thus stay in UID order, and
    // numbers already given do not move. A view emptied by expunges starts from 0, which is right
    // because the messages it had are all marked expunged and are skipped.
    void addNew(View& v)
    {
        uint32_t last = v.entries.empty() ? 0 : v.entries.back().uid;
        bool added = false;
        // A message delivered and expunged before this session looked is never entered, so the
        // session hears neither of its arrival nor of its removal.
        for (const Message& m : messages)
            if (m.uid > last && !m.expunged) {
                v.entries.push_back({m.uid, m.word | recentOf(m.uid)});
                added = true;
            }
        // A read-only session sees new messages as recent without claiming them. In the script
        // with C on EXAMINE, C is told "2 RECENT" for UIDs 2 and 3, and A, on SELECT, still gets
        // both as recent after it.
        if (added && v.readWrite)
            boundary = nextUid;
    }
    // New messages come first because both counts depend on them. They enter with their present
    // flags, so they bring EXISTS and perhaps RECENT but no FETCH line of their own. Expunges are
    // not told here: the numbering stays as it was until sync.
    std::string update(View& v)
    {
        std::string out;
        addNew(v);
        if (v.entries.size() != v.reportedExists) {
            v.reportedExists = static_cast<uint32_t>(v.entries.size());
            out += "* " + std::to_string(v.reportedExists) + " EXISTS\r\n";
        }
        if (countRecent(v) != v.reportedRecent) {
            v.reportedRecent = countRecent(v);
            out += "* " + std::to_string(v.reportedRecent) + " RECENT\r\n";
        }
        for (size_t i = 0; i < v.entries.size(); i++) {
            Entry& e = v.entries[i];
            Message* m = find(e.uid);
            // Whole words are compared, not a record of changes, so a flag set and cleared again
            // between two updates leaves no trace. Changes of an expunged message are passed over,
            // as its EXPUNGE is what remains to be told.
            if (m == nullptr || m->expunged || m->word == (e.word & ~MSGFLAG_RECENT))
                continue;
            // Recording the word as told is what makes the next update silent about it.
            e.word = sessionWord(m->word, e.word);
            out += "* " + std::to_string(i + 1) + " FETCH (FLAGS " + FlagsText(e.word) + ")\r\n";
        }
        return out;
    }
    // Tells the expunges and is the one place where entries leave an open view, so numbers shift
    // at no other time.
    std::string sync(View& v)
    {
        std::string out;
        std::vector<Entry> kept;
        for (const Entry& e : v.entries) {
            Message* m = find(e.uid);
            // Each EXPUNGE lowers the numbers after it, so the number told is one more than the
            // entries kept so far. With 2 and 4 of five gone, the first is told as 2 and the
            // second as 3, because just 1 and 3 are kept before it.
            if (m != nullptr && !m->expunged)
                kept.push_back(e);
            else
                out += "* " + std::to_string(kept.size() + 1) + " EXPUNGE\r\n";
        }
        v.entries.swap(kept);
        // The counts are taken before new messages are added. The client works out the lower count
        // from the EXPUNGE lines itself, while arrivals entered below are left as a difference for
        // the next update to announce.
        v.reportedExists = static_cast<uint32_t>(v.entries.size());
        v.reportedRecent = countRecent(v);
        addNew(v);
        return out;
    }
    // The UIDs from the first to the last number of a set ("n", "a:b",
    // "a:*"), as the view resolves them; 0 when the first is no entry.
    void resolve(const View& v, const std::string& set, uint32_t* first, uint32_t* last)
    {
        // Both "*" and a number that is no entry give 0, and the caller decides what it means by
        // where it stands. Numbers count from 1, so 0 is no entry either.
        auto uidOf = [&](const std::string& n) -> uint32_t {
            if (n == "*")
                return 0;
            size_t i = std::stoul(n);
            return i >= 1 && i <= v.entries.size() ? v.entries[i - 1].uid : 0;
        };
        size_t colon = set.find(':');
        *first = uidOf(set.substr(0, colon));
        *last = colon == std::string::npos ? *first : uidOf(set.substr(colon + 1));
        // An end of 0 becomes the last entry: with UIDs 1, 3 and 4 listed, "2:*" and "2:9" both
        // give 3 to 4. A start of 0 is kept and matches nothing, so "5:*" finds no message in that
        // view. Testing the start first also ensures that there is a last entry to take.
        if (*last == 0 && *first != 0)
            *last = v.entries.back().uid;
        // A range may be written backwards: "3:1" is the same as "1:3".
        if (*first > *last)
            std::swap(*first, *last);
    }
    // The sequence number counts from 1, so that 0 can say that the view does not list the UID.
    size_t positionOf(const View& v, uint32_t uid)
    {
        for (size_t i = 0; i < v.entries.size(); i++)
            if (v.entries[i].uid == uid)
                return i + 1;
        return 0;
    }
    // STORE, after which the session is not told of its own change: it
    // takes the words of the messages it stored, unless the STORE was silent
    // and another session had changed one of them before (that is still to
    // be told).
    std::string store(View& v, const std::string& set, const std::string& item, const std::string& flags)
    {
        uint32_t first = 0, last = 0;
        resolve(v, set, &first, &last);
        // The words from before the STORE are needed afterwards: once it has run, the folder no
        // longer shows whether another session had changed a message this session was not told
        // about.
        std::map<uint32_t, FlagWord> before;
        for (const Message& m : messages)
            before[m.uid] = m.word;
        std::string out = storeOnly(v, set, item, flags);
        // A refused STORE changed nothing, so the session's entries must stay as they are.
        if (out.rfind("NO ", 0) == 0)
            return out;
        bool silent = item.find(".SILENT") != std::string::npos;
        // A loud STORE writes the full flags, so the session knows them. A silent one may be
        // forgotten just when the session was up to date: if B set \Draft on 3 and A, not yet
        // told, silently adds \Answered, A's word stays old and its next update tells "(\Answered
        // \Draft \Recent)", B's change included.
        for (Entry& e : v.entries)
            if (Message* m = find(e.uid); m != nullptr && !m->expunged && e.uid >= first && e.uid <= last &&
                                          (!silent || before[e.uid] == (e.word & ~MSGFLAG_RECENT)))
                e.word = sessionWord(m->word, e.word);
        return out;
    }
    std::string storeOnly(View& v, const std::string& set, const std::string& item, const std::string& flags)
    {
        // Checked ahead of the set, so a read-only session gets this code even for numbers that do
        // not exist.
        if (!v.readWrite)
            return "NO " + std::to_string(FOLDER_ERR_READ_ONLY);
        uint32_t first = 0, last = 0;
        resolve(v, set, &first, &last);
        FlagWord bits = 0;
        FlagWord_ParseWord(flags.c_str(), &bits);
        bits &= MSGFLAG_CLIENT;
        std::vector<Message*> stored;
        // The range is matched by UID, and expunged messages are left out although the view may
        // still number them. A STORE that names nothing else therefore ends as not found.
        for (Message& m : messages)
            if (first != 0 && m.uid >= first && m.uid <= last && !m.expunged)
                stored.push_back(&m);
        if (stored.empty())
            return "NO " + std::to_string(FOLDER_ERR_NOT_FOUND);
        bool silent = item.find(".SILENT") != std::string::npos;
        for (Message* m : stored) {
            // The first character of the item chooses: plus adds the bits, minus clears them, and
            // a plain FLAGS replaces the word, so that "FLAGS ()" clears all client flags.
            if (item[0] == '+')
                m->word |= bits;
            else if (item[0] == '-')
                m->word &= ~bits;
            else
                m->word = bits;
        }
        std::string out;
        for (Message* m : stored) {
            size_t p = silent ? 0 : positionOf(v, m->uid);
            if (p != 0)
                out += "* " + std::to_string(p) + " FETCH (FLAGS " +
                       FlagsText(sessionWord(m->word, v.entries[p - 1].word)) + ")\r\n";
        }
        return out;
    }
    // Answers with the folder's present flags but does not write them into the entry, so a change
    // seen through FETCH is told again by the next update. Expunged messages are answered as long
    // as the view lists them.
    std::string fetch(View& v, const std::string& set)
    {
        uint32_t first = 0, last = 0;
        if (!v.entries.empty())
            resolve(v, set, &first, &last);
        std::string out;
        for (const Message& m : messages) {
            size_t p = first != 0 && m.uid >= first && m.uid <= last ? positionOf(v, m.uid) : 0;
            if (p != 0)
                out += "* " + std::to_string(p) + " FETCH (FLAGS " +
                       FlagsText(sessionWord(m.word, v.entries[p - 1].word)) + ")\r\n";
        }
        return out.empty() ? "NO " + std::to_string(FOLDER_ERR_NOT_FOUND) : out;
    }
    std::string search(View& v, const std::string& key)
    {
        // Each key names a bit and whether it must be set or clear; ALL has no bit and matches
        // anything listed. An unknown key makes keys.at throw, so a new key needs a row here
        // before a script can use it.
        const std::map<std::string, std::pair<FlagWord, bool>> keys = {
            {"ALL", {0, false}},
            {"SEEN", {MSGFLAG_SEEN, true}},
            {"UNSEEN", {MSGFLAG_SEEN, false}},
            {"DELETED", {MSGFLAG_DELETED, true}},
            {"RECENT", {MSGFLAG_RECENT, true}},
            {"OLD", {MSGFLAG_RECENT, false}},
        };
        auto [bit, set] = keys.at(key);
        std::string out = "* SEARCH";
        for (const Message& m : messages) {
            // Expunged messages are not found, but they keep their place in the numbering until
            // sync: with number 2 of four expunged, ALL gives "1 3 4".
            size_t p = m.expunged ? 0 : positionOf(v, m.uid);
            if (p == 0)
                continue;
            // The search tests the word the session was told, where fetch shows the folder's
            // present one. A flag another session has just set is therefore not found until an
            // update has told it.
            bool has = (v.entries[p - 1].word & bit) != 0;
            if (bit == 0 || has == set)
                out += " " + std::to_string(p);
        }
        return out + "\r\n";
    }

    std::vector<Message> messages;
    std::map<std::string, View> views;
    uint32_t nextUid = 1;
    // Starts at the first UID, so everything delivered before the first SELECT is recent to that
    // session.
    uint32_t boundary = 1;
};

struct Script {
    const char* name;
    // The text is compared whole, line ends included. An empty string is a claim as well: that the
    // step wrote nothing.
    std::vector<std::pair<const char*, const char*>> steps; // step, what it writes
};

class ViewScripts : public AccountTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ViewScripts, EachSessionIsToldInItsOwnNumbering)
{
    Sessions sessions(account.get());
    Model model;
    // Store and model are each held against the written text, so a failure shows at once which of
    // them departs from the rule. A mismatch does not stop the script, and the later steps may
    // then fail as a consequence.
    for (const auto& [step, written] : GetParam().steps) {
        std::string got = sessions.run(step);
        EXPECT_EQ(got, written) << step;
        EXPECT_EQ(model.run(step), written) << "(the model) " << step;
    }
}

// What the first SELECT of a folder with three unseen messages gets: all three are recent.
const char* const SELECT_3_3 =
    "* 3 EXISTS\r\n* 3 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
    "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n"
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Flags permitted\r\n";
// The same folder for the next session: the first one has claimed the three messages, so none is
// recent here.
const char* const SELECT_3_0 =
    "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
    "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n"
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Flags permitted\r\n";

// The seventh script shows the two numberings at work. A knows UIDs 1 to 3; 4 and 5 arrive, and B
// claims them and expunges 2 and 4. A's update adds just UID 5, hence "4 EXISTS" with no RECENT
// line, and "fetch 4" means UID 5. After A's sync tells "* 2 EXPUNGE", UID 5 is number 3, and A's
// recent messages are UIDs 1 and 3, now numbered 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewScripts,
    ::testing::Values(Script{"another session's flag change is told once at the next update",
                             {{"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"A select", SELECT_3_3},
                              {"B select", SELECT_3_0},
                              {"B store 2 +FLAGS (\\Seen)", "* 2 FETCH (FLAGS (\\Seen))\r\n"},
                              {"A update", "* 2 FETCH (FLAGS (\\Seen \\Recent))\r\n"},
                              {"A update", ""},
                              {"B update", ""}}},
                      Script{"another session's change is still told after the session's own STORE",
                             {{"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"A select", SELECT_3_3},
                              {"B select", SELECT_3_0},
                              {"B store 1 +FLAGS (\\Flagged)", "* 1 FETCH (FLAGS (\\Flagged))\r\n"},
                              {"A store 2 +FLAGS (\\Seen)", "* 2 FETCH (FLAGS (\\Seen \\Recent))\r\n"},
                              {"A update", "* 1 FETCH (FLAGS (\\Flagged \\Recent))\r\n"},
                              {"B store 3 +FLAGS.SILENT (\\Draft)", ""},
                              {"A store 3 +FLAGS.SILENT (\\Answered)", ""},
                              {"A update", "* 3 FETCH (FLAGS (\\Answered \\Draft \\Recent))\r\n"},
                              {"A update", ""}}},
                      Script{"a change undone before the session looked is not told",
                             {{"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"A select", SELECT_3_3},
                              {"B select", SELECT_3_0},
                              {"B store 1 +FLAGS.SILENT (\\Flagged)", ""},
                              {"B store 1 -FLAGS.SILENT (\\Flagged)", ""},
                              {"A update", ""},
                              {"B store 1:2 +FLAGS.SILENT (\\Draft)", ""},
                              {"B store 1 -FLAGS.SILENT (\\Draft)", ""},
                              {"A update", "* 2 FETCH (FLAGS (\\Draft \\Recent))\r\n"}}},
                      Script{"expunges are told in the session's numbering, flag changes meanwhile by the old",
                             {{"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"A select", "* 4 EXISTS\r\n* 4 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                           "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 5] Predicted next UID\r\n"
                                           "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                           "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] "
                                           "Flags permitted\r\n"},
                              {"B examine", "* 4 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                            "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 5] Predicted next UID\r\n"
                                            "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                            "* OK [PERMANENTFLAGS ()] Read-only folder\r\n"},
                              {"A store 2 +FLAGS.SILENT (\\Deleted)", ""},
                              {"A expunge", "* 2 EXPUNGE\r\n"},
                              {"A store 3 +FLAGS (\\Seen)", "* 3 FETCH (FLAGS (\\Seen \\Recent))\r\n"},
                              {"B update", "* 4 FETCH (FLAGS (\\Seen))\r\n"},
                              {"B fetch 2:3", "* 2 FETCH (FLAGS ())\r\n* 3 FETCH (FLAGS ())\r\n"},
                              {"B search ALL", "* SEARCH 1 3 4\r\n"},
                              {"B sync", "* 2 EXPUNGE\r\n"},
                              {"B fetch 3", "* 3 FETCH (FLAGS (\\Seen))\r\n"},
                              {"B search SEEN", "* SEARCH 3\r\n"}}},
                      Script{"a message appended and expunged before a session looked is never told",
                             {{"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"A select", SELECT_3_3},
                              {"deliver (\\Deleted)", ""},
                              {"B select", "* 4 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                           "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 5] Predicted next UID\r\n"
                                           "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                           "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] "
                                           "Flags permitted\r\n"},
                              {"B expunge", "* 4 EXPUNGE\r\n"},
                              {"A update", ""},
                              {"A sync", ""},
                              {"A fetch 1:*", "* 1 FETCH (FLAGS (\\Recent))\r\n* 2 FETCH (FLAGS (\\Recent))\r\n"
                                              "* 3 FETCH (FLAGS (\\Recent))\r\n"}}},
                      Script{"new messages go to whichever read-write session hears first",
                             {{"deliver", ""},
                              {"A select", "* 1 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                           "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 2] Predicted "
                                           "next UID\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen "
                                           "\\Draft)\r\n* OK [PERMANENTFLAGS (\\Answered \\Flagged "
                                           "\\Deleted \\Seen \\Draft)] Flags permitted\r\n"},
                              {"C examine", "* 1 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                            "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 2] Predicted next UID\r\n"
                                            "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                            "* OK [PERMANENTFLAGS ()] Read-only folder\r\n"},
                              {"deliver", ""},
                              {"deliver (\\Seen)", ""},
                              {"C update", "* 3 EXISTS\r\n* 2 RECENT\r\n"},
                              {"A update", "* 3 EXISTS\r\n* 3 RECENT\r\n"},
                              {"deliver", ""},
                              {"A update", "* 4 EXISTS\r\n* 4 RECENT\r\n"},
                              {"C update", "* 4 EXISTS\r\n"},
                              {"C search RECENT", "* SEARCH 2 3\r\n"},
                              {"A search OLD", "* SEARCH\r\n"}}},
                      Script{"an expunge of new messages the session has not been told of",
                             {{"deliver", ""},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"A select", SELECT_3_3},
                              {"deliver", ""},
                              {"deliver", ""},
                              {"B select", "* 5 EXISTS\r\n* 2 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                           "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 6] Predicted next UID\r\n"
                                           "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                           "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] "
                                           "Flags permitted\r\n"},
                              {"B store 4 +FLAGS.SILENT (\\Deleted)", ""},
                              {"B store 2 +FLAGS.SILENT (\\Deleted)", ""},
                              {"B expunge", "* 2 EXPUNGE\r\n* 3 EXPUNGE\r\n"},
                              {"A update", "* 4 EXISTS\r\n"},
                              {"A fetch 4", "* 4 FETCH (FLAGS ())\r\n"},
                              {"A sync", "* 2 EXPUNGE\r\n"},
                              {"A fetch 3", "* 3 FETCH (FLAGS ())\r\n"},
                              {"A search RECENT", "* SEARCH 1 2\r\n"}}},
                      Script{"after the folder was closed and opened again from disk",
                             {{"deliver", ""},
                              {"deliver (\\Seen)", ""},
                              {"deliver (\\Deleted)", ""},
                              {"A select", "* 3 EXISTS\r\n* 3 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                                           "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 4] Predicted "
                                           "next UID\r\n* FLAGS (\\Answered \\Flagged \\Deleted \\Seen "
                                           "\\Draft)\r\n* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted "
                                           "\\Seen \\Draft)] Flags permitted\r\n"},
                              {"A store 1 +FLAGS.SILENT (\\Seen)", ""},
                              {"A close", ""},
                              {"reload", ""},
                              {"B select", "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 3] First unseen\r\n"
                                           "* OK [UIDVALIDITY 1] UIDs valid\r\n"
                                           "* OK [UIDNEXT 4] Predicted next UID\r\n* FLAGS (\\Answered "
                                           "\\Flagged \\Deleted \\Seen \\Draft)\r\n* OK [PERMANENTFLAGS "
                                           "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Flags "
                                           "permitted\r\n"},
                              {"B search DELETED", "* SEARCH 3\r\n"},
                              {"B expunge", "* 3 EXPUNGE\r\n"},
                              {"B close", ""},
                              {"reload", ""},
                              {"A examine", "* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1] UIDs valid\r\n"
                                            "* OK [UIDNEXT 4] Predicted next UID\r\n* FLAGS (\\Answered "
                                            "\\Flagged \\Deleted \\Seen \\Draft)\r\n* OK [PERMANENTFLAGS ()] "
                                            "Read-only folder\r\n"},
                              {"A fetch 1:*", "* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS (\\Seen))\r\n"}}}),
    QLM_ROW_NAMES(Script, name));

// Random interleavings of three sessions and deliveries: every session is
// written exactly what the model writes.
TEST_F(AccountTest, RandomInterleavingsAreToldAsTheModelTellsThem)
{
    // The numbers given to pick below repeat the lengths of these three lists, so a list that
    // grows or shrinks needs its pick changed with it.
    const char* const flagLists[] = {
        "(\\Seen)", "(\\Flagged)", "(\\Deleted)", "(\\Seen \\Draft)", "(\\Answered \\Deleted)", "()"};
    const char* const items[] = {"+FLAGS", "-FLAGS", "FLAGS", "+FLAGS.SILENT", "-FLAGS.SILENT"};
    const char* const keys[] = {"ALL", "SEEN", "UNSEEN", "DELETED", "RECENT", "OLD"};
    for (unsigned seed = 1; seed <= 6; seed++) {
        // Each seed starts with an empty account. The previous one is destroyed by this
        // assignment, after the Sessions of the last round, local to the loop body, have closed
        // their views.
        account = std::make_unique<Account>("RandomInterleavings" + std::to_string(seed));
        ASSERT_EQ(account->load(), 0);
        ASSERT_EQ(FolderList_EnsureInbox(&account->list, account->mailbox.c_str()), 0);
        Sessions sessions(account.get());
        Model model;
        // The seeds are fixed, so a failing interleaving comes again when the test is run again.
        std::mt19937 random(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
        std::vector<std::string> done;
        for (int i = 0; i < 400; i++) {
            std::string who = std::string(1, "ABC"[pick(3)]);
            std::string step;
            size_t count = sessions.sessions[who].view != nullptr ? sessions.sessions[who].view->count : 0;
            // Numbers run from 1 to two past the end: for a view of three, 1 to 5, where 4 and 5
            // are no entry. A session without a view has a count of 0 and gets 1 or 2. This way
            // sets that match nothing are tried too.
            std::string number = std::to_string(1 + pick(count + 2));
            // Deliveries, stores and updates have two chances in twelve each and the other steps
            // one, so that there is usually something changed to tell when a session looks.
            switch (pick(12)) {
            case 0:
            case 1:
                step = pick(3) == 0 ? "deliver" : std::string("deliver ") + flagLists[pick(6)];
                break;
            case 2:
                // C opens the folder by EXAMINE alone, which keeps a read-only observer in each
                // run: its stores and expunges must be refused, and its looking must not claim
                // recent messages.
                step = who + (who == "C" || pick(4) == 0 ? " examine" : " select");
                break;
            case 3:
            case 4:
                step = who + " store " + (pick(2) ? number : number + ":*") + " " + items[pick(5)] + " " +
                       flagLists[pick(6)];
                break;
            case 5:
                step = who + " expunge";
                break;
            case 6:
            case 7:
                step = who + " update";
                break;
            case 8:
                step = who + " sync";
                break;
            case 9:
                step = who + " fetch " + (pick(2) ? "1:*" : number);
                break;
            case 10:
                step = who + " search " + keys[pick(6)];
                break;
            default:
                // "close expunge" matters beside the plain one: it removes messages without
                // telling the session that did it, so just the others' next sync shows it.
                step = pick(3) == 0 ? (pick(2) ? "cleanup" : "reload") : who + (pick(2) ? " close" : " close expunge");
                break;
            }
            done.push_back(step);
            std::string got = sessions.run(step);
            std::string expected = model.run(step);
            // Stops at the first difference, because the two states have parted and later
            // differences would say nothing. The message lists the steps so far, which can be
            // copied into a script of the table above.
            ASSERT_EQ(got, expected) << "seed " << seed << ", step " << i << ": " << step << "\nafter:\n"
                                     << [&] {
                                            std::string all;
                                            for (const std::string& d : done)
                                                all += "  " + d + "\n";
                                            return all;
                                        }();
        }
    }
}

// Writes n small message files into the folder directory, so that the next
// open rebuilds the index from them.
void WriteMessageFiles(const std::string& directory, uint32_t n)
{
    // The files are numbered from 1 without gaps, so at first a message's UID and its sequence
    // number are the same, which the expected texts of the tests below rely on. An assert that
    // fails in here ends this helper and not the test that called it.
    for (uint32_t uid = 1; uid <= n; uid++) {
        char name[MESSAGE_NAMESIZE];
        FolderMessage_FileName(uid, name);
        std::string text = MessageText(static_cast<int>(uid));
        int fd = ::open((directory + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    ::unlink((directory + "_imap.idx").c_str());
}

// What attaching and the update passes of a view cost, in records and UIDs
// looked at, on a folder of `size` messages: each step after the first
// SELECT, with what it wrote.
struct Costs {
    // Counts of visits, not times, so the bounds do not depend on the machine. walk is the
    // counter-check: a step known to look at every message.
    uint64_t attach, idleUpdate, afterStore, afterAppend, afterExpunge, walk;
    std::string storeUpdate, appendUpdate, expungeSync;
};

// The steps build on each other: each measured update has just the one change to tell that was
// made right before it, and the changes themselves are made outside the measuring. Moving a step
// changes what the next one is charged for.
Costs Measure(Account* account, uint32_t size)
{
    Costs c{};
    WriteMessageFiles(account->folderDirectory("INBOX"), size);
    // The values are never used; the addresses are two distinct session identities.
    int a = 0, b = 0;
    Capture ca, cb;
    // This first open has to come before any measuring, as the cost of reading the folder from the
    // files would otherwise be charged to attaching.
    FolderView* one = account->open("INBOX", true, &a, ca.out()); // reads the folder
    EXPECT_NE(one, nullptr);
    if (one == nullptr)
        return c;
    ImapFolder* folder = one->folder;
    // The cost is the growth of the folder's own counter over the step. The view one stays open to
    // the end, so the folder and its counter stay in memory throughout.
    auto cost = [&](auto step) {
        uint64_t before = ImapFolder_Visits(folder);
        step();
        return ImapFolder_Visits(folder) - before;
    };
    FolderView* two = nullptr;
    c.attach = cost([&] { two = account->open("INBOX", true, &b, cb.out()); });
    // Drops the SELECT answer, so that the texts kept below hold the lines of one update each.
    cb.take();
    c.idleUpdate = cost([&] {
        Mbx_CheckNew(two, cb.report());
        Mbx_ReportExpunged(two, cb.report());
    });
    auto storeSet = Set(std::to_string(size / 2).c_str());
    StoreItem seen = Item("+FLAGS.SILENT", "(\\Seen)");
    int error = 0;
    EXPECT_EQ(Mbx_Store(one, &seen, storeSet.data(), nullptr, &error), 0);
    c.afterStore = cost([&] { Mbx_CheckNew(two, cb.report()); });
    c.storeUpdate = cb.take();
    account->append("INBOX", MessageText(0));
    // Session one has not looked since the APPEND, so two hears first and gets the message as
    // recent: "1 RECENT" on a folder whose other messages one had claimed by its SELECT.
    c.afterAppend = cost([&] { Mbx_CheckNew(two, cb.report()); });
    c.appendUpdate = cb.take();
    StoreItem deleted = Item("+FLAGS.SILENT", "(\\Deleted)");
    // The first message is the hardest case: its removal moves the number of every other message,
    // and still the cost must not grow with the folder.
    auto first = Set("1");
    int count = 0;
    EXPECT_EQ(Mbx_Store(one, &deleted, first.data(), nullptr, &error), 0);
    EXPECT_EQ(Mbx_Expunge(one, nullptr, nullptr, &count, &error), 0);
    c.afterExpunge = cost([&] {
        Mbx_CheckNew(two, cb.report());
        Mbx_ReportExpunged(two, cb.report());
    });
    c.expungeSync = cb.take();
    char key[] = "ALL";
    char* argv[] = {key};
    c.walk = cost([&] { Search_Folder(two, 1, argv, 0, cb.out(), &error); });
    account->close(&two);
    account->close(&one);
    return c;
}

TEST_F(AccountTest, AttachingAndUpdatingCostWhatChangedNotTheFolderSize)
{
    // With 10,000 messages the STORE in Measure hits number 5,000, and with 100 it hits number 50,
    // which is where the two expected FETCH lines come from.
    Costs big = Measure(account.get(), 10000);
    ASSERT_EQ(account->create("Small"), 0);
    // The same steps on a folder of 100 (the INBOX's account, a new one).
    Account small("AttachCostSmall");
    ASSERT_EQ(small.load(), 0);
    ASSERT_EQ(FolderList_EnsureInbox(&small.list, small.mailbox.c_str()), 0);
    Costs little = Measure(&small, 100);
    // What each update told: the one change, in the session's numbering.
    EXPECT_EQ(big.storeUpdate, "* 5000 FETCH (FLAGS (\\Seen))\r\n");
    EXPECT_EQ(big.appendUpdate, "* 10001 EXISTS\r\n* 1 RECENT\r\n");
    EXPECT_EQ(big.expungeSync, "* 1 EXPUNGE\r\n");
    EXPECT_EQ(little.storeUpdate, "* 50 FETCH (FLAGS (\\Seen))\r\n");
    // A hundred times the messages: at most a few binary searches more
    // (about 7 probes each), where a copy or a walk costs 9,900 more.
    const uint64_t few = 64, logGrowth = 7 * 12;
    // A binary search takes about 13 probes on 10,000 messages and about 7 on 100, hence 7 more
    // for each; twelve searches are allowed, which gives 84. The first check bounds the cost
    // outright at 148, the second bounds its growth over the small folder.
    for (auto [name, b, l] : {std::tuple{"attach", big.attach, little.attach},
                              std::tuple{"update, nothing new", big.idleUpdate, little.idleUpdate},
                              std::tuple{"update after a STORE", big.afterStore, little.afterStore},
                              std::tuple{"update after an APPEND", big.afterAppend, little.afterAppend},
                              std::tuple{"updates after an EXPUNGE", big.afterExpunge, little.afterExpunge}}) {
        EXPECT_LE(b, few + logGrowth) << name;
        EXPECT_LE(b, l + logGrowth) << name << ": " << l << " on 100 messages";
    }
    // With nothing changed, the two passes may look at four records at most, a far tighter bound
    // than the general one, since sessions ask for news much more often than there is any.
    EXPECT_LE(big.idleUpdate, 4u);
    // The casts are needed because uint64_t is not unsigned long long on every platform, and %llu
    // expects exactly that.
    std::printf("visits on 10,000 (100): attach %llu (%llu), idle update %llu (%llu), after a "
                "STORE %llu (%llu), an APPEND %llu (%llu), an EXPUNGE %llu (%llu), SEARCH ALL %llu\n",
                static_cast<unsigned long long>(big.attach), static_cast<unsigned long long>(little.attach),
                static_cast<unsigned long long>(big.idleUpdate), static_cast<unsigned long long>(little.idleUpdate),
                static_cast<unsigned long long>(big.afterStore), static_cast<unsigned long long>(little.afterStore),
                static_cast<unsigned long long>(big.afterAppend), static_cast<unsigned long long>(little.afterAppend),
                static_cast<unsigned long long>(big.afterExpunge), static_cast<unsigned long long>(little.afterExpunge),
                static_cast<unsigned long long>(big.walk));
    // The measure sees a walk: SEARCH ALL looks at every message.
    EXPECT_GE(big.walk, 10000u);
}

// A session that does not look while another changes more messages than
// the folder lists changes for keeps what it was told: it is told of the
// messages whose flags differ in the end, and of no other.
TEST_F(AccountTest, ASessionThatFallsFarBehindIsToldWhatDiffers)
{
    // The folder must hold more messages than it lists changes for, or the test would not reach
    // the case it is about.
    WriteMessageFiles(account->folderDirectory("INBOX"), 5000);
    int a = 0, b = 0;
    Capture ca, cb;
    FolderView* one = account->open("INBOX", true, &a, ca.out());
    FolderView* two = account->open("INBOX", true, &b, cb.out());
    ASSERT_TRUE(one && two);
    cb.take();
    int error = 0;
    StoreItem flag = Item("+FLAGS.SILENT", "(\\Flagged)");
    StoreItem unflag = Item("-FLAGS.SILENT", "(\\Flagged)");
    // The stores make 9,999 single changes: 5,000 flagged, 4,998 cleared, and number 3 flagged
    // again. In the end just 3, 4,999 and 5,000 differ from what the second session was told, and
    // those are the three lines expected.
    ASSERT_EQ(Mbx_Store(one, &flag, Set("1:5000").data(), nullptr, &error), 0);
    ASSERT_EQ(Mbx_Store(one, &unflag, Set("1:4998").data(), nullptr, &error), 0);
    ASSERT_EQ(Mbx_Store(one, &flag, Set("3").data(), nullptr, &error), 0);
    Mbx_CheckNew(two, cb.report());
    EXPECT_EQ(cb.take(), "* 3 FETCH (FLAGS (\\Flagged))\r\n* 4999 FETCH (FLAGS (\\Flagged))\r\n"
                         "* 5000 FETCH (FLAGS (\\Flagged))\r\n");
    // The second pass shows that the catching up also recorded the words as told.
    Mbx_CheckNew(two, cb.report());
    EXPECT_EQ(cb.take(), "");
    account->close(&two);
    account->close(&one);
}

// The counts and UIDs of a view that others changed the folder under are
// what its session was told: the unseen count and the first unseen come
// from the words it was told, and the UIDs it still lists hold a message
// marked expunged since, until it is told.
TEST_F(AccountTest, AViewBehindCountsWhatItWasTold)
{
    for (int i = 0; i < 3; i++)
        ASSERT_NE(account->append("INBOX", MessageText(i)), 0u);
    int a = 0, b = 0;
    Capture ca, cb;
    FolderView* one = account->open("INBOX", true, &a, ca.out());
    FolderView* two = account->open("INBOX", true, &b, cb.out());
    ASSERT_TRUE(one && two);
    // Gives count and UID text in one string to compare. The count starts at -1, so a call that
    // did not set it would show, and the text is released here by Str_Free.
    auto uids = [&](FolderView* view) {
        int count = -1;
        char* text = nullptr;
        EXPECT_EQ(Mbx_GetUids(view, 0, &count, &text), 0);
        std::string got = std::to_string(count) + " " + (text != nullptr ? text : "");
        Str_Free(&text);
        return got;
    };
    int error = 0, count = 0;
    StoreItem seen = Item("+FLAGS.SILENT", "(\\Seen)");
    StoreItem deleted = Item("+FLAGS.SILENT", "(\\Deleted)");
    ASSERT_EQ(Mbx_Store(one, &seen, Set("1").data(), nullptr, &error), 0);
    ASSERT_EQ(Mbx_Store(one, &deleted, Set("2").data(), nullptr, &error), 0);
    ASSERT_EQ(Mbx_Expunge(one, nullptr, ca.report(), &count, &error), 0);
    // In the folder, message 1 is seen and message 2 expunged by now, but this session has heard
    // of neither: it still counts three unseen, the first of them number 1.
    EXPECT_EQ(FlagRepository_CountUnseen(two->repository), 3u);
    EXPECT_EQ(FlagRepository_FirstUnseen(two->repository), 1u);
    EXPECT_EQ(uids(two), "0 1:3");
    // The session that expunged was told by its own command and has dropped UID 2 already.
    EXPECT_EQ(uids(one), "0 1,3");
    Mbx_ReportExpunged(two, cb.report());
    Mbx_CheckNew(two, cb.report());
    EXPECT_EQ(FlagRepository_CountUnseen(two->repository), 1u);
    // A sequence number, not a UID: of the UIDs 1 and 3 that are left, 3 is the unseen one, and it
    // is now number 2.
    EXPECT_EQ(FlagRepository_FirstUnseen(two->repository), 2u);
    EXPECT_EQ(uids(two), "0 1,3");
    account->close(&two);
    account->close(&one);
}

// A session whose connection fails while it is told of changes keeps what
// it was not told, and is told it in its numbering once it can be.  The
// report is made and sent in pieces (the first of 64 KiB); what a piece
// whose sending failed held counts as told (the client may have had part of
// it: telling an EXPUNGE twice would number the rest wrongly), so the
// folder is large enough that each report needs more than one piece.
TEST_F(AccountTest, ASessionWhoseWritesFailKeepsWhatItWasNotTold)
{
    // The size follows from the shorter of the two reports. The 6,000 lines "* <k> EXPUNGE" come
    // to about 94,900 bytes, more than the first piece of 64 KiB; with 8,000 messages they would
    // be about 62,900 bytes and fit in one piece, leaving nothing to be told afterwards.
    const uint32_t n = 12000;
    WriteMessageFiles(account->folderDirectory("INBOX"), n);
    int a = 0, b = 0;
    Capture ca;
    FolderView* one = account->open("INBOX", true, &a, ca.out());
    // What the view writes to a client whose write call failAt fails (what
    // was still in the buffer then reaches the capture all the same).
    auto told = [&](FolderView* view, bool expunges, int failAt) {
        // Each call has a capture of its own, so a failed client does not affect the next one, and
        // the view is what carries over what has been told.
        Capture c;
        c.channel.failWriteCall = failAt;
        if (expunges)
            Mbx_ReportExpunged(view, c.report());
        else
            Mbx_CheckNew(view, c.report());
        return c.take();
    };
    // A line "* <number> <word>..." a line, the numbers running on by one
    // to last: the first number.
    auto firstOfRun = [](const std::string& text, const std::string& word, uint32_t last) {
        std::istringstream lines(text);
        std::string line;
        uint32_t first = 0, expected = 0;
        while (std::getline(lines, line)) {
            unsigned number = 0;
            char rest[64] = {};
            // The pattern stops before the carriage return, so rest is the line's text without its
            // end. Both parts must be there, which makes an incomplete line a failure.
            EXPECT_EQ(std::sscanf(line.c_str(), "* %u %63[^\r]", &number, rest), 2) << line;
            EXPECT_EQ(std::string(rest), word) << line;
            if (first == 0)
                first = expected = number;
            EXPECT_EQ(number, expected) << line;
            expected++;
        }
        // An empty report fails here as well: expected is still 0, and 0 - 1 wraps to the largest
        // unsigned value.
        EXPECT_EQ(expected - 1, last);
        return first;
    };
    int error = 0, count = 0;
    {
        Capture cb;
        FolderView* two = account->open("INBOX", true, &b, cb.out());
        ASSERT_TRUE(one && two);
        StoreItem seen = Item("+FLAGS.SILENT", "(\\Seen)");
        ASSERT_EQ(Mbx_Store(one, &seen, Set("1:*").data(), nullptr, &error), 0);
        told(two, false, 0); // the first write to the client fails
        // The rest must begin after the piece that failed and run to n without a gap. A first
        // number above 1 shows that the failed piece counted as told, and one below n that the
        // report did not end with it.
        uint32_t first = firstOfRun(told(two, false, -1), "FETCH (FLAGS (\\Seen))", n);
        EXPECT_GT(first, 1u);
        EXPECT_LT(first, n);
        EXPECT_EQ(told(two, false, -1), "");
        // Every other message goes: the rest are told in the numbering after
        // those told before them went.
        StoreItem deleted = Item("+FLAGS.SILENT", "(\\Deleted)");
        // Marks the odd UIDs 1 to 11,999, which makes 6,000 messages. The second argument of Set
        // makes it a set of UIDs.
        for (uint32_t uid = 1; uid <= n; uid += 2)
            ASSERT_EQ(Mbx_Store(one, &deleted, Set(std::to_string(uid).c_str(), 1).data(), nullptr, &error), 0);
        ASSERT_EQ(Mbx_Expunge(one, nullptr, nullptr, &count, &error), 0);
        ASSERT_EQ(count, static_cast<int>(n / 2));
        told(two, true, 0);
        std::string rest = told(two, true, -1);
        // The k-th odd UID has k - 1 even ones kept before it, so its EXPUNGE carries the number
        // k, and the full report would count from 1 to 6,000. The second report must go on where
        // the failed piece ended; any slip in the numbering would break the run.
        uint32_t next = firstOfRun(rest, "EXPUNGE", n / 2);
        EXPECT_GT(next, 1u);
        EXPECT_EQ(two->count, n / 2);
        // The last of the remaining 6,000 entries must be UID 12,000, which shows that the view
        // dropped the right ones and not merely the right number.
        EXPECT_EQ(FlagRepository_UidOfSequence(two->repository, n / 2), n);
        account->close(&two);
    }
    account->close(&one);
}

// A client whose first write runs another session's command on another
// thread and waits for it (at most 10 s): whether it completed while the
// write was under way, so that no lock of the folder was held then.
class WaitingClient {
public:
    explicit WaitingClient(std::function<void()> other) : command(std::move(other))
    {
        channel.owner = this;
        // Just the write function is replaced; reading, rewinding and closing stay those of
        // MemChannel.
        BufIo_Open(&channel, write, MemChannel::read, MemChannel::rewind, MemChannel::close, &client);
        Response_Open(&writer, &client, nullptr);
    }
    // The thread is joined last, since closing the writer and the buffer may still write and so
    // start it. A std::thread destroyed while joinable would end the process.
    ~WaitingClient()
    {
        Response_Close(&writer, nullptr, nullptr);
        BufIo_Close(&client);
        if (thread.joinable())
            thread.join();
    }
    // A copy would leave the channel's owner pointing at the first object.
    WaitingClient(const WaitingClient&) = delete;
    WaitingClient& operator=(const WaitingClient&) = delete;

    ResponseWriter* out() { return writer; }
    FolderReport* report()
    {
        // Made anew for each command, because the member is constructed before there is a writer
        // to give it.
        updates = ResponseReport(writer);
        return &updates;
    }
    // The flush may be the first write when the output was small, so it comes before the join.
    // After the join the other command has ended even if the wait ran out, so the checks that
    // follow see its changes and have the views to themselves.
    std::string take()
    {
        BufIo_Flush(&client);
        if (thread.joinable())
            thread.join();
        std::string text = channel.output;
        channel.output.clear();
        return text;
    }

    // The write callback is given the channel and nothing else, so the channel carries the way
    // back to its client.
    struct Channel : MemChannel {
        WaitingClient* owner = nullptr;
    } channel;
    bool wrote = false;          // the client was written to
    bool otherCompleted = false; // the other command completed during that write

private:
    static int write(IoChannel c, const char* data, int n)
    {
        WaitingClient* self = static_cast<Channel*>(c)->owner;
        if (!self->wrote) {
            // Set before the thread starts, so that the command runs once, however many pieces
            // follow.
            self->wrote = true;
            std::promise<void> done;
            std::future<void> finished = done.get_future();
            // The promise moves into the thread's function: if the wait below runs out, this frame
            // is gone by the time the command ends, and the promise must still exist to be set.
            self->thread = std::thread([self, p = std::move(done)]() mutable {
                self->command();
                p.set_value();
            });
            // The wait has a limit so that a lock held across the write gives a failed check and
            // not a test that hangs: the write returns, the lock is let go, and the other command
            // can finish.
            self->otherCompleted = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        }
        return MemChannel::write(c, data, n);
    }

    std::function<void()> command;
    std::thread thread;
    BufIo* client = nullptr;
    ResponseWriter* writer = nullptr;
    ResponseReport updates{nullptr};
};

// What a command writes to its client is made under the folder's lock and
// sent after it: another session's STORE completes while the client is
// written (a lock held across the write would hold it until the write
// ends, as a client that stops reading would hold it for good).  The update
// pass is sent in pieces, and tells each message once, in the session's
// numbering and order: a message changed again after its piece was made is
// told at the next pass, one changed before its piece is made with that
// piece.
TEST_F(AccountTest, NoCommandWritesToItsClientUnderTheFolderLock)
{
    const uint32_t n = 10000;
    WriteMessageFiles(account->folderDirectory("INBOX"), n);
    int a = 0, b = 0;
    Capture ca, cb;
    FolderView* one = account->open("INBOX", true, &a, ca.out());
    FolderView* two = account->open("INBOX", true, &b, cb.out());
    ASSERT_TRUE(one && two);
    cb.take();
    int error = 0;
    // Stores without a report, so nothing is written for the sessions' own changes and the
    // clients' texts hold just the command under test.
    auto store = [&](FolderView* view, const char* item, const char* flags, const char* set) {
        StoreItem s = Item(item, flags);
        EXPECT_EQ(Mbx_Store(view, &s, Set(set).data(), nullptr, &error), 0) << item << set;
    };
    // Lines "* <k> <text>" for k from 1 to last, and the first line's text.
    auto eachOnce = [](const std::string& text, uint32_t last, const char* word) {
        std::istringstream lines(text);
        std::string line, first;
        uint32_t expected = 1;
        while (std::getline(lines, line)) {
            unsigned number = 0;
            char rest[64] = {};
            // Lines of another kind are skipped, so the check covers the numbering of the lines
            // that begin with word.
            if (std::sscanf(line.c_str(), "* %u %63[^\r]", &number, rest) != 2 || std::string(rest).rfind(word, 0) != 0)
                continue;
            EXPECT_EQ(number, expected) << line;
            // Goes on from the number found, so one missing line gives one failure and not one for
            // each line after it.
            expected = number + 1;
        }
        EXPECT_EQ(expected, last + 1) << word;
    };
    std::string both = FlagsText(MSGFLAG_SEEN | MSGFLAG_FLAGGED);
    // run is the command whose client is watched, other is what the second thread does during the
    // first write, and check looks at the text once both have ended.
    struct Case {
        const char* name;
        std::function<std::string(WaitingClient*)> run; // what the client was written
        std::function<void()> other;
        std::function<void(const std::string&)> check;
    };
    // The cases share the folder and the two views and must run in this order. The first needs the
    // flags stored just before the loop, the fourth expunges 5,000 messages through one, and the
    // fifth reports those same expunges to two.
    std::vector<Case> cases = {
        {"the update pass of 10,000 changes",
         [&](WaitingClient* c) {
             Mbx_CheckNew(two, c->report());
             return c->take();
         },
         // While the first piece is sent: message 1 (told in it) and message
         // n (in a later piece) change again.
         [&] {
             store(one, "+FLAGS.SILENT", "(\\Seen)", "1");
             store(one, "+FLAGS.SILENT", "(\\Seen)", std::to_string(n).c_str());
         },
         [&](const std::string& text) {
             eachOnce(text, n, "FETCH (FLAGS");
             char last[128];
             std::snprintf(last, sizeof last, "* %u FETCH (FLAGS %s)\r\n", n, both.c_str());
             EXPECT_NE(text.find(last), std::string::npos) << "message n with its later change";
             Capture again;
             Mbx_CheckNew(two, again.report());
             // Message n must not appear again: its later change went out with its own piece, so
             // message 1 alone is left to tell.
             EXPECT_EQ(again.take(), "* 1 FETCH (FLAGS " + both + ")\r\n");
         }},
        {"STORE 1:* of 10,000",
         [&](WaitingClient* c) {
             StoreItem s = Item("+FLAGS", "(\\Flagged)");
             EXPECT_EQ(Mbx_Store(one, &s, Set("1:*").data(), c->report(), &error), 0);
             return c->take();
         },
         [&] { store(two, "+FLAGS.SILENT", "(\\Answered)", "1"); },
         [&](const std::string& text) { eachOnce(text, n, "FETCH (FLAGS"); }},
        {"SEARCH ALL of 10,000",
         [&](WaitingClient* c) {
             char key[] = "ALL";
             char* argv[] = {key};
             EXPECT_EQ(Search_Folder(two, 1, argv, 0, c->out(), &error), 0);
             return c->take();
         },
         [&] { store(one, "-FLAGS.SILENT", "(\\Seen)", "1"); },
         [&](const std::string& text) {
             // The second number of the answer is checked at both ends only; the ten thousand
             // numbers between them fill one long line.
             EXPECT_EQ(text.rfind("* SEARCH 1 2 3 ", 0), 0u);
             EXPECT_NE(text.find(" 9999 10000\r\n"), std::string::npos);
         }},
        {"EXPUNGE of 5,000, and the other session's report",
         [&](WaitingClient* c) {
             // Marked inside the run, not before the loop, because \Deleted set earlier would have
             // shown in the reports of the cases before this one.
             store(one, "+FLAGS.SILENT", "(\\Deleted)", "1:5000");
             int count = 0;
             EXPECT_EQ(Mbx_Expunge(one, nullptr, c->report(), &count, &error), 0);
             EXPECT_EQ(count, 5000);
             return c->take();
         },
         [&] { store(two, "+FLAGS.SILENT", "(\\Draft)", std::to_string(n).c_str()); },
         [&](const std::string& text) {
             EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000) << text.substr(0, 200);
             // The messages go from the front, and after each one the next is number 1 again, so
             // all 5,000 lines read the same.
             EXPECT_EQ(text.rfind("* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n", 0), 0u);
         }},
        {"the other session's report of the 5,000 expunges",
         [&](WaitingClient* c) {
             Mbx_ReportExpunged(two, c->report());
             return c->take();
         },
         [&] { store(one, "+FLAGS.SILENT", "(\\Answered)", "1"); },
         [&](const std::string& text) {
             EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000) << text.substr(0, 200);
             // The view still held all n entries until this report, and in it UID n kept its old
             // number. That is why the other session's STORE in the case before could name it by
             // n.
             EXPECT_EQ(two->count, n - 5000);
         }},
    };
    // Gives the first case its work: a change of each message that session two has not been told
    // of.
    store(one, "+FLAGS.SILENT", "(\\Flagged)", "1:*");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingClient client(c.other);
        std::string text = c.run(&client);
        // Without a write the other command would not have been started, and the case would have
        // shown nothing about the lock.
        EXPECT_TRUE(client.wrote);
        EXPECT_TRUE(client.otherCompleted) << "the other session waited for the write";
        c.check(text);
        ca.take();
    }
    account->close(&two);
    account->close(&one);
}

} // namespace
