#include "Config.h"

#include "Attr.h"
#include "ErrMsg.h"
#include "Home.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int Config_ReadString(const char* name, char* output)
{
    output[0] = '\0';
    const char* home = Home();
    if (home[0] == '\0') {
        // Without a workspace there is no configuration file to open.
        errno = ENOENT;
        SysErr("open", "Can't open attribute file");
        ErrMsg_PostParameter("Filename", CONFIG_FILE);
        return -1;
    }
    return Attr_Read(home, CONFIG_FILE, name, 1, output);
}

namespace {

// Reads a decimal integer from the start of the value (clamped to the range
// of int) into *value, after storing the default there; a negative number
// read becomes *negative (when given).  1, 0 absent, below 0 failure.
int readNumber(const char* name, int defaultValue, int* value, const int* negative)
{
    *value = defaultValue;
    char text[ATTR_BUFSIZE];
    int r = Config_ReadString(name, text);
    if (r != 1)
        return r;
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    errno = 0;
    if (end == text)
        return 1; // not a number: the default stays
    if (number > INT_MAX)
        number = INT_MAX;
    else if (number < INT_MIN)
        number = INT_MIN;
    *value = negative != nullptr && number < 0 ? *negative : static_cast<int>(number);
    return 1;
}

const int zero = 0;
const int forEver = -1;

} // namespace

int Config_ReadInteger(const char* name, int defaultValue, int* value)
{
    return readNumber(name, defaultValue, value, nullptr);
}

int Config_ReadNatural(const char* name, int defaultValue, int* value)
{
    return readNumber(name, defaultValue, value, &zero);
}

int Config_ReadInterval(const char* name, int defaultValue, int* value)
{
    return readNumber(name, defaultValue, value, &forEver);
}
