// Seeded mutation fuzzer of the SEARCH criteria parser and the date parser
// it uses: each round mutates a seed and parses it against a small view,
// checking that a parse gives a tree exactly when it succeeds and that
// date comparison is consistent.  The view is on a folder of three messages
// (UIDs 2, 5 and 9) in a temporary directory.  Run it under the address
// sanitizer build.
//
//   Search_fuzz [rounds [random-seed]] [--seconds N]
#include "ErrMsg.h"
#include "FolderView.h"
#include "ImapFile.h"
#include "ImapFolder.h"
#include "Search.h"

#include "FuzzMutate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "ALL",
    "NOT SEEN",
    "OR FROM a TO b",
    "(FROM \"a b\" SUBJECT x) UNSEEN",
    "2:4,7 UID 1:*",
    "HEADER X-Tag blue",
    "LARGER 100 SMALLER 5",
    "BEFORE 1-Feb-1994",
    "SINCE \"17-Jul-1996 02:44:25 -0700\"",
    "SENTON 1-Feb-1994",
    "((((SEEN))))",
    "NOT NOT OR ( ) x",
    "KEYWORD \\\"x",
    "TEXT \"q\\\"uote\"",
};

constexpr std::string_view interesting = "0123456789:*,()\\\" \t\r\nNOTORUIDFROM-+JanFeb\x80\xff";
const fuzz::Limits limits = {6, 4000, " "};

} // namespace

int main(int argc, char** argv)
{
    ErrMsg_Init();
    ErrMsg_InitThread();
    ImapFile_SetSyncHook([](int) { return 0; });
    fuzz::TempDirectory temporary("qlmsearchfuzz");
    std::string dir = temporary.path();
    for (const char* name : {"D0000002.822", "D0000005.822", "D0000009.822"}) {
        FILE* f = std::fopen((dir + name).c_str(), "wb");
        if (f == nullptr) {
            std::perror(name);
            return 2;
        }
        std::fputs("Subject: x\r\n\r\nbody\r\n", f);
        std::fclose(f);
    }
    fuzz::Run run(argc, argv, 100000);
    ImapFolder folder;
    ImapFolder_Construct(&folder, dir.c_str(), 1);
    FolderView view;
    FolderView_Construct(&view, &folder, nullptr);
    uint32_t next = 0;
    int error = 0;
    if (FolderView_OpenReadOnly(&view, nullptr, &next, &error) != 0 || view.count != 3) {
        std::fprintf(stderr, "the folder of three messages does not open\n");
        return 2;
    }
    ImapLock_Lock(&folder.lock); // as SEARCH parses its criteria
    while (run.next()) {
        std::string text = fuzz::mutateSeed(run, interesting, seeds, limits).c_str();
        if (run.rng() % 50 == 0)
            text = std::string(run.rng() % 3000, '(') + text;
        char* args[] = {text.data()};
        SearchKey* tree = nullptr;
        int code = 0;
        int r = Search_Parse(&view, 1, args, &tree, &code);
        if ((r == 0) != (tree != nullptr))
            fuzz::fail("a tree without success or success without a tree", text);
        if (r != 0 && code != 5 && code != 22)
            fuzz::fail("a failure code other than 5 or 22", text);
        SearchKey_Delete(&tree);
        SearchDate a, b;
        if (SearchDate_Parse(text.c_str(), &a) && SearchDate_Parse(text.c_str(), &b) && SearchDate_Compare(&a, &b) != 0)
            fuzz::fail("a date not the same as itself", text);
    }
    ImapLock_Unlock(&folder.lock);
    int count = 0;
    FolderView_Detach(&view, 0, &count, &error);
    ImapFolder_Destruct(&folder);
    return run.report("Search_fuzz");
}
