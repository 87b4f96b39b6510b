// Running a program of the build from a test: its exit status and what it
// wrote, with a given standard input.
#pragma once

#include "TempRoot.h"

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The directory of the running test program, where the build puts every
// program.
inline std::string TestBinDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/'));
}

struct ProgramOutcome {
    int status = -1; // the exit status, -1 when it did not exit
    std::string out, err;
};

// Runs args[0] (a path) with the arguments; input on its standard input,
// its output and error caught in files under directory.  Without
// keepServiceMarker the program does not inherit QLM_SERVICE.
inline ProgramOutcome RunProgram(const std::vector<std::string>& args, const std::string& directory,
                                 const std::string& input = "", bool keepServiceMarker = false)
{
    std::string inFile = directory + "/run.in", outFile = directory + "/run.out", errFile = directory + "/run.err";
    WriteFile(inFile, input);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(inFile.c_str(), O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!keepServiceMarker)
            unsetenv("QLM_SERVICE");
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProgramOutcome r;
    waitpid(pid, &r.status, 0);
    r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    r.out = ReadFile(outFile);
    r.err = ReadFile(errFile);
    return r;
}
