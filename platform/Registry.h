// Registry stand-in: keys under HKEY_LOCAL_MACHINE, paths split at "\",
// key and value names compared ignoring case and kept as first written,
// string and double-word values.  All keys live in one file under the
// platform root ("registry"); every change rewrites it whole through a
// temporary file and a rename, under a lock shared by all processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// All calls return -1 with errno set on failure.  Names and values holding
// CR, LF or NUL, and value names holding "=", are refused with EINVAL.

// Creates each missing level of the key path (at most 18 levels).  0, or -1
// with *failedLevel (when given) set to the level that could not be made.
int Reg_CreateKey(const char* keyPath, std::string* failedLevel = nullptr);
// 1 when the key exists, 0 when not, -1 on failure.
int Reg_KeyExists(const char* keyPath);
// Removes the key with its sub-keys and values; a missing key is fine.
int Reg_DeleteKey(const char* keyPath);
// Removes the key and its values only when it has no sub-keys (-1 with
// errno ENOTEMPTY otherwise); a missing key is fine.
int Reg_DeleteLeafKey(const char* keyPath);
// The names of the key's direct sub-keys (as written); -1 on failure.
int Reg_SubKeys(const char* keyPath, std::vector<std::string>* names);
// The key's value names; -1 on failure.
int Reg_ValueNames(const char* keyPath, std::vector<std::string>* names);

// 1 and the value; 0 when the key or value is missing or of the other type.
int Reg_GetString(const char* keyPath, const char* name, std::string* value);
int Reg_GetDword(const char* keyPath, const char* name, uint32_t* value);
// Create the key levels as needed.  0, or -1.
int Reg_SetString(const char* keyPath, const char* name, const char* value);
int Reg_SetDword(const char* keyPath, const char* name, uint32_t value);
// A missing value is fine.
int Reg_DeleteValue(const char* keyPath, const char* name);

// Test hook: replaces flock on the registry's lock file; null restores it.
void Reg_SetLockHook(int (*lock)(int fd, int operation));
