// The client API's message calls on a temporary workspace: settling a
// message (4 KiB, one recipient, accepted: Qlm_GetMessage, the recipient,
// every header field and content line read, Qlm_EndMessage deleting the
// file and writing its records) and writing one (Qlm_PutMessage, one
// recipient, three fields, 4 KiB of content lines, Qlm_EndMessage
// publishing it in "Router").  The argument of the write is 1 with the
// flush to disk of the created file and 0 without it (Store_SetDiskFlush,
// for benchmarks only); settling with an accept creates no file.  The workspace lies under $TMPDIR (default /tmp); the log runs in
// owner mode, so the records are written to the workspace's log files.

#include "ApiWorkspace.h"
#include "qlmapi.h"
#include "qlmutil.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int BATCH = 2000;
const char* const TYPE = "Bench";
const char* const DESCRIPTION = "benchmark gateway";

// The message text after DATA: a few fields and 4 KiB of 64-character lines.
std::string messageText()
{
    std::string text = "Received: from client [127.0.0.1]\r\n\tby bench (listener)\r\n"
                       "\tid 0000_0000_0000_0000_0001;\r\n\tMon, 1 Jan 2024 00:00:00 +0000\r\n"
                       "From: someone@example.test\r\nTo: gw@example.test\r\n"
                       "Subject: a message of four kilobytes\r\n\r\n";
    while (text.size() < 4096)
        text += std::string(62, 'b') + "\r\n";
    return text;
}

// Message files named as if delivered a day ago, so that the names of no
// second run out.
bool fillMailbox(const std::string& dir, const std::string& file, int round)
{
    time_t past = time(nullptr) - 86400 + round;
    for (int i = 0; i < BATCH; i++) {
        char name[9];
        Store_FormatName(past, static_cast<unsigned>(i), name);
        int fd = open((dir + "/" + name + ".821").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        bool whole = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
        if (close(fd) != 0 || !whole)
            return false;
    }
    return true;
}

bool settle(const std::string& dir, const char* name)
{
    ApiMessage* m = nullptr;
    if (Qlm_GetMessage(TYPE, DESCRIPTION, dir.c_str(), "", name, &m, nullptr, nullptr) != 1)
        return false;
    char text[QLM_BUFSIZE], value[QLM_BUFSIZE];
    int r;
    while ((r = Qlm_GetRecipient(&m, text)) == 1)
        if (Qlm_AcceptRecipient(&m, nullptr) < 0)
            return false;
    while (r == 0 && (r = Qlm_GetHeaderField(&m, QLM_BUFSIZE, text, value)) == 1) {
    }
    if (r < 0)
        return false;
    while ((r = Qlm_GetContentLine(&m, text)) == 1) {
    }
    return r == 0 && Qlm_EndMessage(&m, nullptr, nullptr) == 0;
}

void BM_Settle(benchmark::State& state)
{
    ApiWorkspace w;
    if (!w.make()) {
        state.SkipWithError("can't make the workspace");
        return;
    }
    std::string file =
        "MAIL FROM:<someone@example.test>\r\nRCPT TO:<gw@example.test>\r\nDATA\r\n" + messageText() + ".\r\n";
    std::vector<std::string> names;
    size_t next = 0;
    int round = 0;
    for (auto _ : state) {
        if (next == names.size()) {
            state.PauseTiming();
            names.clear();
            next = 0;
            if (!fillMailbox(w.mailbox, file, round++)) {
                state.SkipWithError("can't fill the mailbox");
                break;
            }
            ScanCursor* cursor = nullptr;
            char name[STORE_NAMESIZE];
            while (Qlm_ScanMessages(TYPE, DESCRIPTION, w.mailbox.c_str(), name, &cursor) == 1)
                names.push_back(name);
            state.ResumeTiming();
        }
        if (!settle(w.mailbox, names[next++].c_str())) {
            state.SkipWithError("can't settle a message");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Write(benchmark::State& state)
{
    ApiWorkspace w;
    if (!w.make()) {
        state.SkipWithError("can't make the workspace");
        return;
    }
    Store_SetDiskFlush(static_cast<int>(state.range(0)));
    std::string router = Home() + std::string("/Router");
    std::string line(62, 'w');
    for (auto _ : state) {
        ApiMessage* m = nullptr;
        bool ok = Qlm_PutMessage(TYPE, DESCRIPTION, w.mailbox.c_str(), "", "<gw@example.test>", &m, nullptr) == 0 &&
                  Qlm_PutRecipient(&m, "<someone@example.test>", nullptr) == 0 &&
                  Qlm_PutHeaderField(&m, "From", "gw@example.test") == 0 &&
                  Qlm_PutHeaderField(&m, "To", "someone@example.test") == 0 &&
                  Qlm_PutHeaderField(&m, "Subject", "a message of four kilobytes") == 0;
        for (int i = 0; ok && i < 64; i++)
            ok = Qlm_PutContentLine(&m, line.c_str()) == 0;
        if (!ok || Qlm_EndMessage(&m, nullptr, nullptr) != 0) {
            state.SkipWithError("can't write a message");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    Store_SetDiskFlush(1);
}

} // namespace

BENCHMARK(BM_Settle)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->ArgName("flush")->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Without the flush a write is faster than the 8192 store names of a second
// allow for long, so the run stays below one second's worth of names.
BENCHMARK(BM_Write)->ArgName("flush")->Arg(0)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
