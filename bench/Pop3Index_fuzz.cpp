// Seeded mutation fuzzer of the POP3 mailbox index "_Messages.idx" as a
// login reads it.  A small real mailbox (store names and other names, with
// and without a Received-ID) lies in a temporary workspace; each round
// mutates the lines of its index (sizes, names, identifiers, line ends,
// repeated and foreign lines, NUL bytes, long runs), signs them with a check
// line dated as a hold would date it, before the files changed, or ahead of
// the clock, or then mutates the whole file, check line included; then it
// locks the mailbox, waits for the scan, and releases it.
//
// Properties, besides memory safety: the scan completes; the list holds
// every file of the mailbox once and nothing else, in arrival order; each
// size is the one the file measures, or, under a check line that can vouch
// for it, one that a line naming the file states (never when two lines of
// the form the index writes name it); the index written at the end is the
// list with its check line, and a login over it lists the same.
//
//   Pop3Index_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "FuzzWorkspace.h"

#include "Pop3Mailbox.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The POP3 clock, fixed ahead of the files' changes so that an index dated
// by it vouches for every file.
time_t clockSecond = 0;
time_t fixedClock()
{
    return clockSecond;
}

struct Message {
    std::string name;
    std::string text;
    long modified = 0; // the modification time of a name not of the store's form
    long nanoseconds = 0;
    int size = 0;
    std::string receivedId{};
};

struct Entry {
    std::string name;
    int size;
    std::string receivedId{};
    int flags;
};

const std::string received = "Received: from client [127.0.0.1]\r\n\tby mx (listener)\r\n"
                             "\tid 0001_0002_0003;\r\n\tWed, 16 Dec 2026 10:00:00 +0000\r\n";

std::string storeName(time_t second, unsigned counter)
{
    char name[16];
    Store_FormatName(second, counter, name);
    return std::string(name) + ".821";
}

std::string envelope(const std::string& message)
{
    return "MAIL FROM:<a@b.test>\r\nRCPT TO:<u@mx.example.test>\r\nDATA\r\n" + message + ".\r\n";
}

// The mailbox, in arrival order.
std::vector<Message> mailbox(time_t t0)
{
    return {
        {storeName(t0, 1), envelope(received + "Subject: one\r\n\r\nbody\r\n")},
        {storeName(t0 + 1, 1), envelope("Subject: two\r\n\r\n..dotted\r\n")},
        {storeName(t0 + 2, 1), envelope(received + "\r\n" + std::string(3000, 'x') + "\r\n")},
        {"two words.821", envelope("\r\nhand-placed\r\n"), t0 + 2, 500000000},
        {storeName(t0 + 3, 1), envelope("\r\n")},
        {storeName(t0 + 4, 8191), envelope(received + "\r\nlast store name\r\n")},
        {"zeta.821", envelope(received + "\r\nzeta\r\n"), t0 + 5},
    };
}

using namespace std::string_view_literals;
// With a NUL byte, which the literal keeps.
constexpr std::string_view interesting = "0123456789::  \t\r\n\r\n.821/_;-+x\0ABCDEFGHJKMNPRSTUVWXYZ"sv;

class Harness {
public:
    Harness() : dir_(workspace_.workspace("Mailboxes/fuzz"))
    {
        const time_t now = time(nullptr);
        clockSecond = now + 1000;
        Pop3_SetClock(fixedClock);
        messages_ = mailbox(now - 3600);
        if (Store_CreateDirectory(dir_.c_str()) != 0 ||
            Store_CreateDirectory(workspace_.workspace("Mailboxes/other").c_str()) != 0) {
            std::fprintf(stderr, "no mailbox directory\n");
            std::exit(2);
        }
        for (Message& m : messages_) {
            std::string path = dir_ + "/" + m.name;
            WriteFile(path, m.text);
            WriteFile(workspace_.workspace("Mailboxes/other/" + m.name), m.text);
            if (m.modified != 0) {
                const timespec times[2] = {{m.modified, m.nanoseconds}, {m.modified, m.nanoseconds}};
                if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
                    std::perror("utimensat");
                    std::exit(2);
                }
            }
            char id[POP3_IDSIZE];
            m.size = Pop3_MeasureMessage(dir_.c_str(), m.name.c_str(), id);
            m.receivedId = id;
            if (m.size <= 0) {
                std::fprintf(stderr, "%s does not measure\n", m.name.c_str());
                std::exit(2);
            }
        }
        // The files changed before this second: an index dated earlier
        // vouches for none of them.
        struct stat st;
        for (const Message& m : messages_)
            if (stat((dir_ + "/" + m.name).c_str(), &st) == 0)
                beforeChanges_ = std::min(beforeChanges_, st.st_ctim.tv_sec);
        // Measured without an index, the list is the mailbox.
        std::vector<Entry> first = login("");
        if (first.size() != messages_.size()) {
            std::fprintf(stderr, "the first login lists %zu messages of %zu\n", first.size(), messages_.size());
            std::exit(2);
        }
        for (size_t i = 0; i < first.size(); i++)
            if (first[i].name != messages_[i].name || first[i].size != messages_[i].size ||
                first[i].receivedId != messages_[i].receivedId) {
                std::fprintf(stderr, "the first login lists %s %d\n", first[i].name.c_str(), first[i].size);
                std::exit(2);
            }
        clean_ = ReadFile(index());
        seeds_ = makeSeeds();
    }

    ~Harness() { Pop3_SetClock(nullptr); }

    // The seeds: the clean entry lines, and pieces of them.
    const std::vector<std::string>& seeds() const { return seeds_; }

    static constexpr fuzz::Limits limits = {6, 30000, "", 300};

    // The index text of a round: entry lines signed as a hold now would
    // sign them (vouching for every file), before the files changed, or
    // ahead of the clock, or then damaged anywhere.  vouches says whether
    // its check line may vouch for its lines.
    std::string signedIndex(fuzz::Run& run, const std::string& entries, bool* vouches)
    {
        switch (run.rng() % 5) {
        case 0:
        case 1:
            *vouches = true;
            return Pop3_IndexText(entries, clockSecond - 1);
        case 2:
            *vouches = false;
            return Pop3_IndexText(entries, beforeChanges_ - static_cast<time_t>(run.rng() % 1000));
        case 3:
            *vouches = false;
            return Pop3_IndexText(entries, clockSecond + static_cast<time_t>(run.rng() % 3 == 0 ? 0 : run.rng()));
        default:
            *vouches = true;
            return fuzz::mutate(Pop3_IndexText(entries, clockSecond - 1), run.rng, interesting, seeds_, limits);
        }
    }

    // One round: the index written, a login, its list checked, the index it
    // writes checked, and sometimes a second login over that.
    void round(fuzz::Run& run, const std::string& entries)
    {
        bool vouches = false;
        const std::string text = signedIndex(run, entries, &vouches);
        std::vector<Entry> list = login(text);
        if (list.size() != messages_.size())
            fuzz::fail("a list of another length", text);
        std::string written;
        for (size_t i = 0; i < list.size(); i++) {
            const Entry& e = list[i];
            const Message& m = messages_[i];
            if (e.name != m.name)
                fuzz::fail("a file missing, repeated or out of order", text);
            if (e.flags != 0)
                fuzz::fail("an entry left unconfirmed or hidden", text);
            if (e.size != m.size && !(vouches && stated(text, m.name, e.size)))
                fuzz::fail("a size that neither the file nor a line gives", text);
            if (e.size != m.size && linesNaming(text, m.name) > 1)
                fuzz::fail("a file named twice listed as a line says", text);
            written += std::to_string(e.size) + ": " + e.name + ": " + e.receivedId + "\r\n";
        }
        if (ReadFile(index()) != Pop3_IndexText(written, clockSecond - 1))
            fuzz::fail("an index written that is not the list", text);
        if (run.rng() % 4 == 0) {
            std::vector<Entry> again = login(ReadFile(index()));
            for (size_t i = 0; i < again.size() && again.size() == list.size(); i++)
                if (again[i].name != list[i].name || again[i].size != list[i].size ||
                    again[i].receivedId != list[i].receivedId)
                    fuzz::fail("a login over the index written lists otherwise", text);
            if (again.size() != list.size())
                fuzz::fail("a login over the index written lists another number", text);
        }
    }

private:
    std::string index() const { return dir_ + "/_Messages.idx"; }

    std::vector<std::string> makeSeeds() const
    {
        std::string entries = clean_.substr(0, clean_.find("0: _Check: "));
        std::vector<std::string> out = {entries, entries + entries, ""};
        for (const std::string& line : fuzz::lines(entries))
            out.push_back(line + "\r\n");
        for (const Message& m : messages_) {
            out.push_back("999: " + m.name + ": \r\n");
            out.push_back(m.name);
        }
        for (const char* piece : {"../other/", "sub/", "2147483647", "2147483648", "-1", "0", ": ", ":\t", "\r", "\n",
                                  "_Lock.tmp", ".hidden.821", "0: _Check: 1 0123456789abcdef"})
            out.emplace_back(piece);
        out.push_back(std::string(2000, 'i'));
        return out;
    }

    // Whether a line of the text names the file and states the size (its
    // first field read as digits): an index that vouches for it may say so.
    static bool stated(const std::string& text, const std::string& name, int size)
    {
        for (const std::string& line : fuzz::lines(text)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos || line.find(name, colon) == std::string::npos)
                continue;
            size_t digits = line.find_first_not_of(" \t");
            if (digits < colon && std::atoll(line.c_str() + digits) == size)
                return true;
        }
        return false;
    }

    // How many lines of the text are of the form the index writes for the
    // file: "size: name: Received-ID", a size of 1 to INT_MAX without a
    // leading 0, a Received-ID such as a measure gives.
    static int linesNaming(const std::string& text, const std::string& name)
    {
        int count = 0;
        for (const std::string& line : fuzz::lines(text)) {
            size_t colon = line.find(": ");
            if (colon == std::string::npos || colon == 0 || colon > 10 || line[0] == '0' ||
                line.find_first_not_of("0123456789") != colon || std::atoll(line.c_str()) > INT_MAX ||
                line.compare(colon + 2, name.size() + 2, name + ": ") != 0)
                continue;
            std::string id = line.substr(colon + 2 + name.size() + 2);
            if (id.size() < POP3_IDSIZE && id.find_first_of(std::string(" \t;\0", 4)) == std::string::npos)
                count++;
        }
        return count;
    }

    // Writes the index (none for an empty text), logs in, waits for the
    // scan, and releases the mailbox; the list as the login saw it.
    std::vector<Entry> login(const std::string& text)
    {
        if (text.empty())
            ::unlink(index().c_str());
        else
            WriteFile(index(), text);
        Pop3Hold* hold = nullptr;
        if (Pop3_LockMailbox("fuzz", dir_.c_str(), &hold) != 1)
            fuzz::fail("the mailbox could not be held", text);
        if (Pop3_WaitForScan(hold) != 0)
            fuzz::fail("no wait for the scan", text);
        std::vector<Entry> list;
        for (const Pop3Message* m = hold->messages; m != nullptr; m = m->next)
            list.push_back({m->fileName, m->size, m->receivedId, m->flags});
        Cv_Unlock(&hold->cv);
        if (Pop3_UnlockMailbox(&hold) != 0)
            fuzz::fail("the mailbox could not be released", text);
        // The scanner's reference goes last and writes the index.
        const std::string lock = dir_ + "/_Lock.tmp";
        for (int i = 0; i < 20000 && access(lock.c_str(), F_OK) == 0; i++)
            usleep(1000);
        if (access(lock.c_str(), F_OK) == 0)
            fuzz::fail("the hold did not end", text);
        return list;
    }

    fuzz::Workspace workspace_;
    std::string dir_;
    std::vector<Message> messages_;
    time_t beforeChanges_ = time(nullptr);
    std::string clean_;
    std::vector<std::string> seeds_;
};

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 2000);
    Harness harness;
    const std::vector<std::string> seeds = harness.seeds();
    while (run.next())
        harness.round(run, fuzz::mutateSeed(run, interesting, seeds, Harness::limits));
    return run.report("Pop3Index_fuzz");
}
