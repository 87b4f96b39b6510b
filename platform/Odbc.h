// Data-source installer stand-in: installing the components and drivers
// succeeds when the information file can be read; configuring a system data
// source writes its key "Software\ODBC\ODBC.INI\<name>" in the registry
// stand-in with "Driver" and "DBQ".  No database is made.
#pragma once

#include <cstddef>
#include <string>

#define ODBC_INI_KEY "Software\\ODBC\\ODBC.INI"

enum { ODBC_ADD_SYS_DSN = 4 };

// 1 when the information file can be read, 0 otherwise.  The driver list
// is recorded as installed ("Software\ODBC\ODBCINST.INI\<driver>").
int Odbc_InstallDriverManager(const char* infPath, const char* drivers);
// attributes: "name=value" items, each ended by a zero byte, the list by a
// second one; "DSN" names the source.  1, or 0 for an unknown request, a
// list without "DSN" or unended, or a registry failure.  size bounds the
// list.
int Odbc_ConfigDataSource(int request, const char* driver, const char* attributes, size_t size);
