#include "Secret.h"

#include <cstdint>
#include <cstring>
#include <md5.h>

static_assert(SECRET_DIGESTSIZE == MD5_DIGEST_STRING_LENGTH);

namespace {

unsigned char fold(unsigned char c, int ignoreCase)
{
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

int Secret_Equal(const char* a, const char* b, int ignoreCase)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned diff = la == lb ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(fold(ca, ignoreCase) ^ fold(cb, ignoreCase));
    }
    return diff == 0 ? 1 : 0;
}

void Secret_Digest(const void* first, size_t n, const char* second, char* output)
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, static_cast<const uint8_t*>(first), n);
    MD5Update(&context, reinterpret_cast<const uint8_t*>(second), std::strlen(second));
    MD5End(&context, output);
    Secret_Wipe(&context, sizeof context);
}

void Secret_Wipe(void* buffer, size_t n)
{
    explicit_bzero(buffer, n);
}
