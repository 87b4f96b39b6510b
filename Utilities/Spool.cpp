#include "Spool.h"

#include "Log.h"
#include "Store.h"

namespace {

const char* const kMessageExtension = ".821";

} // namespace

int Spool_List(const char* directory, char* name, ScanCursor** cursor)
{
    return Store_ScanFiles(directory, STORE_SCAN_PREFIX, kMessageExtension, name, nullptr, cursor);
}

int Spool_Open(const char* directory, const char* name, BufIo** file)
{
    *file = nullptr;
    int opened = Store_OpenFile(directory, name, file);
    if (opened < 0) {
        Log_PostError();
        return 0;
    }
    return opened;
}

int Spool_Next(const char* directory, char* name, BufIo** file, ScanCursor** cursor)
{
    *file = nullptr;
    int listed;
    while ((listed = Spool_List(directory, name, cursor)) == 1)
        if (Spool_Open(directory, name, file) == 1)
            return 1;
    return listed;
}

void Spool_End(ScanCursor** cursor)
{
    Store_ScanFiles(nullptr, 0, nullptr, nullptr, nullptr, cursor);
}
