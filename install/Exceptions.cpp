/*
 * Turns exceptions into the texts and codes the user sees. ShowExceptionDialog converts any
 * CException to a CX class, whose message table selects resource texts by cause, with the base
 * table filling what is left. The texts pass through one shared g_message, which LoadMessage must
 * fill before it is read. The finished report goes to the registered dialog, or to standard error
 * when there is none.
 */
#include "Exceptions.h"

#include "Resources.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace {

// Holds the texts of the latest LoadMessage. CurrentExceptionMessage returns a reference to it, so
// a later load changes what an earlier caller sees.
ExceptionMessage g_message;
// A plain pointer that is not deleted here: the dialog must outlive its registration.
IMessageDialog* g_dialog = nullptr;

// Cause -1 matches anything, so this row supplies texts for causes that a class's own table does
// not list.
const MessageEntry kBase[] = {{-1, 24576, 24577, 0}};
const MessageEntry kMemory[] = {{-1, 24578, 24579, 0}};
const MessageEntry kArchive[] = {{-1, 24582, 24583, 0}};
const MessageEntry kResource[] = {{-1, 24584, 24585, 0}};
const MessageEntry kUser[] = {{-1, 24586, 24587, 0}};
const MessageEntry kNotSupported[] = {{-1, 24588, 24589, 0}};
// The -1 row has to stay last, because the search stops at the first match. Cause 6 gives texts
// 24598 and 24581; cause 1 has no row of its own and gives 24580 and 24581.
const MessageEntry kFile[] = {
    {2, 24590, 24591, 0},  {3, 24592, 24593, 0},  {4, 24594, 24595, 0},  {5, 24596, 24597, 0},  {6, 24598, 24581, 0},
    {7, 24599, 24581, 0},  {8, 24600, 24601, 0},  {9, 24602, 24581, 0},  {10, 24603, 24604, 0}, {11, 24605, 24606, 0},
    {12, 24607, 24608, 0}, {13, 24609, 24610, 0}, {14, 24611, 24581, 0}, {-1, 24580, 24581, 0},
};
// There is no -1 row, so an unlisted cause such as 9 falls through to kBase and gets 24576 and
// 24577.
const MessageEntry kMultiFile[] = {
    {2, 27650, 27651, 0}, {3, 27652, 27653, 0}, {4, 27654, 27655, 0}, {5, 27656, 27657, 0}, {1, 27648, 27649, 0},
};
const MessageEntry kProfile[] = {{-1, 10, 13, 0}};
const MessageEntry kZLib[] = {
    {1, 27658, 27659, 0},
    {2, 27660, 27659, 0},
    {3, 27661, 27659, 0},
    {4, 27662, 27659, 0},
};

} // namespace

// Several error numbers share one cause, and unlisted ones become fileGeneric. ENOSPC, for
// example, becomes fileDiskFull (13), which kFile turns into texts 24609 and 24610.
int CFileException::ErrnoToCause(int err)
{
    switch (err) {
    case 0:
        return fileNone;
    case ENOENT:
        return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
        return fileBadPath;
    case EMFILE:
    case ENFILE:
        return fileTooManyOpen;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case EISDIR:
        return fileAccessDenied;
    case EBADF:
        return fileInvalid;
    case ESPIPE:
        return fileBadSeek;
    case EIO:
        return fileHardIO;
    case EBUSY:
    case ETXTBSY:
        return fileSharingViolation;
    case EAGAIN:
        return fileLockViolation;
    case ENOSPC:
    case EDQUOT:
        return fileDiskFull;
    default:
        return fileGeneric;
    }
}

void CFileException::ThrowErrno(int err, const std::string& fileName)
{
    throw CFileException(ErrnoToCause(err), err, fileName);
}

void CFileException::Throw(int cause, long osError, const std::string& fileName)
{
    throw CFileException(cause, osError, fileName);
}

const ExceptionMessage& CurrentExceptionMessage()
{
    return g_message;
}

void CXException::LoadMessage() const
{
    // FillFrom writes to empty slots alone, so without this reset the texts of the previous
    // exception would stay.
    g_message = ExceptionMessage();
    LookupMessage();
}

void CXException::FillFrom(const MessageEntry* table, size_t count) const
{
    for (size_t i = 0; i < count; i++) {
        const MessageEntry& e = table[i];
        // Rows are tried in order and the first fitting one is used; if none fits, g_message is
        // left unchanged.
        if (e.cause != -1 && e.cause != m_cause)
            continue;
        // An identifier of 0 marks an empty slot. The slots are tested separately, so a later
        // table can supply one text and leave the others.
        if (g_message.explanationId == 0) {
            g_message.explanationId = e.explanation;
            g_message.explanation = AfxResources().LoadString(e.explanation);
        }
        if (g_message.detailId == 0) {
            g_message.detailId = e.detail;
            g_message.detail = AfxResources().LoadString(e.detail);
        }
        if (g_message.helpId == 0)
            g_message.helpId = e.help;
        break;
    }
}

void CXException::LookupMessage() const
{
    FillFrom(kBase, std::size(kBase));
}

// The class's own table goes first and the base table fills the gaps. In the reverse order the
// base row, which matches any cause, would take both text slots.
#define QLM_LOOKUP(Name, table)                                                                                        \
    void Name::LookupMessage() const                                                                                   \
    {                                                                                                                  \
        FillFrom(table, std::size(table));                                                                             \
        CXException::LookupMessage();                                                                                  \
    }

QLM_LOOKUP(CXFileException, kFile)
QLM_LOOKUP(CXArchiveException, kArchive)
QLM_LOOKUP(CXMemoryException, kMemory)
QLM_LOOKUP(CXNotSupportedException, kNotSupported)
QLM_LOOKUP(CXResourceException, kResource)
QLM_LOOKUP(CXUserException, kUser)
QLM_LOOKUP(CMultiFileException, kMultiFile)
QLM_LOOKUP(CInstallProfileException, kProfile)
QLM_LOOKUP(CZLibException, kZLib)

#undef QLM_LOOKUP

std::unique_ptr<CXException> ToInstallerException(const CException& e)
{
    if (auto* x = dynamic_cast<const CXException*>(&e)) {
        // Keep the class: copy through the concrete type.
#define QLM_COPY(Name)                                                                                                 \
    if (auto* p = dynamic_cast<const Name*>(x))                                                                        \
        return std::make_unique<Name>(*p);
        // A CX class missing from this list would be copied as a plain CXException and lose its
        // class name and message table, so a new class needs a line here.
        QLM_COPY(CXFileException)
        QLM_COPY(CXArchiveException)
        QLM_COPY(CXMemoryException)
        QLM_COPY(CXNotSupportedException)
        QLM_COPY(CXResourceException)
        QLM_COPY(CXUserException)
        QLM_COPY(CMultiFileException)
        QLM_COPY(CInstallProfileException)
        QLM_COPY(CZLibException)
#undef QLM_COPY
        return std::make_unique<CXException>(*x);
    }
    if (dynamic_cast<const CMemoryException*>(&e))
        return std::make_unique<CXMemoryException>();
    // File and archive exceptions keep their cause, which selects the text; the system error
    // number and the file name are not carried over. The classes without a cause get the default
    // 0.
    if (auto* f = dynamic_cast<const CFileException*>(&e))
        return std::make_unique<CXFileException>(f->m_cause);
    if (auto* a = dynamic_cast<const CArchiveException*>(&e))
        return std::make_unique<CXArchiveException>(a->m_cause);
    if (dynamic_cast<const CNotSupportedException*>(&e))
        return std::make_unique<CXNotSupportedException>();
    if (dynamic_cast<const CResourceException*>(&e))
        return std::make_unique<CXResourceException>();
    if (dynamic_cast<const CUserException*>(&e))
        return std::make_unique<CXUserException>();
    // Any other exception becomes the base class with cause 1, which kBase matches like any cause.
    return std::make_unique<CXException>(1);
}

std::string ExceptionReport::CodeLine() const
{
    // Error 9 for a file that was not found gives "9.2 (CXFileException)".
    return FormatText("%d.%d (%s)", errorNumber, cause, className.c_str());
}

void SetMessageDialog(IMessageDialog* dialog)
{
    g_dialog = dialog;
}

int ShowExceptionDialog(int errorNumber, const std::string& message, const CException& e, bool twoButtons, int icon)
{
    // The class name and cause in the report come from this converted copy, not from the exception
    // that was thrown.
    std::unique_ptr<CXException> x = ToInstallerException(e);
    x->LoadMessage();
    ExceptionReport r;
    r.errorNumber = errorNumber;
    r.message = message;
    r.className = x->GetRuntimeClassName();
    r.cause = x->m_cause;
    // The texts are copied out of g_message, so another exception reported while the dialog is
    // open cannot change this report.
    r.explanation = g_message.explanation;
    r.detail = g_message.detail;
    r.twoButtons = twoButtons;
    r.icon = icon;
    if (g_dialog != nullptr)
        return g_dialog->Show(r);
    std::fprintf(stderr, "%s\n%s\n%s\n%s\n", r.message.c_str(), r.CodeLine().c_str(), r.explanation.c_str(),
                 r.detail.c_str());
    // With two buttons the answer is Cancel, so AskAboutException returns false when nobody can be
    // asked.
    return twoButtons ? IDCANCEL : IDOK;
}

// The texts are the installer's own resources, so they may be formats.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string FormatResourceV(int textId, va_list args)
{
    // The arguments must match the conversions in the resource text, which the compiler cannot
    // check.
    std::string format = AfxResources().LoadString(textId);
    return FormatTextV(format.c_str(), args);
}
#pragma GCC diagnostic pop

std::string FormatResource(int textId, ...)
{
    va_list args;
    va_start(args, textId);
    // The list is used up by the formatting, so it is ended right after and not read again.
    std::string s = FormatResourceV(textId, args);
    va_end(args);
    return s;
}
