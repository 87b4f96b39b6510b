// Stand-ins for the libraries of the partner messaging product that the
// installer sets up beside the suite: its set-up property set, and the
// kernel's paths, folders, configuration loading, password form, gateway
// identifiers and distinguished names.  The product keeps its folders in
// the registry key PARTNER_KEY.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#define PARTNER_KEY "Software\\Calderic\\Lumetra"

// cqadl: the set-up property set.

class adlcPropSet {
public:
    virtual ~adlcPropSet() = default;
    // The text is made here and freed by the caller with adlFree; a missing
    // value leaves it null.  0, or -1 when missing.
    int GetAttr(uint32_t id, char** text) const;
    int SetAttr(uint32_t id, const char* text);
    int SetAttr(uint32_t id, long number);
    int SetAttr(uint32_t id, unsigned char flag);
    void Clear() { attrs_.clear(); }

private:
    std::map<uint32_t, std::string> attrs_;
};

void adlFree(void* p);

class adlcSetup : public adlcPropSet {
public:
    int InitCFG();
    int InitAV();
    // Keeps only the product's password form of it, never the clear text.
    int SetPostmasterPassword(const char* password);
    const std::string& PostmasterPasswordForm() const { return postmaster_; }
    bool IsInitialised() const { return cfg_; }

private:
    bool cfg_ = false;
    bool av_ = false;
    std::string postmaster_;
};

// The process's set-up object.
adlcSetup& adlcSetupObject();

// cqkernel.

#define GL_DIRECTORY_EXISTS 0x1004060

// The path of a file or folder of the product below one of its folders
// "CQROOT", "CQEXEC", "CQDATA", "CQSPOOL", "CQLOG" (with an empty file
// name, the folder); sub-paths may use "\" or "/".  0, or -1 when the
// folder is not known.
int glBuildPath(std::string* out, const char* env, const char* subPath, const char* fileName, int flags);
// 0 when made (missing parents too), GL_DIRECTORY_EXISTS when there, else
// the error number (errno is set).
int glDirectoryCreate(const char* path);
void glGetLastErrorText(char* buffer, size_t size);
// Loads a configuration file of "key=value" lines into the product's
// registry configuration; 0, or an error number.
int cfgNTCfg2Reg(int flags, const char* path);
// The product's form of a password: salted and hashed, never the clear text.
std::string laEncryptPasswd(const char* password);
void glBuildGWID(std::string* out, const char* serverName);
// A host name of letters, digits, "-" and "." in labels of 1 to 63.
bool glHostFormatVerify(const char* host);
int glStrCaseCmp(const char* a, const char* b);
void* glMalloc(size_t size);
void glFree(void* p);

struct glDN;
glDN* glDNAlloc();
int glDNAddAVA(glDN* dn, const char* type, int kind, const char* value, int flags);
char* glDNAllocStr(const glDN* dn);
void glDNFree(glDN* dn);
void glDNFreeStr(char* text);

class glocExceptionBase {
public:
    glocExceptionBase(const char* file, int line) : file_(file), line_(line) {}
    virtual ~glocExceptionBase() = default;
    const char* File() const { return file_; }
    int Line() const { return line_; }

private:
    const char* file_;
    int line_;
};

class glocCQInternalError : public glocExceptionBase {
public:
    glocCQInternalError(long code, const char* file, int line) : glocExceptionBase(file, line), code_(code) {}
    long Code() const { return code_; }

private:
    long code_;
};

class glocOutOfMemory : public glocExceptionBase {
public:
    using glocExceptionBase::glocExceptionBase;
};
