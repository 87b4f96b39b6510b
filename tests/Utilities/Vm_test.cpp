/*
 * Checks that memory comes zero-filled, that freeing clears the caller's pointer, and that running
 * out of memory ends the process.
 */
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Vm, AllocIsZeroFilledAndFreeClears)
{
    Vm_Init();
    auto* p = static_cast<unsigned char*>(Vm_Alloc(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(p[i], 0) << i;
    Vm_Free(&p);
    EXPECT_EQ(p, nullptr);
    Vm_Free(&p); // already clear: nothing
    void** none = nullptr;
    Vm_Free(none);
    void* zero = Vm_Alloc(0);
    EXPECT_NE(zero, nullptr);
    Vm_Free(&zero);
}

TEST(VmDeathTest, OutOfMemoryEndsTheProcessWithStatus1)
{
    Vm_Init();
    // The call runs in a child process, so its exit leaves the test program running.
    EXPECT_EXIT(Vm_OutOfMemory(), ::testing::ExitedWithCode(1), "^Can't allocate memory\n$");
}
