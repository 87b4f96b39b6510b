/*
 * Wraps calloc and malloc so that a failed request, like one of operator new after Vm_Init, ends
 * in Vm_OutOfMemory.
 */
#include "Vm.h"

#include "Fatal.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
void* reserve = nullptr;

void newHandler()
{
    Vm_OutOfMemory();
}
} // namespace

void Vm_Init()
{
    if (reserve != nullptr)
        return;
    reserve = std::malloc(8192);
    std::set_new_handler(newHandler);
}

[[noreturn]] void Vm_OutOfMemory()
{
    // Gives the reserve back first, so that the exit path has some heap to work with.
    std::free(reserve);
    reserve = nullptr;
    Fatal_Exit([] { std::fputs("Can't allocate memory\n", stderr); });
}

void* Vm_Alloc(size_t size)
{
    // A zero-byte request may return null without any shortage, so one byte is asked for.
    void* p = std::calloc(1, size == 0 ? 1 : size);
    if (p == nullptr)
        Vm_OutOfMemory();
    return p;
}

void* Vm_AllocBuffer(size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        Vm_OutOfMemory();
    return p;
}

void Vm_Free(void** address)
{
    if (address == nullptr || *address == nullptr)
        return;
    std::free(*address);
    *address = nullptr;
}
