/*
 * Runs CHuffmanDecoder in both directions over byte vectors held in memory. The decode and encode
 * helpers wrap a vector in a reader and a writer callback, so a test states just the bytes that go
 * in and the bytes it expects. Fixed byte strings pin the stream format, BitWriter and PutBlock
 * build blocks with chosen code lengths and distances, and round trips cover long and random
 * input. Damaged tables have to end in a CMultiFileException, whose cause decodeCause turns into a
 * number to compare.
 */
#include "Exceptions.h"
#include "Huffman.h"
#include "LhStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes decode(const Bytes& packed, uint64_t unpacked)
{
    CHuffmanDecoder codec;
    size_t pos = 0;
    Bytes out;
    codec.Decode(
        [&](unsigned char* b, size_t n) {
            // Near the end the reader gives less than was asked for, and 0 once the data is used
            // up: with 7 packed bytes and a request for 10 it returns 7, then 0. pos cannot pass
            // the size, so the subtraction does not wrap.
            size_t k = std::min(n, packed.size() - pos);
            // The data pointer of an empty vector may be null, which memcpy must not be given even
            // for zero bytes.
            if (k != 0)
                std::memcpy(b, packed.data() + pos, k);
            pos += k;
            return k;
        },
        [&](const unsigned char* b, size_t n) { out.insert(out.end(), b, b + n); }, packed.size(), unpacked);
    return out;
}

Bytes encode(const Bytes& data)
{
    CHuffmanDecoder codec;
    size_t pos = 0;
    Bytes out;
    // Unlike Decode, Encode is given no length; it learns the end of the input from the reader
    // returning 0.
    codec.Encode(
        [&](unsigned char* b, size_t n) {
            size_t k = std::min(n, data.size() - pos);
            if (k != 0)
                std::memcpy(b, data.data() + pos, k);
            pos += k;
            return k;
        },
        [&](const unsigned char* b, size_t n) { out.insert(out.end(), b, b + n); });
    return out;
}

Bytes text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

// Literal lengths 8 for 0..254, 9 for 255 and for one match symbol.
std::vector<int> byteCode(int matchLength)
{
    std::vector<int> len(510, 0);
    for (int i = 0; i < 255; i++)
        len[i] = 8;
    len[255] = 9;
    // A match of length n is symbol n + 253, so length 3 is 256, the first after the literals. The
    // 255 codes of 8 bits fill 255/256 of the code space and the two of 9 bits the rest, which
    // makes the code complete.
    len[matchLength + 253] = 9;
    return len;
}

int decodeCause(const Bytes& packed, uint64_t unpacked)
{
    try {
        decode(packed, unpacked);
    } catch (const CMultiFileException& e) {
        return e.m_cause;
    }
    return 0;
}

} // namespace

TEST(Huffman, HandBuiltStreamsDecode)
{
    EXPECT_EQ(decode({0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}, 1), text("A"));
    EXPECT_EQ(decode({0x00, 0x02, 0x20, 0x04, 0x30, 0x10, 0xb6, 0x55, 0x40, 0x10}, 4), text("AAAA"));
    // An empty member reads no block head.
    EXPECT_EQ(decode({}, 0), Bytes());
}

TEST(Huffman, EncoderWritesTheReferenceBytes)
{
    // These are the bytes of the decoding test. Round trips alone would still pass if both
    // directions changed the format in the same way.
    EXPECT_EQ(encode(text("A")), (Bytes{0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}));
    EXPECT_EQ(encode(text("AAAA")), (Bytes{0x00, 0x02, 0x20, 0x04, 0x30, 0x10, 0xb6, 0x55, 0x40, 0x10}));
}

TEST(Huffman, CodeLongerThanTheLookupTable)
{
    // Lengths 1 to 13 and 13 again on "A".."N": "M" and "N" take 13 bits,
    // past the 12-bit table into the tree.
    std::vector<int> len(510, 0);
    for (int i = 0; i < 13; i++)
        len['A' + i] = i + 1;
    len['N'] = 13;
    BitWriter w;
    // The two 13-bit codes come first, so the 1-bit "A" and the 12-bit "L" after them decode
    // correctly only if the tree used up exactly 13 bits for each.
    PutBlock(w, 4, len, {}, 0, [](BlockCodes& c) {
        c.literal('N');
        c.literal('M');
        c.literal('A');
        c.literal('L');
    });
    EXPECT_EQ(decode(w.finish(), 4), text("NMAL"));
}

TEST(Huffman, MatchAcrossTheWindowFillAndLongestDistance)
{
    {
        // 8190 literals, then a match of 5 that runs past the first fill.
        BitWriter w;
        // A match counts as one symbol: 8190 literals, one match and one literal make 8192 symbols
        // but 8190 + 5 + 1 = 8196 bytes.
        PutBlock(w, 8192, byteCode(5), {}, 0, [](BlockCodes& c) {
            for (int i = 0; i < 8190; i++)
                c.literal(i % 200);
            c.match(5, 0);
            c.literal(7);
        });
        Bytes out = decode(w.finish(), 8196);
        ASSERT_EQ(out.size(), 8196u);
        // Distance 0 means the byte just before, so the match overlaps its own output and repeats
        // byte 8189, whose value is 189.
        for (int i = 8190; i < 8195; i++)
            EXPECT_EQ(out[i], 8189 % 200) << i;
        EXPECT_EQ(out[8195], 7);
    }
    {
        // Distance 8191 (slot 13, 12 extra bits) reaches the first byte.
        BitWriter w;
        // At output position 8192 the source is 8192 - 1 - 8191 = 0. The literals start 3, 10, 17,
        // so a distance wrong by one gives other values.
        PutBlock(w, 8193, byteCode(3), {}, 13, [](BlockCodes& c) {
            for (int i = 0; i < 8192; i++)
                c.literal((i * 7 + 3) % 251);
            c.match(3, 8191);
        });
        Bytes out = decode(w.finish(), 8195);
        ASSERT_EQ(out.size(), 8195u);
        EXPECT_EQ(out[8192], out[0]);
        EXPECT_EQ(out[8193], out[1]);
        EXPECT_EQ(out[8194], out[2]);
    }
}

TEST(Huffman, RoundTrips)
{
    std::mt19937 rng(42);
    auto varied = [&](size_t n) {
        // Runs, repeats from far back and noise, so every kind of code shows.
        Bytes d;
        while (d.size() < n) {
            switch (rng() % 4) {
            case 0:
                d.insert(d.end(), rng() % 300, static_cast<uint8_t>(rng()));
                break;
            case 1:
                if (d.size() > 10) {
                    size_t from = rng() % d.size();
                    size_t len = std::min<size_t>(rng() % 400, d.size() - from);
                    d.insert(d.end(), d.begin() + from, d.begin() + from + len);
                }
                break;
            default:
                for (int i = rng() % 200; i > 0; i--)
                    d.push_back(static_cast<uint8_t>(rng() % 16 + 'a'));
            }
        }
        // The last piece may run past n, so the data is cut to the exact size.
        d.resize(n);
        return d;
    };
    for (size_t n : {0u, 1u, 8191u, 8192u, 8193u, 100000u}) {
        Bytes d = varied(n);
        EXPECT_EQ(decode(encode(d), n), d) << n;
    }
    Bytes noise(70000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(rng());
    EXPECT_EQ(decode(encode(noise), noise.size()), noise);
    Bytes same(300000, 'x');
    Bytes packed = encode(same);
    EXPECT_LT(packed.size(), 2000u);
    EXPECT_EQ(decode(packed, same.size()), same);
}

TEST(Huffman, CorruptTablesAreCode4)
{
    struct Case {
        const char* what;
        std::function<void(BitWriter&)> write;
    };
    // Thirteen 4-bit and six 5-bit codes give 13/16 + 6/32 = 1, a complete code. The cases that
    // use it therefore get through the first table and fail in the later one they aim at.
    std::vector<int> tComplete(19, 4);
    for (int i = 13; i < 19; i++)
        tComplete[i] = 5;
    const Case cases[] = {
        {"code-length count above its table",
         [](BitWriter& w) {
             w.put(16, 1);
             w.put(5, 20);
         }},
        {"constant code-length symbol outside the code",
         [](BitWriter& w) {
             // A count of 0 announces a constant table, and the next field is its single symbol.
             // The table has 19 entries, so 19 is the first value outside it.
             w.put(16, 1);
             w.put(5, 0);
             w.put(5, 19);
         }},
        {"length above 16",
         [](BitWriter& w) {
             w.put(16, 1);
             w.put(5, 4);
             w.put(3, 7);
             w.put(11, 0x7FE); // ten more 1 bits: length 17
         }},
        {"incomplete code-length code",
         [](BitWriter& w) {
             w.put(16, 1);
             w.put(5, 3);
             w.put(3, 1);
             w.put(3, 2);
             w.put(3, 0);
             w.put(2, 0);
         }},
        {"literal count above its table",
         [&](BitWriter& w) {
             w.put(16, 1);
             PutLengths(w, tComplete, 5, 3);
             w.put(9, 511);
         }},
        {"constant literal outside the code",
         [](BitWriter& w) {
             w.put(16, 1);
             w.put(5, 0);
             w.put(5, 0);
             w.put(9, 0);
             w.put(9, 510);
         }},
        {"zero run past the literal table",
         [&](BitWriter& w) {
             w.put(16, 1);
             PutLengths(w, tComplete, 5, 3);
             w.put(9, 500);
             // Symbol 2 starts a run of zeros whose 9-bit field holds the run less 20: 495 stands
             // for 515, past the 510 entries.
             auto t = CanonicalCodes(tComplete);
             w.put(4, t[2]);
             w.put(9, 495); // 515 zeros
         }},
        {"no non-zero literal length",
         [&](BitWriter& w) {
             w.put(16, 1);
             PutLengths(w, tComplete, 5, 3);
             w.put(9, 30);
             auto t = CanonicalCodes(tComplete);
             w.put(4, t[2]);
             w.put(9, 10); // 30 zeros
         }},
        {"position count above its table",
         [&](BitWriter& w) {
             w.put(16, 1);
             w.put(5, 0);
             w.put(5, 0);
             w.put(9, 0);
             w.put(9, 'A');
             w.put(4, 15);
         }},
        {"constant position slot outside the code",
         [&](BitWriter& w) {
             w.put(16, 1);
             w.put(5, 0);
             w.put(5, 0);
             w.put(9, 0);
             w.put(9, 'A');
             w.put(4, 0);
             w.put(4, 14);
         }},
    };
    for (const Case& c : cases) {
        BitWriter w;
        c.write(w);
        Bytes packed = w.finish();
        // The padding keeps the input from ending inside the head, so the error comes from the
        // table itself.
        packed.resize(packed.size() + 64, 0);
        EXPECT_EQ(decodeCause(packed, 100), 4) << c.what;
    }
}

TEST(Huffman, TruncatedDataReadsAsZeroBits)
{
    Bytes packed = encode(Bytes(5000, 'q'));
    packed.resize(packed.size() / 2);
    // Either garbage or a table error, never a read past the data.
    try {
        Bytes out = decode(packed, 5000);
        EXPECT_EQ(out.size(), 5000u);
    } catch (const CMultiFileException& e) {
        EXPECT_EQ(e.m_cause, 4);
    }
}
