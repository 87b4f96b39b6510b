// A seeded mutator over message files read through the client API: each
// run puts one mutated message file into a mailbox, reads it with
// dispositions chosen from the seed, and ends or aborts it.  After each run
// the message file must be gone (settled, or moved to the dead letters) or
// unchanged, and every published file must end with "." CR LF.  The
// driver is bench/ApiRead_fuzz.
#pragma once

#include "FuzzMutate.h"
#include "qlmapi.h"
#include "qlmutil.h"

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace readfuzz {

inline const std::vector<std::string>& seeds()
{
    static const std::vector<std::string> s = {
        "MAIL FROM:<s@src.test>\r\nRCPT TO:<a@gw.test>\r\nRCPT TO:<b@gw.test>\r\nDATA\r\n"
        "Received: from c [127.0.0.1]\r\n\tby mx (listener)\r\n\tid fz_1;\r\n\tdate\r\n"
        "Subject: fuzz\r\nX-Fold: one\r\n two\r\n\r\nbody\r\n..dot\r\n.\r\n",
        "MAIL FROM:<>\r\nRCPT TO:<a@gw.test>\r\nDATA\r\nSubject: only\r\n",
        "MAIL FROM:<s@src.test>\r\nRCPT TO:<a@gw.test>\r\nDATA\r\n\r\n" + std::string(1500, 'x') + "\r\n.\r\n",
    };
    return s;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::set<std::string> files(const std::string& directory)
{
    std::set<std::string> out;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".821") == 0)
                out.insert(directory + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// Line ends, dots, colons and command words put in, bytes changed, runs
// cut, repeated and truncated, runs of up to 2100 characters.
inline std::string mutate(std::mt19937& random, std::string text)
{
    static const std::vector<std::string> pieces = {"\r\n", "\r",       "\n",       ".", ".\r\n", ":",       " ",
                                                    "\t",   "RCPT TO:", "DATA\r\n", "<", ">",     "\r\n\r\n"};
    static const fuzz::Limits limits = {6, 1 << 20, "", 2100};
    return fuzz::mutate(std::move(text), random, "\r\n.:<> y", pieces, limits);
}

// Reads and settles the message.  Returns the result of the end (or -1).
inline int settle(std::mt19937& random, const std::string& mailbox, const char* name)
{
    ApiMessage* m = nullptr;
    int r = Qlm_GetMessage("Gate", "fuzz gateway", mailbox.c_str(), "", name, &m, nullptr, nullptr);
    if (r <= 0)
        return r < 0 ? -1 : 1;
    char text[QLM_BUFSIZE], value[QLM_BUFSIZE];
    while ((r = Qlm_GetRecipient(&m, text)) == 1) {
        switch (random() % 6) {
        case 0:
            r = Qlm_AcceptRecipient(&m, nullptr);
            break;
        case 1:
            r = Qlm_RejectRecipient(&m, "term", "reason");
            break;
        case 2:
            r = Qlm_RedirectRecipient(&m, "<new@rp.test>", "<to@here.test>");
            break;
        case 3:
            r = Qlm_ExpandRecipient(&m, nullptr, "<member@here.test>");
            break;
        case 4:
            r = Qlm_RetryRecipient(&m);
            break;
        default:
            break; // no disposition: accepted at the end
        }
        if (r < 0)
            return -1;
    }
    if (r < 0)
        return -1;
    if (random() % 3 == 0) {
        while ((r = Qlm_GetHeaderField(&m, 1 + static_cast<int>(random() % QLM_BUFSIZE), text, value)) == 1) {
        }
        if (r < 0)
            return -1;
    }
    int ends = 0;
    for (int i = static_cast<int>(random() % 8); i > 0; i--)
        if (Qlm_GetContentPiece(&m, text, &ends) < 0)
            return -1;
    if (random() % 10 == 0)
        return Qlm_AbortMessage(&m) < 0 ? -1 : 2;
    return Qlm_EndMessage(&m, nullptr, nullptr);
}

// Runs count mutated files; "" when every run kept the rules, else what went
// wrong first.  Directories: the mailbox, "Router" and the dead letters.
inline std::string run(uint32_t seed, int count, const std::string& mailbox, const std::string& router,
                       const std::string& deadLetters)
{
    std::mt19937 random(seed);
    const char* const name = "FUZZ0000.821";
    for (int i = 0; i < count; i++) {
        const std::vector<std::string>& s = seeds();
        std::string text = mutate(random, s[random() % s.size()]);
        std::string path = mailbox + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        std::set<std::string> before[3] = {files(mailbox), files(router), files(deadLetters)};
        int r = settle(random, mailbox, name);
        std::string where = "run " + std::to_string(i) + ": ";
        bool present = access(path.c_str(), F_OK) == 0;
        if (present && readFile(path) != text)
            return where + "the message file changed";
        if (r < 0 && !present) {
            // Only a bad file may go, and only into the dead letters.
            bool moved = false;
            for (const std::string& f : files(deadLetters))
                moved |= before[2].count(f) == 0 && readFile(f) == text;
            if (!moved)
                return where + "a failed message vanished";
        }
        std::string directories[3] = {mailbox, router, deadLetters};
        for (int d = 0; d < 3; d++) {
            for (const std::string& f : files(directories[d])) {
                if (before[d].count(f) != 0 || f == path)
                    continue;
                std::string out = readFile(f);
                bool moved = d == 2 && out == text;
                if (!moved && (out.size() < 3 || out.compare(out.size() - 3, 3, ".\r\n") != 0))
                    return where + "a published file does not end with \".\": " + f;
            }
        }
        for (const std::string& d : directories)
            for (const std::string& f : files(d))
                unlink(f.c_str());
    }
    return "";
}

} // namespace readfuzz
