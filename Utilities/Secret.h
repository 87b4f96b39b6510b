// Handling of passwords and digests: comparison in constant time and the
// MD5 digest (RFC 1321) of two texts joined, as 32 hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

enum { SECRET_DIGESTSIZE = 33 }; // 32 digits and the NUL

// 1 when a and b are equal (with ignoreCase, ASCII letters compared without
// case), else 0; the time taken depends on the lengths only.
int Secret_Equal(const char* a, const char* b, int ignoreCase);

// output (SECRET_DIGESTSIZE) = the lower-case hexadecimal MD5 of the first
// n bytes of first followed by the text second.
void Secret_Digest(const void* first, size_t n, const char* second, char* output);

// Overwrites a buffer that held a secret.
void Secret_Wipe(void* buffer, size_t n);

// A text that holds a secret, wiped when it goes.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText()
    {
        if (!text.empty())
            Secret_Wipe(text.data(), text.size());
    }
};
