// The partner product's version library: the version and description of
// the product release it comes with.  It is loaded by name from an
// installed copy, so its calls are plain C functions.
#include <cstdint>
#include <cstdio>

#ifndef LUMETRA_VERSION_MAJOR
#define LUMETRA_VERSION_MAJOR 4
#define LUMETRA_VERSION_MINOR 0
#define LUMETRA_VERSION_THIRD 1
#define LUMETRA_VERSION_FOURTH 0
#endif

extern "C" {

__attribute__((visibility("default"))) int GetVersionNumber(uint16_t* major, uint16_t* minor, uint16_t* third,
                                                            uint16_t* fourth)
{
    *major = LUMETRA_VERSION_MAJOR;
    *minor = LUMETRA_VERSION_MINOR;
    *third = LUMETRA_VERSION_THIRD;
    *fourth = LUMETRA_VERSION_FOURTH;
    return 1;
}

__attribute__((visibility("default"))) int GetProductDescription(char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    std::snprintf(buffer, static_cast<size_t>(size), "%s", "Lumetra Messaging Server");
    return 1;
}
}
