/*
 * Forwards the server's allocation names to the Vm_ allocator.
 */
#include "Alloc.h"

#include "Vm.h"

void* Mem_Alloc(size_t size)
{
    return Vm_Alloc(size);
}

void Mem_Free(void* pointer)
{
    Vm_Free(&pointer);
}
