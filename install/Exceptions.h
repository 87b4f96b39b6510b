// The installer's exceptions.  The "framework" classes (CException and its
// kin) are what low-level code throws; the CX classes are what the user is
// shown: each turns its cause into a pair of numbered resource texts (an
// explanation and a detail) through its message table.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>

// Causes of a file exception.
enum FileCause {
    fileNone = 0,
    fileGeneric = 1,
    fileNotFound = 2,
    fileBadPath = 3,
    fileTooManyOpen = 4,
    fileAccessDenied = 5,
    fileInvalid = 6,
    fileRemoveCurrentDir = 7,
    fileDirectoryFull = 8,
    fileBadSeek = 9,
    fileHardIO = 10,
    fileSharingViolation = 11,
    fileLockViolation = 12,
    fileDiskFull = 13,
    fileEndOfFile = 14,
};

// Causes of an archive (distribution file) failure.
enum ArchiveCause {
    archiveUnknownMethod = 1,
    archiveBadSignature = 2,
    archiveBadMember = 3,
    archiveBadTable = 4,
    archiveChecksum = 5,
};

class CException {
public:
    virtual ~CException() = default;
    virtual const char* GetRuntimeClassName() const { return "CException"; }
};

class CMemoryException : public CException {
public:
    const char* GetRuntimeClassName() const override { return "CMemoryException"; }
};

class CNotSupportedException : public CException {
public:
    const char* GetRuntimeClassName() const override { return "CNotSupportedException"; }
};

class CResourceException : public CException {
public:
    const char* GetRuntimeClassName() const override { return "CResourceException"; }
};

class CUserException : public CException {
public:
    const char* GetRuntimeClassName() const override { return "CUserException"; }
};

class CArchiveException : public CException {
public:
    explicit CArchiveException(int cause = 0) : m_cause(cause) {}
    const char* GetRuntimeClassName() const override { return "CArchiveException"; }
    int m_cause;
};

class CFileException : public CException {
public:
    CFileException(int cause = fileNone, long osError = -1, std::string fileName = {})
        : m_cause(cause), m_lOsError(osError), m_strFileName(std::move(fileName))
    {}
    const char* GetRuntimeClassName() const override { return "CFileException"; }

    // The cause that a C library error number stands for.
    static int ErrnoToCause(int err);
    // Throws the file exception for the error number (and file name).
    [[noreturn]] static void ThrowErrno(int err, const std::string& fileName = {});
    [[noreturn]] static void Throw(int cause, long osError = -1, const std::string& fileName = {});

    int m_cause;
    long m_lOsError;
    std::string m_strFileName;
};

// One entry of a message table; cause -1 matches any cause.
struct MessageEntry {
    int cause;
    int explanation;
    int detail;
    int help;
};

// The texts that the error dialog shows, filled by LoadMessage.
struct ExceptionMessage {
    int explanationId = 0;
    int detailId = 0;
    int helpId = 0;
    std::string explanation;
    std::string detail;
};
const ExceptionMessage& CurrentExceptionMessage();

class CXException : public CException {
public:
    explicit CXException(int cause = 0) : m_cause(cause) {}
    const char* GetRuntimeClassName() const override { return "CXException"; }

    // Empties the message texts, then looks them up.
    void LoadMessage() const;
    // Fills what is still empty from the class's table, then from the
    // table of CXException.
    virtual void LookupMessage() const;

    int m_cause;

protected:
    void FillFrom(const MessageEntry* table, size_t count) const;
};

#define QLM_XEXCEPTION(Name)                                                                                           \
    class Name : public CXException { /* NOLINT(bugprone-macro-parentheses): a name */                                 \
    public:                                                                                                            \
        using CXException::CXException;                                                                                \
        const char* GetRuntimeClassName() const override { return #Name; }                                             \
        void LookupMessage() const override;                                                                           \
    }

QLM_XEXCEPTION(CXFileException);
QLM_XEXCEPTION(CXArchiveException);
QLM_XEXCEPTION(CXMemoryException);
QLM_XEXCEPTION(CXNotSupportedException);
QLM_XEXCEPTION(CXResourceException);
QLM_XEXCEPTION(CXUserException);
QLM_XEXCEPTION(CMultiFileException);
// The install profile could not be used: 0 no destinations, 1 destinations
// that cannot be resolved.
QLM_XEXCEPTION(CInstallProfileException);
// A zlib member failed: 1 other, 2 stream state, 3 data, 4 buffer.
QLM_XEXCEPTION(CZLibException);

#undef QLM_XEXCEPTION

// The installer exception that stands for any exception; a CX exception is
// copied as it is.
std::unique_ptr<CXException> ToInstallerException(const CException& e);

// What the error dialog shows.
struct ExceptionReport {
    int errorNumber = 0;
    std::string message;
    std::string className;
    int cause = 0;
    std::string explanation;
    std::string detail;
    bool twoButtons = false;
    int icon = 0;
    // "%d.%d (%s)": the error number, the cause and the class name.
    std::string CodeLine() const;
};

enum { IDOK = 1, IDCANCEL = 2, MB_ICONEXCLAMATION_ID = 32515 };

// Where the reports go.  Without one they are written to standard error and
// the answer is OK for one button, Cancel for two.
class IMessageDialog {
public:
    virtual ~IMessageDialog() = default;
    virtual int Show(const ExceptionReport& report) = 0;
};
void SetMessageDialog(IMessageDialog* dialog);

int ShowExceptionDialog(int errorNumber, const std::string& message, const CException& e, bool twoButtons, int icon);
// The resource text formatted printf-style with the arguments.
std::string FormatResourceV(int textId, va_list args);
std::string FormatResource(int textId, ...);

// Text identifier, exception, printf-style arguments of the text.
template <class... Args> int ReportException(int textId, const CException& e, Args... args)
{
    return ShowExceptionDialog(textId, FormatResource(textId, args...), e, false, MB_ICONEXCLAMATION_ID);
}
template <class... Args> bool AskAboutException(int textId, const CException& e, Args... args)
{
    return ShowExceptionDialog(textId, FormatResource(textId, args...), e, true, MB_ICONEXCLAMATION_ID) == IDOK;
}
