// The encoder of the compressed member format (Huffman.h): LZ77 matching
// over the window, the code-length tables of each block, and the bit
// writer.  The decoder is in Huffman.cpp.
#include "Huffman.h"

#include "Exceptions.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The head table has one entry for each 15-bit hash value.
const int kHashBits = 15;
// Bounds the search on repetitive input, where very many positions share one hash; a longer match
// further down the chain is then missed.
const int kMaxChain = 1024;

} // namespace

void CHuffmanDecoder::PutBits(int n, unsigned x)
{
    // A table with a single symbol has length 0 for it, so its codes end here and write nothing.
    if (n <= 0)
        return;
    // Stray higher bits would be ORed over bits already waiting in m_subbitbuf.
    x &= (1u << n) - 1;
    auto emit = [this](unsigned b) { m_out.push_back(static_cast<unsigned char>(b)); };
    // While writing, m_bitcount is the number of free bits in m_subbitbuf. With 3 free, a 5-bit
    // value sends its top 3 bits off with the byte and leaves 2 bits waiting, 6 free.
    if (n < m_bitcount) {
        m_bitcount -= n;
        m_subbitbuf = (m_subbitbuf | (x << m_bitcount)) & 0xFF;
    } else {
        n -= m_bitcount;
        emit((m_subbitbuf | (x >> n)) & 0xFF);
        if (n < 8) {
            m_bitcount = 8 - n;
            m_subbitbuf = (x << m_bitcount) & 0xFF;
        } else {
            emit((x >> (n - 8)) & 0xFF);
            m_bitcount = 16 - n;
            m_subbitbuf = (x << m_bitcount) & 0xFF;
        }
    }
    if (m_out.size() >= 4096) {
        (*m_sink)(m_out.data(), m_out.size());
        m_out.clear();
    }
}

void CHuffmanDecoder::MakeLen(int root, int n, uint8_t* len, const uint16_t* sortOrder)
{
    std::memset(len_cnt, 0, sizeof len_cnt);
    // Count the leaves at each depth, without recursion.
    std::vector<std::pair<int, int>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        // Nodes below n are leaves. Depths over 16 are counted as 16, which can make the code
        // overfull; the loop further down repairs that.
        if (node < n)
            len_cnt[depth < 16 ? depth : 16]++;
        else {
            stack.push_back({right[node], depth + 1});
            stack.push_back({left[node], depth + 1});
        }
    }
    uint32_t cum = 0;
    // Sums the code space in units of 2^-16: a leaf at depth i takes 2^(16 - i), and a proper code
    // adds up to exactly 65536.
    for (int i = 16; i > 0; i--)
        cum += static_cast<uint32_t>(len_cnt[i]) << (16 - i);
    while (cum != (1u << 16)) {
        // Takes one leaf from depth 16 and hangs it beside the deepest shorter leaf, both one
        // level below that leaf's old place. The number of leaves stays the same and the space
        // falls by exactly 1, as cum-- records.
        len_cnt[16]--;
        for (int i = 15; i > 0; i--)
            if (len_cnt[i] != 0) {
                len_cnt[i]--;
                len_cnt[i + 1] += 2;
                break;
            }
        cum--;
    }
    // sortOrder lists the symbols from rarest to most frequent, so the longest codes go to the
    // rarest.
    for (int i = 16; i > 0; i--)
        for (int k = len_cnt[i]; k > 0; k--)
            len[*sortOrder++] = static_cast<uint8_t>(i);
}

// Numbers the codes of each length in symbol order, the same order in which MakeTable lays them
// out. It uses the len_cnt that MakeLen has just left, so it must follow MakeLen for the same
// table. Lengths 1, 2, 2 give start[2] = (0 + 1) << 1 = 2 and the codes 0, 10 and 11.
void CHuffmanDecoder::MakeCode(int n, const uint8_t* len, uint16_t* code)
{
    uint16_t start[18];
    start[1] = 0;
    for (int i = 1; i <= 16; i++)
        start[i + 1] = static_cast<uint16_t>((start[i] + len_cnt[i]) << 1);
    for (int i = 0; i < n; i++)
        if (len[i] != 0)
            code[i] = start[len[i]]++;
}

// Builds a Huffman tree from freq with a heap and returns its root. A result below n means that no
// tree was built: it is the only symbol used, or 0 when none was, and the lengths are all 0. Inner
// nodes are numbered from n up and store their sums in freq, so freq needs room for 2n - 1
// entries.
int CHuffmanDecoder::MakeTree(int n, uint16_t* freq, uint8_t* len, uint16_t* code)
{
    std::vector<int> heap(static_cast<size_t>(n) + 1, 0);
    std::vector<uint16_t> sortOrder(static_cast<size_t>(n));
    int heapsize = 0;
    for (int i = 0; i < n; i++) {
        len[i] = 0;
        if (freq[i])
            heap[++heapsize] = i;
    }
    if (heapsize < 2) {
        code[heap[1]] = 0;
        return heap[1];
    }
    // Sinks entry i until neither child has a smaller frequency, which keeps the least frequent
    // node at heap[1].
    auto downheap = [&](int i) {
        int k = heap[i];
        int j;
        while ((j = 2 * i) <= heapsize) {
            if (j < heapsize && freq[heap[j]] > freq[heap[j + 1]])
                j++;
            if (freq[k] <= freq[heap[j]])
                break;
            heap[i] = heap[j];
            i = j;
        }
        heap[i] = k;
    };
    for (int i = heapsize / 2; i >= 1; i--)
        downheap(i);
    size_t sorted = 0;
    int avail = n;
    int k = 0;
    do {
        int i = heap[1];
        // Leaves leave the heap in rising order of frequency, the order MakeLen expects. Inner
        // nodes are not symbols and are left out.
        if (i < n)
            sortOrder[sorted++] = static_cast<uint16_t>(i);
        heap[1] = heap[heapsize--];
        downheap(1);
        int j = heap[1];
        if (j < n)
            sortOrder[sorted++] = static_cast<uint16_t>(j);
        k = avail++;
        // The sum fits 16 bits: each symbol of a block takes at least one byte of m_buf, which has
        // at most 16384.
        freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
        heap[1] = k;
        downheap(1);
        left[k] = static_cast<uint16_t>(i);
        right[k] = static_cast<uint16_t>(j);
    } while (heapsize > 1);
    MakeLen(k, n, len, sortOrder.data());
    MakeCode(n, len, code);
    return k;
}

// Drops the zero lengths at the end; ReadCLen fills them in again by itself.
int CHuffmanDecoder::UsedCLen() const
{
    int n = NC;
    while (n > 0 && c_len[n - 1] == 0)
        n--;
    return n;
}

// The code-length symbols that describe the first n of c_len, in order: a
// length k is symbol k + 2; a run of zeros is symbol 0 once or twice,
// symbol 1 with a 4-bit count (3 to 18), symbols 0 and 1 with 15 for 19,
// or symbol 2 with a CBIT-bit count (20 and more).  Each is passed to
// emit(symbol, extraBits, extra), extraBits 0 when none follows.
template <typename Emit> void CHuffmanDecoder::ForEachCLenSymbol(int n, Emit emit) const
{
    int i = 0;
    while (i < n) {
        int k = c_len[i++];
        if (k != 0) {
            emit(k + 2, 0, 0u);
            continue;
        }
        int count = 1;
        while (i < n && c_len[i] == 0) {
            i++;
            count++;
        }
        if (count <= 2) {
            for (int j = 0; j < count; j++)
                emit(0, 0, 0u);
        } else if (count <= 18) {
            emit(1, 4, static_cast<unsigned>(count - 3));
        } else if (count == 19) {
            emit(0, 0, 0u);
            emit(1, 4, 15u);
        } else {
            emit(2, CBIT, static_cast<unsigned>(count - 20));
        }
    }
}

void CHuffmanDecoder::CountTFreq()
{
    // Clears the previous block's counts along with the inner-node sums MakeTree stored behind
    // them.
    std::memset(t_freq, 0, sizeof t_freq);
    ForEachCLenSymbol(UsedCLen(), [this](int symbol, int, unsigned) { t_freq[symbol]++; });
}

void CHuffmanDecoder::WritePtLen(int n, int nbit, int special)
{
    // ReadPtLen sets the lengths after the last one sent to zero, so they need not be written.
    while (n > 0 && pt_len[n - 1] == 0)
        n--;
    PutBits(nbit, static_cast<unsigned>(n));
    int i = 0;
    while (i < n) {
        int k = pt_len[i++];
        if (k <= 6)
            PutBits(3, static_cast<unsigned>(k));
        else
            PutBits(k - 3, (1u << (k - 3)) - 2);
        if (i == special) {
            // At most three zero lengths, at places 3 to 5, are skipped, as many as the two bits
            // can tell.
            while (i < 6 && pt_len[i] == 0)
                i++;
            PutBits(2, static_cast<unsigned>(i - 3) & 3);
        }
    }
}

void CHuffmanDecoder::WriteCLen()
{
    int n = UsedCLen();
    PutBits(CBIT, static_cast<unsigned>(n));
    ForEachCLenSymbol(n, [this](int symbol, int extraBits, unsigned extra) {
        // CountTFreq counted this same sequence of symbols, so each of them has a code in the
        // table just built.
        PutBits(pt_len[symbol], pt_code[symbol]);
        if (extraBits > 0)
            PutBits(extraBits, extra);
    });
}

void CHuffmanDecoder::EncodeC(unsigned c)
{
    PutBits(c_len[c], c_code[c]);
}

void CHuffmanDecoder::EncodeP(unsigned p)
{
    unsigned c = 0;
    // The distance class is the number of significant bits. For p = 20 that is 5, and the low four
    // bits, 0100, follow; the decoder adds the 16 back.
    for (unsigned q = p; q != 0; q >>= 1)
        c++;
    PutBits(pt_len[c], pt_code[c]);
    if (c > 1)
        PutBits(static_cast<int>(c) - 1, p & (0xFFFFu >> (17 - c)));
}

// Writes the collected block: its symbol count, the table of code lengths, the character table,
// the position table and then the symbols. pt_len and pt_code serve two tables in turn, so
// WriteCLen must be done before MakeTree fills them for positions.
void CHuffmanDecoder::SendBlock()
{
    int root = MakeTree(NC, c_freq, c_len, c_code);
    // The root's count is the sum of all leaves, hence the number of symbols. For a single symbol
    // it is that symbol's own count.
    unsigned size = c_freq[root];
    PutBits(16, size);
    if (root >= NC) {
        CountTFreq();
        root = MakeTree(NT, t_freq, pt_len, pt_code);
        if (root >= NT)
            WritePtLen(NT, TBIT, 3);
        else {
            PutBits(TBIT, 0);
            PutBits(TBIT, static_cast<unsigned>(root));
        }
        WriteCLen();
    } else {
        // With one symbol the length table is not needed but is still read, so it goes out as a
        // constant code for 0; then a zero count and the symbol itself follow.
        PutBits(TBIT, 0);
        PutBits(TBIT, 0);
        PutBits(CBIT, 0);
        PutBits(CBIT, static_cast<unsigned>(root));
    }
    root = MakeTree(NP, p_freq, pt_len, pt_code);
    if (root >= NP)
        WritePtLen(NP, PBIT, -1);
    else {
        PutBits(PBIT, 0);
        PutBits(PBIT, static_cast<unsigned>(root));
    }
    size_t pos = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < size; i++) {
        if (i % 8 == 0)
            flags = m_buf[pos++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            // Output kept only the low byte of a match code; the flag bit tells that 256 has to be
            // added back.
            EncodeC(m_buf[pos++] + 256u);
            unsigned k = static_cast<unsigned>(m_buf[pos] << 8) | m_buf[pos + 1];
            pos += 2;
            EncodeP(k);
        } else {
            EncodeC(m_buf[pos++]);
        }
    }
    // Only the symbol counts need clearing, since MakeTree writes the inner-node entries before it
    // reads them.
    std::memset(c_freq, 0, NC * sizeof c_freq[0]);
    std::memset(p_freq, 0, NP * sizeof p_freq[0]);
}

void CHuffmanDecoder::Output(unsigned c, unsigned p)
{
    // One flag byte serves eight symbols, top bit first. The mask starts at 0 in Encode, so the
    // first call opens a group.
    if ((m_outputMask >>= 1) == 0) {
        m_outputMask = 0x80;
        // A group takes at most 1 + 8 * 3 = 25 bytes. Checking before it opens ensures that it
        // fits and that a block ends on a whole group, except for the last.
        if (m_outputPos >= m_buf.size() - 24) {
            SendBlock();
            m_outputPos = 0;
        }
        m_cpos = m_outputPos++;
        m_buf[m_cpos] = 0;
    }
    m_buf[m_outputPos++] = static_cast<unsigned char>(c);
    c_freq[c]++;
    if (c >= 256) {
        m_buf[m_cpos] = static_cast<unsigned char>(m_buf[m_cpos] | m_outputMask);
        m_buf[m_outputPos++] = static_cast<unsigned char>(p >> 8);
        m_buf[m_outputPos++] = static_cast<unsigned char>(p);
        unsigned bits = 0;
        // Counts the class that EncodeP will later derive from the same p.
        for (unsigned q = p; q != 0; q >>= 1)
            bits++;
        p_freq[bits]++;
    }
}

void CHuffmanDecoder::Encode(const Source& source, const Sink& sink)
{
    m_out.clear();
    m_sink = &sink;

    // Output buffer: 16384 bytes, or less when that cannot be had.
    for (size_t size = 16384;; size = size * 9 / 10) {
        // Smaller buffers only make shorter blocks, so the size shrinks by a tenth per failure
        // until one below 64 fails too.
        try {
            m_buf.assign(size, 0);
            break;
        } catch (const std::bad_alloc&) {
            if (size < 64)
                throw CMemoryException();
        }
    }
    std::vector<unsigned char> text;
    std::vector<int32_t> head, prev;
    try {
        text.assign(2 * DICSIZ + MAXMATCH, 0);
        head.assign(1u << kHashBits, -1);
        // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): small constant sizes
        prev.assign(2 * DICSIZ, -1);
    } catch (const std::bad_alloc&) {
        throw CMemoryException();
    }
    std::memset(c_freq, 0, sizeof c_freq);
    std::memset(p_freq, 0, sizeof p_freq);
    m_outputPos = 0;
    m_outputMask = 0;
    m_bitcount = 8;
    m_subbitbuf = 0;

    auto readInto = [&](size_t at, size_t length) {
        size_t got = 0;
        while (got < length) {
            size_t n = source(text.data() + at + got, length - got);
            if (n == 0)
                break;
            got += n;
        }
        return got;
    };

    // Input starts in the upper half of text; the lower half is for history. The extra MAXMATCH
    // bytes let a match near the end of the window reach its full length.
    int remainder = static_cast<int>(readInto(DICSIZ, DICSIZ + MAXMATCH));
    int pos = DICSIZ;
    int matchlen = 0, matchpos = 0;

    auto hashAt = [&](int p) { return ((text[p] << 10) ^ (text[p + 1] << 5) ^ text[p + 2]) & ((1 << kHashBits) - 1); };
    // Finds the longest earlier match at pos and enters pos in its chain.
    auto insert = [&] {
        matchlen = 0;
        // Hashing needs three bytes, so the last two positions enter no chain and find no match.
        if (remainder < THRESHOLD)
            return;
        int h = hashAt(pos);
        // Limiting the length by remainder keeps a match from running past the end of the input.
        int maxlen = std::min(static_cast<int>(MAXMATCH), remainder);
        // A distance is at most 8192, sent as distance - 1, which fits the 13 bits of the window.
        int limit = pos - DICSIZ;
        int chain = 0;
        for (int cand = head[h]; cand >= 0 && cand >= limit && chain < kMaxChain; cand = prev[cand], chain++) {
            // A candidate that differs at this place cannot beat the best length so far, so the
            // full comparison is spared.
            if (text[cand + matchlen] != text[pos + matchlen])
                continue;
            int len = 0;
            while (len < maxlen && text[cand + len] == text[pos + len])
                len++;
            // Chains run from newest to oldest, so of equally long matches the nearest is kept.
            if (len > matchlen) {
                matchlen = len;
                matchpos = cand;
                if (len == maxlen)
                    break;
            }
        }
        if (matchlen < THRESHOLD)
            matchlen = 0;
        prev[pos] = head[h];
        head[h] = pos;
    };
    auto next = [&] {
        remainder--;
        if (++pos == 2 * DICSIZ) {
            // Slides the upper half down to become history and refills behind the lookahead that
            // moved with it.
            std::memmove(text.data(), text.data() + DICSIZ, DICSIZ + MAXMATCH);
            remainder += static_cast<int>(readInto(DICSIZ + MAXMATCH, DICSIZ));
            pos = DICSIZ;
            // Positions move down with the text; those that fall out of the window become -1,
            // which ends a chain.
            for (int32_t& e : head)
                e = e >= DICSIZ ? e - DICSIZ : -1;
            for (int i = 0; i < DICSIZ; i++) {
                int32_t e = prev[i + DICSIZ];
                prev[i] = e >= DICSIZ ? e - DICSIZ : -1;
                prev[i + DICSIZ] = -1;
            }
        }
        insert();
    };

    insert();
    while (remainder > 0) {
        int lastlen = matchlen, lastpos = matchpos;
        next();
        // Looks one position ahead before using a match: if the next position offers a longer one,
        // only the byte before it goes out as a literal and the longer match is weighed in the
        // next round.
        if (matchlen > lastlen || lastlen < THRESHOLD) {
            Output(text[pos - 1], 0);
        } else {
            // pos is already one past the start of the match, so the 2 takes off that step and the
            // 1 of the coding. If next() has just slid the window, lastpos is 8192 too high, and
            // the mask cancels that: 8192 - 16373 - 2 becomes 9, for distance 10.
            Output(static_cast<unsigned>(lastlen + (256 - THRESHOLD)),
                   static_cast<unsigned>(pos - lastpos - 2) & (DICSIZ - 1));
            // The first byte of the match was passed by the next() above. The others are stepped
            // over one by one so that they too enter the chains.
            while (--lastlen > 0)
                next();
        }
    }
    SendBlock();
    // Seven zero bits push out a partly filled byte, yet add none when nothing is waiting.
    PutBits(7, 0);
    if (!m_out.empty())
        sink(m_out.data(), m_out.size());
    m_out.clear();
    m_sink = nullptr;
}
