// Timings of FETCH on a folder of 10,000 messages, through the mailbox
// facade as the FETCH command calls it, with the responses written to a
// sink that only counts: FETCH FLAGS, UID FETCH (UID FLAGS RFC822.SIZE
// INTERNALDATE), ENVELOPE, BODYSTRUCTURE, the header fields a client lists,
// and BODY.PEEK[] (the whole messages).  The process runs with a limit of
// 1,024 open files, so a FETCH that left message files open would fail.
// A plain timing program (no benchmark library).
//
//     Fetch_timing [messages]
//
// The account lies under $TMPDIR (default /tmp) and is removed afterwards.
#include "Args.h"
#include "Fetch.h"
#include "FolderBench.h"
#include "ImapFile.h"
#include "Response.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using bench::Clock;
using bench::since;

// A multipart message of about 3 KB: a text part and a small attachment.
std::string message(int n)
{
    std::string m = "From: Bench Sender <bench@example.com>\r\n"
                    "To: Reader <reader@example.org>, other@example.net\r\n"
                    "Subject: message " +
                    std::to_string(n) +
                    "\r\n"
                    "Date: Tue, 14 Oct 1997 10:20:30 +0200\r\n"
                    "Message-ID: <" +
                    std::to_string(n) +
                    "@bench.example.com>\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
                    "--part\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    for (int i = 0; i < 20; i++)
        m += "line " + std::to_string(i) + " of the text of the message, long enough to count\r\n";
    m += "--part\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    for (int i = 0; i < 16; i++)
        m += std::string(76, 'Q') + "\r\n";
    m += "--part--\r\n";
    return m;
}

long long sunk = 0;

int sink(IoChannel, const char*, int n)
{
    sunk += n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (messages < 100)
        messages = 100;
    struct rlimit files = {1024, 1024};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        std::perror("setrlimit");
    ErrMsg_Init();
    ErrMsg_InitThread();
    ImapFile_SetSyncHook([](int) { return 0; });
    bench::Account account("qlmfetch", {"Big"});
    account.writeFiles("Big", 1, messages, message);
    FolderView* view = account.open("Big", &account.list);
    int error = 0;
    std::printf("folder of %d messages of %zu bytes, open-file limit 1024\n", messages, message(1).size());
    struct Case {
        const char* label;
        const char* set;
        int uid;
        const char* items;
    } cases[] = {
        {"FETCH 1:* FLAGS", "1:*", 0, "FLAGS"},
        {"UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)", "1:*", 1, "(UID FLAGS RFC822.SIZE INTERNALDATE)"},
        {"FETCH 1:* ENVELOPE (fills the message cache)", "1:*", 0, "ENVELOPE"},
        {"FETCH 1:* ENVELOPE again", "1:*", 0, "ENVELOPE"},
        {"FETCH 1:* BODYSTRUCTURE", "1:*", 0, "BODYSTRUCTURE"},
        {"FETCH 1:* BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]", "1:*", 0,
         "BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]"},
        {"FETCH 1:* (BODY.PEEK[HEADER])", "1:*", 0, "(BODY.PEEK[HEADER])"},
        {"FETCH 1:* BODY.PEEK[]", "1:*", 0, "BODY.PEEK[]"},
    };
    int failures = 0;
    for (const Case& c : cases) {
        std::vector<SequenceRange> ranges(SEQUENCE_MAXRANGES);
        SequenceSet_Parse(static_cast<uint32_t>(messages), c.uid, c.set, ranges.data());
        BufIo* client = nullptr;
        BufIo_Open(nullptr, sink, nullptr, nullptr, nullptr, &client);
        ResponseWriter* writer = nullptr;
        Response_Open(&writer, &client, nullptr);
        sunk = 0;
        auto start = Clock::now();
        int r = Fetch_Run(view, ranges.data(), c.items, writer, &error);
        Response_Close(&writer, nullptr, nullptr);
        BufIo_Flush(&client);
        double ms = since(start);
        BufIo_Close(&client);
        if (r != 0) {
            std::printf("%-60s failed with %d\n", c.label, error);
            failures++;
            continue;
        }
        std::printf("%-60s %9.1f ms %8.1f MB/s %8.0f msg/s\n", c.label, ms, sunk / 1e6 / (ms / 1000.0),
                    messages / (ms / 1000.0));
    }
    bench::closeView(&view);
    return failures == 0 ? 0 : 1;
}
