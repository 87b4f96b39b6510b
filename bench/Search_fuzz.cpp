// Seeded mutation fuzzer of the SEARCH criteria parser and the date parser
// it uses: each round mutates a seed and parses it against a small view,
// checking that a parse gives a tree exactly when it succeeds and that
// date comparison is consistent.  Run it under the address sanitizer build.
//
//   Search_fuzz [rounds] [random-seed]
#include "FolderView.h"
#include "Search.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "ALL", "NOT SEEN", "OR FROM a TO b", "(FROM \"a b\" SUBJECT x) UNSEEN", "2:4,7 UID 1:*",
    "HEADER X-Tag blue", "LARGER 100 SMALLER 5", "BEFORE 1-Feb-1994",
    "SINCE \"17-Jul-1996 02:44:25 -0700\"", "SENTON 1-Feb-1994", "((((SEEN))))", "NOT NOT OR ( ) x",
    "KEYWORD \\\"x", "TEXT \"q\\\"uote\"",
};

const char interesting[] = "0123456789:*,()\\\" \t\r\nNOTORUIDFROM-+JanFeb\x80\xff";

std::string mutate(std::string s, std::mt19937& rng)
{
    std::uniform_int_distribution<int> op(0, 4), count(1, 6);
    for (int n = count(rng); n > 0; n--) {
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        char c = interesting[rng() % (sizeof interesting - 1)];
        switch (op(rng)) {
        case 0:
            s.insert(at, 1, c);
            break;
        case 1:
            if (!s.empty())
                s.erase(at % s.size(), 1);
            break;
        case 2:
            if (!s.empty())
                s[at % s.size()] = c;
            break;
        case 3:
            s.insert(at, s.substr(0, rng() % (s.size() + 1)));
            break;
        default:
            s += " " + seeds[rng() % seeds.size()];
        }
        if (s.size() > 4000)
            s.resize(4000);
    }
    return s;
}

[[noreturn]] void fail(const char* what, const std::string& input)
{
    std::fprintf(stderr, "property failed: %s on input of %zu bytes\n", what, input.size());
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    long rounds = argc > 1 ? std::atol(argv[1]) : 100000;
    std::mt19937 rng(argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1u);
    FlagRepository repository;
    for (uint32_t uid : {2u, 5u, 9u})
        FlagRepository_Add(&repository, uid, 0);
    FolderView view;
    view.repository = &repository;
    for (long i = 0; i < rounds; i++) {
        std::string text = mutate(seeds[rng() % seeds.size()], rng).c_str();
        if (rng() % 50 == 0)
            text = std::string(rng() % 3000, '(') + text;
        char* args[] = {text.data()};
        SearchKey* tree = nullptr;
        int code = 0;
        int r = Search_Parse(&view, 1, args, &tree, &code);
        if ((r == 0) != (tree != nullptr))
            fail("a tree without success or success without a tree", text);
        if (r != 0 && code != 5 && code != 22)
            fail("a failure code other than 5 or 22", text);
        SearchKey_Delete(&tree);
        SearchDate a, b;
        if (SearchDate_Parse(text.c_str(), &a) && SearchDate_Parse(text.c_str(), &b) &&
            SearchDate_Compare(&a, &b) != 0)
            fail("a date not the same as itself", text);
    }
    view.repository = nullptr;
    std::printf("%ld rounds\n", rounds);
    return 0;
}
