/*
 * Gives a start-up call that keeps no state and always returns 0.
 */
#include "VolAttr.h"
int VolAttr_Init()
{
    return 0;
}
