// Allocation that never returns null: running out of memory ends the
// process with "Can't allocate memory" on standard error.
#pragma once

#include <cstddef>

void Vm_Init();
void* Vm_Alloc(size_t size);       // zero-filled
void* Vm_AllocBuffer(size_t size); // not filled: for bytes written before they are read
void Vm_Free(void** address);      // frees *address (when set) and clears it

template <typename T> inline void Vm_Free(T** address)
{
    void* p = *address;
    Vm_Free(&p);
    *address = nullptr;
}

// Ends the process after an allocation failure (exit status 1).
[[noreturn]] void Vm_OutOfMemory();
