// The compressed member format: LZ77 over an 8192-byte window with
// block-wise static Huffman codes (match lengths 3 to 256, a block size
// and three code-length tables per block).  One codec object holds the
// tables of both directions and its own bit state; Huffman.cpp decodes,
// HuffmanEncoder.cpp encodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CHuffmanDecoder {
public:
    enum {
        DICBIT = 13,
        DICSIZ = 1 << DICBIT,
        MAXMATCH = 256,
        THRESHOLD = 3,
        NC = 255 + MAXMATCH + 2 - THRESHOLD, // 510
        NP = DICBIT + 1,                     // 14
        NT = 16 + 3,                         // 19
        CBIT = 9,
        PBIT = 4,
        TBIT = 5,
        NPT = NT,
    };

    // Byte sources and sinks: a source returns fewer bytes than asked only
    // at its end; a sink throws on failure.
    using Source = std::function<size_t(unsigned char* buffer, size_t length)>;
    using Sink = std::function<void(const unsigned char* buffer, size_t length)>;

    CHuffmanDecoder();

    // Decodes a member of the given packed and unpacked sizes; reads at most
    // packed bytes (zero bits after them).  Throws CMultiFileException 4 for
    // a table that is not a code.  Returns false when cancelled.
    bool Decode(const Source& source, const Sink& sink, uint64_t packedSize, uint64_t unpackedSize,
                const bool* cancel = nullptr);
    // The packed bytes that decoding left unread.
    uint64_t PackedLeft() const { return m_packedLeft; }

    // Encodes everything the source gives.
    void Encode(const Source& source, const Sink& sink);

private:
    // Bit reader.
    void FillBits(int n);
    unsigned GetBits(int n);
    void StartReading();
    // Decoder tables.
    void MakeTable(int nchar, const uint8_t* bitlen, int tablebits, uint16_t* table);
    // A code of one symbol, read as its number: every length 0, every
    // table entry that symbol.
    void ConstantCode(int nn, int nbit, uint8_t* len, uint16_t* table, size_t tableSize);
    // Reads the count of code lengths of a table; a count of zero makes
    // the table one constant code and returns 0.
    int ReadCount(int nn, int nbit, uint8_t* len, uint16_t* table, size_t tableSize);
    void ReadPtLen(int nn, int nbit, int special);
    void ReadCLen();
    unsigned DecodeC();
    unsigned DecodeP();
    unsigned TreeWalk(unsigned symbol, unsigned limit, unsigned mask);
    size_t Fill(unsigned char* window, size_t k, const bool* cancel);

    // Bit writer and encoder.
    void PutBits(int n, unsigned x);
    void Output(unsigned c, unsigned p);
    void SendBlock();
    int MakeTree(int nparm, uint16_t* freq, uint8_t* len, uint16_t* code);
    void MakeLen(int root, int n, uint8_t* len, const uint16_t* sortOrder);
    void MakeCode(int n, const uint8_t* len, uint16_t* code);
    int UsedCLen() const;
    template <typename Emit> void ForEachCLenSymbol(int n, Emit emit) const;
    void CountTFreq();
    void WritePtLen(int n, int nbit, int special);
    void WriteCLen();
    void EncodeC(unsigned c);
    void EncodeP(unsigned p);

    // Code lengths, lookup tables and tree (shared by both directions).
    uint8_t c_len[NC];
    uint8_t pt_len[NPT];
    uint16_t c_table[4096];
    uint16_t pt_table[256];
    uint16_t left[2 * NC - 1];
    uint16_t right[2 * NC - 1];
    unsigned m_blockSize = 0;

    // Encoder.
    uint16_t c_freq[2 * NC - 1];
    uint16_t p_freq[2 * NP - 1];
    uint16_t t_freq[2 * NT - 1];
    uint16_t c_code[NC];
    uint16_t pt_code[NPT];
    uint16_t len_cnt[17];
    std::vector<unsigned char> m_buf;
    size_t m_outputPos = 0;
    unsigned m_outputMask = 0;
    size_t m_cpos = 0;

    // Bit state.
    unsigned m_bitbuf = 0;    // 16 bits
    unsigned m_subbitbuf = 0; // 8 bits
    int m_bitcount = 0;
    uint64_t m_packedLeft = 0;
    unsigned char m_in[4096];
    size_t m_inPos = 0;
    size_t m_inLen = 0;
    std::vector<unsigned char> m_out;
    const Source* m_source = nullptr;
    const Sink* m_sink = nullptr;

    // Pending copy of an unfinished match.
    unsigned m_copyLeft = 0;
    unsigned m_copyPos = 0;
};
