// The workspace home: the registry key that each program names, and its
// values "Workspace" and "Account".
#pragma once

enum { HOME_BUFSIZE = 8193 };

#define HOME_KEY "SOFTWARE\\NorwendSystemsCorporation\\Quillon Mail"

void Home_SetPath(const char* keyPath);
const char* Home();                    // "" when unknown (the failure is logged)
int Home_Set(const char* directory);   // 0, or -1 posted
int Home_SetAccount(const char* name); // 0, or -1 posted
void Home_GetAccount(char* output);    // output of HOME_BUFSIZE; "" when missing
// For tests only: forgets the key path and the workspace read, as a new
// process starts.  The server never calls it.
void Home_Forget();
