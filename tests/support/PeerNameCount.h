// A reverse name look-up for the tests that counts its calls and names the
// loopback peer "client.example", and a wait for the look-ups started to
// end, for tests of who looks a peer's name up and how often.
#pragma once

#include "HostParams.h"
#include "Pool.h"
#include "Sock.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <thread>

inline std::atomic<int>& PeerNameLookups()
{
    static std::atomic<int> count{0};
    return count;
}

inline int CountingPeerNameLookup(uint32_t address, std::string* name)
{
    PeerNameLookups()++;
    if (address != htonl(INADDR_LOOPBACK))
        return EAI_NONAME;
    *name = "client.example";
    return 0;
}

// Hooks outlive the tests: a pooled look-up may still read them.
inline const HostParamsHooks* CountingPeerNameHooks()
{
    static const HostParamsHooks hooks{nullptr, nullptr, CountingPeerNameLookup, nullptr};
    return &hooks;
}

// Waits until no look-up runs (each has done all it does, freeing the
// channel included, once its pooled thread waits idle), at most 20 s.
inline bool PeerNameLookUpsEnded()
{
    for (int i = 0; i < 4000; i++) {
        PoolCounts c{};
        Sock_LookupCounts(&c);
        if (c.idle == c.threads)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
