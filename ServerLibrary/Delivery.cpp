#include "Delivery.h"

// Placeholder until the index is built.
int Delivery_Init()
{
    return 0;
}

int Delivery_LookupUser(const char*, char*, char*, char*)
{
    return 0;
}
