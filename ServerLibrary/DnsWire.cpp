#include "DnsWire.h"

#include <cstring>

namespace {

constexpr int kMaxJumps = 64; // compression pointers followed per name

} // namespace

int DnsWire_Get16(const unsigned char* p)
{
    return (p[0] << 8) | p[1];
}

void DnsWire_Put16(unsigned char* p, int value)
{
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}

// Encodes name as labels ending with a zero byte.  A trailing "." gives no
// empty label; empty labels elsewhere, labels over 63 characters and names
// over 255 bytes are refused.  Returns the encoded length, or -1.
int DnsWire_EncodeName(const char* name, unsigned char* wire)
{
    int out = 0;
    const char* p = name;
    while (*p != '\0') {
        const char* dot = std::strchr(p, '.');
        size_t len = dot != nullptr ? static_cast<size_t>(dot - p) : std::strlen(p);
        if (len == 0 || len > 63 || out + 1 + static_cast<int>(len) + 1 > DNSWIRE_MAXQUERYWIRE)
            return -1;
        wire[out++] = static_cast<unsigned char>(len);
        std::memcpy(wire + out, p, len);
        out += static_cast<int>(len);
        p += len;
        if (*p == '.')
            p++;
    }
    if (out == 0)
        return -1;
    wire[out++] = 0;
    return out;
}

// Expands the name at pos of a message into labels ending with a zero byte.
// Every byte read lies inside the message; compression pointers are
// followed at most kMaxJumps times and the name may not grow past
// DNSWIRE_MAXWIRE, so loops end.  advance is the size of the name where it starts.
// Returns the expanded length, or -1 for an illegal name.
int DnsWire_ExpandName(const unsigned char* msg, int len, int pos, unsigned char* wire, int* advance)
{
    int out = 0;
    int start = pos;
    int jumps = 0;
    *advance = -1;
    for (;;) {
        if (pos < 0 || pos >= len)
            return -1;
        int b = msg[pos];
        if ((b & 0xC0) == 0xC0) {
            if (pos + 1 >= len || ++jumps > kMaxJumps)
                return -1;
            if (*advance < 0)
                *advance = pos + 2 - start;
            pos = ((b & 0x3F) << 8) | msg[pos + 1];
            continue;
        }
        if ((b & 0xC0) != 0)
            return -1;
        if (b == 0) {
            wire[out++] = 0;
            if (*advance < 0)
                *advance = pos + 1 - start;
            return out;
        }
        if (pos + b >= len || out + 1 + b + 1 > DNSWIRE_MAXWIRE)
            return -1;
        std::memcpy(wire + out, msg + pos, 1 + static_cast<size_t>(b));
        out += 1 + b;
        pos += 1 + b;
    }
}

// Labels as text joined by ".": 1, -1 for a label holding a zero byte, -2
// when the text does not fit size.
int DnsWire_NameToText(const unsigned char* wire, char* text, int size)
{
    int out = 0;
    for (int i = 0; wire[i] != 0; i += 1 + wire[i]) {
        int n = wire[i];
        if (std::memchr(wire + i + 1, '\0', static_cast<size_t>(n)) != nullptr)
            return -1;
        int need = (out > 0 ? 1 : 0) + n;
        if (out + need >= size)
            return -2;
        if (out > 0)
            text[out++] = '.';
        std::memcpy(text + out, wire + i + 1, static_cast<size_t>(n));
        out += n;
    }
    if (size < 1)
        return -2;
    text[out] = '\0';
    return 1;
}
