#include "Str.h"

#include "Vm.h"

#include <cstring>

char* Str_Alloc(const char* text)
{
    if (text == nullptr)
        text = "";
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(Vm_Alloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

void Str_Free(char** address)
{
    Vm_Free(address);
}

size_t Str_Copy(char* buffer, size_t n, const char* text)
{
    if (n == 0)
        return 0;
    if (text == nullptr)
        text = "";
    size_t len = std::strlen(text);
    if (len >= n)
        len = n - 1;
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return len;
}
