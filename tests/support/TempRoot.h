// A fresh temporary directory per test, used as platform root (QLM_ROOT)
// with a workspace directory inside it.  Removed again at the end.  Its
// services file, and the system's services database of the process, give
// every service of the suite a loopback port of the process where nothing
// answers, so that a test reaches only the servers it starts itself (a
// test gives a service its server's port in the services file); and its
// "hosts" file, a copy of the host's /etc/hosts, answers the look-ups of
// host names, so that none goes to a name server of the network.
#pragma once

#include <string>
#include <vector>

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; } // the platform root
    const std::string& workspace() const { return workspace_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
    std::string workspace_;
    std::string previous_;
    bool hadPrevious_;
};

// Small file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
void RemoveTree(const std::string& path);

// The names of the entries of a directory (files and directories alike,
// "." and ".." left out) that end with suffix and are longer than it,
// sorted; none where the directory cannot be read.
std::vector<std::string> FilesIn(const std::string& directory, const std::string& suffix = "");
// The same entries as paths: the directory, "/" and the name.
std::vector<std::string> PathsIn(const std::string& directory, const std::string& suffix = "");
