// The one generator of the suite's account passwords (the client API's
// service accounts and the installer's): a shuffled 64-slot alphabet and
// 14-character passwords drawn from it.  Every random draw comes from the
// system's secure source (getrandom), never from a time-seeded generator.
#pragma once

enum {
    PASSWORD_SLOTS = 64,
    PASSWORD_LENGTH = 14,
    PASSWORD_BUFSIZE = PASSWORD_LENGTH + 1,
};

// Slots 0 to 61 hold "a" to "z", "A" to "Z" and "0" to "9" in that order;
// slots 62 and 63 one more lower-case letter and one more digit, chosen at
// random.  The slots are then shuffled by 200 swaps of two slots chosen at
// random.
struct PasswordAlphabet {
    char slots[PASSWORD_SLOTS];
};

// Fills the buffer with random bytes (getrandom, retried after a signal).
// 0, or -1 with errno set.
int Password_Random(void* buffer, unsigned length);

// 0, or -1 with errno set (the alphabet is left unchanged).
int Password_InitAlphabet(PasswordAlphabet* alphabet);

// 14 characters and a NUL into output (PASSWORD_BUFSIZE): from each of 7
// random 32-bit numbers, its lowest 6 bits choose a slot and its next 6 bits
// the slot of the following character.  0, or -1 with errno set (output
// then holds "").
int Password_Make(const PasswordAlphabet* alphabet, char* output);
