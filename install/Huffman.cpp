/*
 * Turns a packed bit stream back into bytes, one window at a time. Decode calls Fill for up to
 * DICSIZ bytes and hands them to the sink; Fill asks DecodeC for a literal or a match length and
 * DecodeP for the distance. DecodeC reads new code tables whenever the block's count has run out.
 * All of them take their bits from m_bitbuf, which holds the next 16 bits with the earliest on top
 * and is refilled by FillBits, so StartReading must run before the first code.
 */
#include "Huffman.h"

#include "Exceptions.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void badTable()
{
    throw CMultiFileException(archiveBadTable);
}

} // namespace

CHuffmanDecoder::CHuffmanDecoder()
{
    std::memset(c_len, 0, sizeof c_len);
    std::memset(pt_len, 0, sizeof pt_len);
    std::memset(c_table, 0, sizeof c_table);
    std::memset(pt_table, 0, sizeof pt_table);
    std::memset(left, 0, sizeof left);
    std::memset(right, 0, sizeof right);
    std::memset(c_freq, 0, sizeof c_freq);
    std::memset(p_freq, 0, sizeof p_freq);
    std::memset(t_freq, 0, sizeof t_freq);
    std::memset(c_code, 0, sizeof c_code);
    std::memset(pt_code, 0, sizeof pt_code);
    std::memset(len_cnt, 0, sizeof len_cnt);
}

// Bit reader: the packed bytes come through an input buffer of its own.

void CHuffmanDecoder::FillBits(int n)
{
    m_bitbuf = (m_bitbuf << n) & 0xFFFF;
    while (n > m_bitcount) {
        n -= m_bitcount;
        // The byte's bits that were used before land on places in m_bitbuf that already hold the
        // same bits, so they need no masking off.
        m_bitbuf = (m_bitbuf | (m_subbitbuf << n)) & 0xFFFF;
        m_subbitbuf = 0;
        if (m_inPos == m_inLen && m_packedLeft > 0) {
            size_t want = m_packedLeft < sizeof m_in ? static_cast<size_t>(m_packedLeft) : sizeof m_in;
            m_inLen = (*m_source)(m_in, want);
            m_inPos = 0;
            m_packedLeft -= want; // what did not come reads as zero bits
        }
        if (m_inPos < m_inLen)
            m_subbitbuf = m_in[m_inPos++];
        m_bitcount = 8;
    }
    m_bitcount -= n;
    m_bitbuf = (m_bitbuf | (m_subbitbuf >> m_bitcount)) & 0xFFFF;
}

unsigned CHuffmanDecoder::GetBits(int n)
{
    // For n = 0 this shifts all 16 bits out and gives 0, which DecodeP relies on for j = 1.
    unsigned x = m_bitbuf >> (16 - n);
    FillBits(n);
    return x;
}

void CHuffmanDecoder::StartReading()
{
    m_bitbuf = 0;
    m_subbitbuf = 0;
    m_bitcount = 0;
    FillBits(16);
}

void CHuffmanDecoder::MakeTable(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table)
{
    uint32_t count[17] = {}, weight[17], start[18];
    for (int i = 0; i < nchar; i++) {
        if (bitlen[i] > 16)
            badTable();
        count[bitlen[i]]++;
    }
    start[1] = 0;
    // start[i] is the first code of length i, aligned to 16 bits. Lengths 1, 2, 2 give start[2] =
    // 0x8000 and start[3] = 0x10000, and the sum then stays at 0x10000, a complete code.
    for (int i = 1; i <= 16; i++)
        start[i + 1] = start[i] + (count[i] << (16 - i));
    // A complete code (which also means at least one length is not zero).
    if (start[17] != (1u << 16))
        badTable();
    int jutbits = 16 - tablebits;
    for (int i = 1; i <= tablebits; i++) {
        // Short codes are rescaled to table indexes. With tablebits 8, the lengths 1, 2, 2 fill
        // entries 0-127, 128-191 and 192-255.
        start[i] >>= jutbits;
        weight[i] = 1u << (tablebits - i);
    }
    for (int i = tablebits + 1; i <= 16; i++)
        weight[i] = 1u << (16 - i);
    uint32_t tableSize = 1u << tablebits;
    // These entries belong to codes longer than tablebits. Zero marks a branch without a node;
    // node numbers start at nchar, so none of them is 0.
    for (uint32_t i = start[tablebits + 1] >> jutbits; i < tableSize; i++)
        table[i] = 0;
    // Both tables keep their nodes in left and right. Those of pt_table start at 14 or 19 and stay
    // far below 510, where those of c_table start, so the tree of c_table survives building the
    // position table after it.
    unsigned avail = static_cast<unsigned>(nchar);
    // The first code bit after the table index; TreeWalk has to be started with the same mask, 1
    // << 3 for 12 bits and 1 << 7 for 8.
    uint32_t mask = 1u << (15 - tablebits);
    for (int ch = 0; ch < nchar; ch++) {
        unsigned len = bitlen[ch];
        if (len == 0)
            continue;
        uint32_t nextcode = start[len] + weight[len];
        if (static_cast<int>(len) <= tablebits) {
            if (nextcode > tableSize)
                badTable();
            for (uint32_t i = start[len]; i < nextcode; i++)
                table[i] = static_cast<uint16_t>(ch);
        } else {
            uint32_t k = start[len];
            if ((k >> jutbits) >= tableSize)
                badTable();
            uint16_t* p = &table[k >> jutbits];
            for (unsigned i = len - tablebits; i != 0; i--) {
                if (*p == 0) {
                    if (avail >= 2 * NC - 1)
                        badTable();
                    right[avail] = left[avail] = 0;
                    *p = static_cast<uint16_t>(avail++);
                }
                if (*p >= 2 * NC - 1)
                    badTable();
                p = (k & mask) ? &right[*p] : &left[*p];
                k <<= 1;
            }
            *p = static_cast<uint16_t>(ch);
        }
        start[len] = nextcode;
    }
}

unsigned CHuffmanDecoder::TreeWalk(unsigned symbol, unsigned limit, unsigned mask)
{
    // Values below limit are symbols, the others are nodes. A code short enough for the table
    // therefore returns without a step.
    while (symbol >= limit) {
        if (mask == 0 || symbol >= 2 * NC - 1)
            badTable();
        symbol = (m_bitbuf & mask) ? right[symbol] : left[symbol];
        mask >>= 1;
    }
    return symbol;
}

void CHuffmanDecoder::ConstantCode(int nn, int nbit, uint8_t* len, uint16_t* table, size_t tableSize)
{
    unsigned c = GetBits(nbit);
    if (c >= static_cast<unsigned>(nn))
        badTable();
    std::memset(len, 0, static_cast<size_t>(nn));
    std::fill(table, table + tableSize, static_cast<uint16_t>(c));
}

int CHuffmanDecoder::ReadCount(int nn, int nbit, uint8_t* len, uint16_t* table, size_t tableSize)
{
    int n = static_cast<int>(GetBits(nbit));
    if (n == 0)
        ConstantCode(nn, nbit, len, table, tableSize);
    else if (n > nn)
        badTable();
    return n;
}

void CHuffmanDecoder::ReadPtLen(int nn, int nbit, int special)
{
    int n = ReadCount(nn, nbit, pt_len, pt_table, sizeof pt_table / sizeof pt_table[0]);
    if (n == 0)
        return;
    int i = 0;
    while (i < n) {
        // Three bits give lengths 0 to 6. From 7 on each further 1 bit adds one and a 0 ends the
        // run: 1110 is 7 in four bits, 11110 is 8 in five.
        unsigned c = m_bitbuf >> 13;
        if (c == 7) {
            unsigned mask = 1u << 12;
            while (mask & m_bitbuf) {
                mask >>= 1;
                c++;
            }
            if (c > 16)
                badTable();
        }
        FillBits(c < 7 ? 3 : static_cast<int>(c) - 3);
        pt_len[i++] = static_cast<uint8_t>(c);
        // After the third length of the first table, two bits tell how many zero lengths follow.
        // The position table passes -1, which i never equals.
        if (i == special) {
            int zeros = static_cast<int>(GetBits(2));
            if (i + zeros > nn)
                badTable();
            while (zeros-- > 0)
                pt_len[i++] = 0;
        }
    }
    while (i < nn)
        pt_len[i++] = 0;
    MakeTable(nn, pt_len, 8, pt_table);
}

void CHuffmanDecoder::ReadCLen()
{
    int n = ReadCount(NC, CBIT, c_len, c_table, sizeof c_table / sizeof c_table[0]);
    if (n == 0)
        return;
    int i = 0;
    while (i < n) {
        unsigned c = TreeWalk(pt_table[m_bitbuf >> 8], NT, 1u << 7);
        FillBits(pt_len[c]);
        if (c <= 2) {
            // Symbols 0, 1 and 2 stand for runs of 1, 3 to 18, and 20 or more zeros; symbol c
            // above 2 is the length c - 2.
            int zeros = c == 0 ? 1 : c == 1 ? static_cast<int>(GetBits(4)) + 3 : static_cast<int>(GetBits(CBIT)) + 20;
            if (i + zeros > NC)
                badTable();
            while (zeros-- > 0)
                c_len[i++] = 0;
        } else {
            c_len[i++] = static_cast<uint8_t>(c - 2);
        }
    }
    while (i < NC)
        c_len[i++] = 0;
    MakeTable(NC, c_len, 12, c_table);
}

unsigned CHuffmanDecoder::DecodeC()
{
    if (m_blockSize == 0) {
        m_blockSize = GetBits(16);
        // The order matters: ReadCLen decodes with the pt_table read here, and the second
        // ReadPtLen then replaces it with the position table.
        ReadPtLen(NT, TBIT, 3);
        ReadCLen();
        ReadPtLen(NP, PBIT, -1);
    }
    // A stored size of 0 wraps to 65535, so such a block runs for 65536 codes.
    m_blockSize = (m_blockSize - 1) & 0xFFFF;
    unsigned j = TreeWalk(c_table[m_bitbuf >> 4], NC, 1u << 3);
    FillBits(c_len[j]);
    return j;
}

unsigned CHuffmanDecoder::DecodeP()
{
    unsigned j = TreeWalk(pt_table[m_bitbuf >> 8], NP, 1u << 7);
    FillBits(pt_len[j]);
    // j is the number of significant bits, and the top one is implied: j = 5 gives 16 plus four
    // bits, 16 to 31.
    if (j != 0)
        j = (1u << (j - 1)) + GetBits(static_cast<int>(j) - 1);
    return j;
}

size_t CHuffmanDecoder::Fill(unsigned char* window, size_t k, const bool* cancel)
{
    size_t r = 0;
    auto copy = [&] {
        while (m_copyLeft > 0 && r < k) {
            // Byte by byte on purpose: a match may overlap its own output, so that distance 0
            // repeats the last byte.
            window[r++] = window[m_copyPos];
            m_copyPos = (m_copyPos + 1) & (DICSIZ - 1);
            m_copyLeft--;
        }
    };
    // A match cut off at the end of the previous window goes on here, before any new code is read.
    copy();
    while (r < k) {
        if (cancel != nullptr && *cancel)
            return r;
        unsigned c = DecodeC();
        if (c <= 255) {
            window[r++] = static_cast<unsigned char>(c);
        } else {
            m_copyLeft = c - (256 - THRESHOLD);
            // Decode asks for full windows except at the end, so r is also the place in the ring,
            // and positions from r on still hold the previous window. With r = 10, a decoded 4
            // copies from 5.
            m_copyPos = static_cast<unsigned>(r - DecodeP() - 1) & (DICSIZ - 1);
            copy();
        }
    }
    return r;
}

bool CHuffmanDecoder::Decode(const Source& source, const Sink& sink, uint64_t packedSize, uint64_t unpackedSize,
                             const bool* cancel)
{
    m_inPos = m_inLen = 0;
    m_source = &source;
    m_packedLeft = packedSize;
    m_blockSize = 0;
    m_copyLeft = 0;
    m_copyPos = 0;
    std::vector<unsigned char> window(DICSIZ);
    bool finished = true;
    try {
        StartReading();
        uint64_t remaining = unpackedSize;
        while (remaining > 0) {
            if (cancel != nullptr && *cancel) {
                finished = false;
                break;
            }
            size_t n = remaining < DICSIZ ? static_cast<size_t>(remaining) : size_t(DICSIZ);
            size_t got = Fill(window.data(), n, cancel);
            sink(window.data(), got);
            // Fill comes back short only when cancelled; the bytes it did produce have already
            // gone to the sink.
            if (got < n) {
                finished = false;
                break;
            }
            remaining -= n;
        }
    } catch (...) {
        // The pointer refers to the caller's object and must not outlive the call.
        m_source = nullptr;
        throw;
    }
    m_source = nullptr;
    return finished;
}
