// Builds compressed member streams bit by bit for the decoder's tests: a
// block head with code lengths given by the test, then the codes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct BitWriter {
    std::vector<uint8_t> out;
    unsigned acc = 0;
    int n = 0;
    void put(int bits, unsigned x)
    {
        for (int i = bits - 1; i >= 0; i--) {
            acc = (acc << 1) | ((x >> i) & 1);
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    std::vector<uint8_t> finish()
    {
        if (n != 0)
            out.push_back(static_cast<uint8_t>(acc << (8 - n)));
        n = 0;
        acc = 0;
        return out;
    }
};

// Canonical codes: shorter lengths first, symbol order within a length.
inline std::vector<unsigned> CanonicalCodes(const std::vector<int>& len)
{
    std::vector<unsigned> code(len.size(), 0);
    unsigned next = 0;
    for (int l = 1; l <= 16; l++) {
        for (size_t s = 0; s < len.size(); s++)
            if (len[s] == l)
                code[s] = next++;
        next <<= 1;
    }
    return code;
}

// Lengths in the code-length format: 3 bits up to 6, longer as ones and a
// zero; after the special index a 2-bit count of zero lengths (0 here).
inline void PutLengths(BitWriter& w, const std::vector<int>& len, int nbit, int special)
{
    int n = static_cast<int>(len.size());
    while (n > 0 && len[n - 1] == 0)
        n--;
    w.put(nbit, static_cast<unsigned>(n));
    for (int i = 0; i < n;) {
        int k = len[i++];
        if (k <= 6)
            w.put(3, static_cast<unsigned>(k));
        else
            w.put(k - 3, (1u << (k - 3)) - 2);
        if (i == special)
            w.put(2, 0);
    }
}

// One block: the code-length code is fixed (19 symbols, 4 and 5 bits);
// cLen has 510 entries; pLen 14 entries, or empty for the one position slot
// pConst.  body writes the codes with the helpers passed to it.
struct BlockCodes {
    std::vector<int> cLen, pLen;
    std::vector<unsigned> cCode, pCode;
    BitWriter* w;
    void literal(unsigned c) { w->put(cLen[c], cCode[c]); }
    void match(int length, unsigned distance)
    {
        unsigned s = static_cast<unsigned>(length + 253);
        w->put(cLen[s], cCode[s]);
        unsigned slot = 0;
        for (unsigned q = distance; q != 0; q >>= 1)
            slot++;
        if (!pLen.empty())
            w->put(pLen[slot], pCode[slot]);
        if (slot > 1)
            w->put(static_cast<int>(slot) - 1, distance & ((1u << (slot - 1)) - 1));
    }
};

inline void PutBlock(BitWriter& w, unsigned count, const std::vector<int>& cLen, const std::vector<int>& pLen,
                     unsigned pConst, const std::function<void(BlockCodes&)>& body)
{
    w.put(16, count);
    std::vector<int> tLen(19, 4);
    for (int i = 13; i < 19; i++)
        tLen[i] = 5;
    std::vector<unsigned> tCode = CanonicalCodes(tLen);
    PutLengths(w, tLen, 5, 3);
    int n = 510;
    while (n > 0 && cLen[n - 1] == 0)
        n--;
    w.put(9, static_cast<unsigned>(n));
    for (int i = 0; i < n;) {
        if (cLen[i] != 0) {
            int s = cLen[i++] + 2;
            w.put(tLen[s], tCode[s]);
            continue;
        }
        int run = 0;
        while (i < n && cLen[i] == 0) {
            i++;
            run++;
        }
        while (run > 0) {
            if (run >= 20) {
                int k = run > 20 + 511 ? 20 + 511 : run;
                w.put(tLen[2], tCode[2]);
                w.put(9, static_cast<unsigned>(k - 20));
                run -= k;
            } else if (run >= 3) {
                int k = run > 18 ? 18 : run;
                w.put(tLen[1], tCode[1]);
                w.put(4, static_cast<unsigned>(k - 3));
                run -= k;
            } else {
                w.put(tLen[0], tCode[0]);
                run--;
            }
        }
    }
    if (pLen.empty()) {
        w.put(4, 0);
        w.put(4, pConst);
    } else {
        PutLengths(w, pLen, 4, -1);
    }
    BlockCodes codes{cLen, pLen, CanonicalCodes(cLen), pLen.empty() ? std::vector<unsigned>() : CanonicalCodes(pLen),
                     &w};
    body(codes);
}
