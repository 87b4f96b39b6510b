// A fresh temporary directory per test, used as platform root (QLM_ROOT)
// with a workspace directory inside it.  Removed again at the end.
#pragma once

#include <string>

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }        // the platform root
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
