/*
 * Checks installer requests and records them as registry strings. Both functions examine their
 * whole input before the first write, so a rejected call leaves the registry untouched, while a
 * failed "DBQ" write leaves "Driver" in place.
 */
#include "Odbc.h"

#include "Registry.h"

#include <cstring>
#include <fstream>
#include <map>

int Odbc_InstallDriverManager(const char* infPath, const char* drivers)
{
    if (infPath == nullptr)
        return 0;
    std::ifstream in(infPath, std::ios::binary);
    if (!in)
        return 0;
    if (drivers != nullptr && drivers[0] != '\0') {
        std::string key = std::string("Software\\ODBC\\ODBCINST.INI\\") + drivers;
        if (Reg_SetString(key.c_str(), "Setup", infPath) != 0)
            return 0;
    }
    return 1;
}

int Odbc_ConfigDataSource(int request, const char* driver, const char* attributes, size_t size)
{
    if (request != ODBC_ADD_SYS_DSN || driver == nullptr || attributes == nullptr)
        return 0;
    std::map<std::string, std::string> items;
    size_t at = 0;
    bool ended = false;
    while (at < size) {
        if (attributes[at] == '\0') {
            ended = true;
            break;
        }
        size_t len = strnlen(attributes + at, size - at);
        // An item whose zero byte is not inside size is refused: "DSN=a" with size 5 gives at 0
        // and len 5.
        if (at + len >= size)
            return 0;
        std::string item(attributes + at, len);
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            items[item.substr(0, eq)] = item.substr(eq + 1);
        at += len + 1;
    }
    // Looking up a missing name yields an empty string, so an absent "DSN" fails like an empty
    // one. A backslash would add a key level.
    if (!ended || items["DSN"].empty() || items["DSN"].find('\\') != std::string::npos)
        return 0;
    std::string key = std::string(ODBC_INI_KEY) + "\\" + items["DSN"];
    if (Reg_SetString(key.c_str(), "Driver", driver) != 0)
        return 0;
    if (Reg_SetString(key.c_str(), "DBQ", items["DBQ"].c_str()) != 0)
        return 0;
    return 1;
}
