// Timings of the IMAP folder store on a folder of 10,000 messages: the
// first attach (a rebuild from the message files; after a clean close, from
// the image of the index), the records read from the image, the index read
// alone, a later attach, an update pass that finds nothing new, STORE 1:*,
// COPY 1:1000, an expunge of 1,000 messages, and appends per second to
// folders of 100 and 10,000 messages.  A plain timing program (no benchmark
// library).
//
//     FolderStore_timing [--no-flush] [messages]
//
// --no-flush turns off the flush to disk of message files and indexes.
// The account lies under $TMPDIR (default /tmp) and is removed afterwards.

#include "Args.h"
#include "FolderBench.h"
#include "FolderView.h"
#include "ImapFile.h"
#include "ImapFolder.h"
#include "Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using bench::closeView;
using bench::since;

std::string message(int n)
{
    std::string body = "From: bench@example.com\r\nSubject: message " + std::to_string(n) + "\r\n\r\n";
    body += std::string(2000, 'x') + "\r\n";
    return body;
}

// Appends count messages through temporary views, as APPEND does.
double appendRate(bench::Account& account, const char* name, int count)
{
    std::string text = message(0);
    auto start = Clock::now();
    for (int i = 0; i < count; i++) {
        FolderView* view = account.open(name, nullptr);
        uint32_t uid = 0, validity = 0;
        int error = 0;
        if (Mbx_Append(view, nullptr, nullptr, text.data(), nullptr, static_cast<long long>(text.size()), &error, &uid,
                       &validity, 0) != 0) {
            std::fprintf(stderr, "append failed: %d\n", error);
            std::exit(1);
        }
        closeView(&view);
    }
    return count / (since(start) / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    bool flush = true;
    int messages = 10000;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--no-flush") == 0)
            flush = false;
        else
            messages = std::atoi(argv[i]);
    }
    if (messages < 1000)
        messages = 1000;
    ErrMsg_Init();
    ErrMsg_InitThread();
    if (!flush)
        ImapFile_SetSyncHook([](int) { return 0; });
    bench::Account account("qlmfolders", {"Big", "Small"});
    account.writeFiles("Big", 1, messages, message);
    account.writeFiles("Small", 1, 100, message);
    int error = 0;

    std::printf("folder of %d messages, flush to disk %s\n", messages, flush ? "on" : "off");
    int session = 0, other = 0;
    auto start = Clock::now();
    FolderView* view = account.open("Big", &session);
    std::printf("%-44s %10.2f ms\n", "first attach (rebuild from the files)", since(start));
    closeView(&view);
    FolderList_CloseIdle(&account.list);

    // After a clean close the first attach takes the counts from the image
    // of the index and reads no record; the first operation that needs the
    // records reads them from the image.
    start = Clock::now();
    view = account.open("Big", &session);
    std::printf("%-44s %10.2f ms\n", "first attach (the image's counts)", since(start));
    start = Clock::now();
    ImapLock_Lock(&view->folder->lock);
    ImapFolder_LoadRecords(view->folder);
    ImapLock_Unlock(&view->folder->lock);
    std::printf("%-44s %10.2f ms\n", "records read from the image", since(start));

    // The index read alone (a new folder object each time), as at the first
    // SELECT after a restart: the median of 20.
    std::vector<double> reads;
    std::string bigDirectory = view->folder->directory;
    for (int i = 0; i < 20; i++) {
        ImapFolder fresh;
        ImapFolder_Construct(&fresh, bigDirectory.c_str(), 1);
        ImapLock_Lock(&fresh.lock);
        start = Clock::now();
        ImapFolder_ReadIndex(&fresh);
        reads.push_back(since(start));
        ImapLock_Unlock(&fresh.lock);
        ImapFolder_Destruct(&fresh);
    }
    std::sort(reads.begin(), reads.end());
    std::printf("%-44s %10.2f ms\n", "index read (median of 20)", reads[reads.size() / 2]);

    start = Clock::now();
    FolderView* second = account.open("Big", &other);
    std::printf("%-44s %10.2f ms\n", "later attach (second view)", since(start));

    const int passes = 100;
    start = Clock::now();
    for (int i = 0; i < passes; i++) {
        Mbx_CheckNew(view, nullptr);
        Mbx_ReportExpunged(view, nullptr);
    }
    std::printf("%-44s %10.2f ms\n", "update pass, nothing new (mean)", since(start) / passes);

    SequenceRange all[SEQUENCE_MAXRANGES];
    SequenceSet_Parse(static_cast<uint32_t>(messages), 0, "1:*", all);
    StoreItem seen{1, STORE_ADD, 1, FLAG_SEEN};
    start = Clock::now();
    if (Mbx_Store(view, &seen, all, nullptr, &error) != 0)
        std::printf("STORE failed: %d\n", error);
    std::printf("%-44s %10.2f ms\n", "STORE 1:* +FLAGS.SILENT (\\Seen)", since(start));

    // COPY 1:1000 into a folder of its own (links, one flush of the
    // directory and of the log).
    {
        int copied = 0;
        long long bytes = 0;
        uint32_t validity = 0;
        SequenceRange thousand[SEQUENCE_MAXRANGES];
        SequenceSet_Parse(static_cast<uint32_t>(messages), 0, "1:1000", thousand);
        FolderView* target = account.open("Small", nullptr);
        start = Clock::now();
        if (Mbx_Copy(view, thousand, target, &copied, &bytes, &error, &validity, nullptr, nullptr) != 0)
            std::printf("COPY failed: %d\n", error);
        std::printf("%-44s %10.2f ms\n", "COPY 1:1000 into a folder of 100", since(start));
        closeView(&target);
    }

    // Appends while the folder is selected by the two sessions.
    double smallRate = appendRate(account, "Small", 200);
    double bigRate = appendRate(account, "Big", 50);
    std::printf("%-44s %10.1f /s\n", "APPEND to a folder of 100", smallRate);
    std::printf("%-44s %10.1f /s\n", "APPEND to a folder of 10,000", bigRate);

    SequenceRange first[SEQUENCE_MAXRANGES];
    SequenceSet_Parse(static_cast<uint32_t>(messages), 0, "1:1000", first);
    StoreItem deleted{1, STORE_ADD, 1, FLAG_DELETED};
    Mbx_Store(view, &deleted, first, nullptr, &error);
    int count = 0;
    start = Clock::now();
    if (Mbx_Expunge(view, nullptr, nullptr, &count, &error) != 0)
        std::printf("EXPUNGE failed: %d\n", error);
    std::printf("%-44s %10.2f ms\n", "EXPUNGE of 1,000 (marking, index written)", since(start));
    start = Clock::now();
    Mbx_ReportExpunged(second, nullptr);
    std::printf("%-44s %10.2f ms\n", "other view told of 1,000 expunges", since(start));
    closeView(&second);
    closeView(&view);
    start = Clock::now();
    FolderList_CloseIdle(&account.list);
    std::printf("%-44s %10.2f ms\n", "removal of 1,000 at idle (files deleted)", since(start));

    return 0;
}
