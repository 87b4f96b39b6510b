// The test side of fake_admin.py: starts it with a configuration, points
// the service "nwd-mbadmin" of the temporary platform root at it, releases
// the replies and pauses it holds, and reads back what each connection
// sent.
#pragma once

#include "TempRoot.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class FakeAdmin {
public:
    FakeAdmin(const TempRoot& root, const std::string& configJson) : root_(root)
    {
        std::string config = root.file("fake_admin.json");
        transcript_ = root.file("fake_admin.log");
        WriteFile(config, configJson);
        WriteFile(transcript_, "");
        std::string script = std::string(__FILE__);
        script = script.substr(0, script.rfind('/')) + "/fake_admin.py";
        const char* python = std::getenv("QLM_TEST_PYTHON");
        std::string exe = python != nullptr && python[0] != '\0' ? python : "/usr/bin/python3";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(exe.c_str(), exe.c_str(), script.c_str(), config.c_str(), transcript_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        fcntl(stdin_, F_SETFD, FD_CLOEXEC);
        FILE* f = fdopen(out[0], "r");
        if (f == nullptr || std::fscanf(f, "%d", &port_) != 1)
            port_ = 0;
        if (f != nullptr)
            std::fclose(f);
        WriteFile(root.file("services"), "nwd-mbadmin\t" + std::to_string(port_) + "/tcp\n");
    }

    ~FakeAdmin()
    {
        close(stdin_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    int port() const { return port_; }

    // The lines connection n (from 1) sent, with "closed" once it has gone.
    std::vector<std::string> lines(int n) const
    {
        std::vector<std::string> result;
        std::istringstream in(ReadFile(transcript_));
        std::string line, prefix = std::to_string(n) + " ";
        while (std::getline(in, line))
            if (line.compare(0, prefix.size(), prefix) == 0)
                result.push_back(line.substr(prefix.size()));
        return result;
    }

    // Waits up to seconds for the server to have sent line to connection n.
    bool waitSent(int n, const std::string& line, int seconds = 20) const
    {
        return waitFor("sent " + std::to_string(n) + " " + line, seconds);
    }

    // Waits up to seconds for connection n to have sent line.
    bool waitReceived(int n, const std::string& line, int seconds = 20) const
    {
        return waitFor(std::to_string(n) + " " + line, seconds);
    }

    // Lets one held reply or pause of the script go on.
    void release() const
    {
        if (write(stdin_, "\n", 1) != 1)
            std::abort();
    }

    // The number of connections that have sent anything.
    int connections() const
    {
        int n = 0;
        while (!lines(n + 1).empty())
            n++;
        return n;
    }

    // Waits up to 10 s for connection n to close; its lines.
    std::vector<std::string> linesWhenClosed(int n) const
    {
        for (int i = 0; i < 200; i++) {
            auto l = lines(n);
            if (!l.empty() && l.back() == "closed")
                return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return lines(n);
    }

private:
    bool waitFor(const std::string& wanted, int seconds) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::istringstream in(ReadFile(transcript_));
            std::string l;
            while (std::getline(in, l))
                if (l == wanted)
                    return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const TempRoot& root_;
    std::string transcript_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};
