// The servers' own option reader.  State is process-wide and meant to be
// used once per process (Getopt_Reset starts again, for tests).
#pragma once

extern int Getopt_Index;            // index of the next argument (starts at 1)
extern const char* Getopt_Argument; // argument of the last option, or null
extern int Getopt_Option;           // the last option letter

// The next option letter, '?' after an error (message printed), -1 at the
// end of the options.
int getopt(int argc, char** argv, const char* options);
// Prints "getopt: <message>: <letter>\n" to standard error.
void Getopt_PrintError(const char* message);
void Getopt_Reset();
