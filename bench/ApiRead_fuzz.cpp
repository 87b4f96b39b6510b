// The message-file mutator of the client API's read calls (CTest runs 2000
// rounds as a smoke):
//
//   build/bin/ApiRead_fuzz [RUNS [SEED]]     default 100000 runs, seed 1
//
// Prints "ok" and exits 0 when every run kept the rules, else what went
// wrong first and exits 1.
#include "ApiReadFuzz.h"
#include "ApiWorkspace.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 100000;
    uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1;
    ApiWorkspace w;
    if (!w.make()) {
        std::fputs("can't make the workspace\n", stderr);
        return 1;
    }
    // Durability is not what is tested here.
    Store_SetDiskFlush(0);
    std::string home = Home();
    std::string router = home + "/Router", dead = home + "/Mailboxes/DeadLetters";
    if (Store_CreateDirectory(router.c_str()) != 0 || Store_CreateDirectory(dead.c_str()) != 0)
        return 1;
    std::string result = readfuzz::run(seed, runs, w.mailbox, router, dead);
    std::puts(result.empty() ? "ok" : result.c_str());
    return result.empty() ? 0 : 1;
}
