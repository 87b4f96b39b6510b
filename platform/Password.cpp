#include "Password.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/random.h>

int Password_Random(void* buffer, unsigned length)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        length -= static_cast<unsigned>(n);
    }
    return 0;
}

int Password_InitAlphabet(PasswordAlphabet* alphabet)
{
    enum { SWAPS = 200 };
    // Two bytes per swap and two for the extra letter and digit: each slot
    // number takes the low 6 bits of a byte, so every slot is equally likely.
    unsigned char draw[2 * SWAPS + 2];
    if (Password_Random(draw, sizeof draw) != 0)
        return -1;
    char slots[PASSWORD_SLOTS];
    int n = 0;
    for (char c = 'a'; c <= 'z'; c++)
        slots[n++] = c;
    for (char c = 'A'; c <= 'Z'; c++)
        slots[n++] = c;
    for (char c = '0'; c <= '9'; c++)
        slots[n++] = c;
    // The slight bias of a modulo only decides which letter and which digit
    // have a second slot.
    slots[n++] = static_cast<char>('a' + draw[0] % 26);
    slots[n++] = static_cast<char>('0' + draw[1] % 10);
    for (int i = 0; i < SWAPS; i++) {
        int a = draw[2 + 2 * i] & (PASSWORD_SLOTS - 1);
        int b = draw[3 + 2 * i] & (PASSWORD_SLOTS - 1);
        char t = slots[a];
        slots[a] = slots[b];
        slots[b] = t;
    }
    std::memcpy(alphabet->slots, slots, sizeof slots);
    std::memset(draw, 0, sizeof draw);
    return 0;
}

int Password_Make(const PasswordAlphabet* alphabet, char* output)
{
    uint32_t numbers[PASSWORD_LENGTH / 2];
    output[0] = '\0';
    if (Password_Random(numbers, sizeof numbers) != 0)
        return -1;
    for (int i = 0; i < PASSWORD_LENGTH / 2; i++) {
        // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): i is below PASSWORD_LENGTH
        output[2 * i] = alphabet->slots[numbers[i] & (PASSWORD_SLOTS - 1)];
        output[2 * i + 1] = alphabet->slots[(numbers[i] >> 6) & (PASSWORD_SLOTS - 1)];
    }
    output[PASSWORD_LENGTH] = '\0';
    std::memset(numbers, 0, sizeof numbers);
    return 0;
}
