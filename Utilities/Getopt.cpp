/*
 * Splits the command line into option letters, one per call of getopt. The public index and the
 * private position together mark where the next call resumes, so letters grouped behind one dash
 * come out singly: with options "ab:", "-abfile" gives 'a', then 'b' with argument "file".
 */
#include "Getopt.h"

#include <cstdio>
#include <cstring>

int Getopt_Index = 1;
const char* Getopt_Argument = nullptr;
int Getopt_Option = 0;

namespace {
int position = 0;                  // position inside the current group of letters (0: new argument)
const char* programName = nullptr; // never set: messages say "getopt"
} // namespace

void Getopt_Reset()
{
    Getopt_Index = 1;
    Getopt_Argument = nullptr;
    Getopt_Option = 0;
    position = 0;
}

void Getopt_PrintError(const char* message)
{
    std::fprintf(stderr, "%s: %s: %c\n", programName != nullptr ? programName : "getopt", message, Getopt_Option);
}

int getopt(int argc, char** argv, const char* options)
{
    if (position == 0) {
        // A lone "-" counts as an operand: it ends the options and the index stays on it.
        if (Getopt_Index >= argc || argv[Getopt_Index][0] != '-' || argv[Getopt_Index][1] == '\0')
            return -1;
        if (std::strcmp(argv[Getopt_Index], "--") == 0) {
            Getopt_Index++;
            return -1;
        }
        position = 1;
    }
    const char* arg = argv[Getopt_Index];
    Getopt_Option = static_cast<unsigned char>(arg[position++]);
    // A colon only marks letters that take an argument, so it can't itself be an option.
    const char* info = Getopt_Option == ':' ? nullptr : std::strchr(options, Getopt_Option);
    if (info == nullptr) {
        Getopt_PrintError("illegal option");
        // After a bad letter, the rest of its group is still read by later calls.
        if (arg[position] == '\0') {
            Getopt_Index++;
            position = 0;
        }
        return '?';
    }
    if (info[1] == ':') {
        if (arg[position] != '\0') {
            Getopt_Argument = arg + position;
            Getopt_Index++;
        } else if (Getopt_Index + 1 < argc) {
            // The next argument is taken whole, even when it starts with a dash.
            Getopt_Argument = argv[Getopt_Index + 1];
            Getopt_Index += 2;
        } else {
            Getopt_Index++;
            position = 0;
            Getopt_PrintError("option requires an argument");
            return '?';
        }
        position = 0;
        return Getopt_Option;
    }
    Getopt_Argument = nullptr;
    if (arg[position] == '\0') {
        Getopt_Index++;
        position = 0;
    }
    return Getopt_Option;
}
