// The data files of the IMAP server under a mailbox's "@folders" directory:
// folder lists and indexes, folder records, subscription lists, session
// traces, APPEND spool files and folder message files.
//
// - A rewritten file is written whole as <stem>.new and swapped in when it
//   is closed; the previous version is kept as <stem>.old until the swap is
//   complete.  The new file is flushed to disk before the renames and the
//   directory after them, so a crash leaves the old or the new version.
// - A reader that finds no <stem>.<ext> opens <stem>.old instead.
// - A versioned file begins with the line "<version> <stem>".
// - Every failure is logged where it happens ("Cannot %s %s %s file" with
//   the file name, in the "Errors" log); callers add their own result codes.
//
// Paths are at most IMAPFILE_PATHSIZE - 1 characters: a longer one is an
// open failure.  Lines are read in pieces of at most BUFIO_LINEMAX bytes.
#pragma once

#include "BufIo.h"

#include <cstddef>
#include <string>

enum {
    IMAPFILE_PATHSIZE = 1024,
    IMAPFILE_PRINTFSIZE = 2048, // ImapFile_Printf's texts are shorter than this
};

// The kind of a file, named in error messages and by the TEST command.
enum ImapFileKind {
    IMAPFILE_UNKNOWN = 0,
    IMAPFILE_ACCOUNTS_INDEX = 1,
    IMAPFILE_TRACE_LOG = 2,
    IMAPFILE_MAILBOX_INDEX = 3,
    IMAPFILE_SUBSCRIPTION_LIST = 4,
    IMAPFILE_MESSAGE_INDEX = 5,
    IMAPFILE_MESSAGE_FILE = 6,
    IMAPFILE_TMPFILE = 7,
    IMAPFILE_ID_FILE = 8,
    IMAPFILE_CLEAN_FLAG = 9,
    IMAPFILE_CHECK_FLAG = 10,
    IMAPFILE_FOLDER_DIRECTORY = 11,
    IMAPFILE_REMOTE_INDEX = 12,
};

// The operations of the error reporter.
enum ImapFileOperation {
    IMAPFILE_OP_OPEN = 0,
    IMAPFILE_OP_CREATE = 1,
    IMAPFILE_OP_WRITE = 2,
    IMAPFILE_OP_READ = 3,
    IMAPFILE_OP_FLUSH = 4,
    IMAPFILE_OP_CLOSE = 5,
    IMAPFILE_OP_RENAME = 6,
};

struct ImapFile {
    int descriptor;
    BufIo* channel;
    char* directory; // ends with "/"
    char* name;      // the name stem
    char* extension; // without its dot
    char* path;      // the file actually open
    int failed;      // a write, flush or close failed
    int replaceOnClose;
    int kind;
};

// Writing.  Both set *file to null first and leave it null when the open
// (or the version line, for version > 0) failed, which is reported.
// A replacement writes directory + name + ".new" and replaces
// directory + name + "." + extension when closed; ImapFile_Create writes
// that path itself (files written once or appended).
void ImapFile_CreateReplacement(ImapFile** file, const char* directory, const char* name, const char* extension,
                                int version, int kind);
void ImapFile_Create(ImapFile** file, const char* directory, const char* name, const char* extension, int version,
                     int kind);
// 0, or -1 reported with the failed flag set.  ImapFile_Printf fails a text
// of IMAPFILE_PRINTFSIZE characters or more (nothing of it is written).
int ImapFile_WriteLine(ImapFile* file, const char* text);
int ImapFile_Write(ImapFile* file, const void* bytes, size_t count);
int ImapFile_Printf(ImapFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ImapFile_Flush(ImapFile* file);
// 1 when the file is complete (a replacement: swapped in), else -1; *file
// is null afterwards.  The file and its directory entry are on disk by then,
// but for an APPEND spool file (IMAPFILE_TMPFILE), which the folder flushes
// when it moves the file in.
int ImapFile_Close(ImapFile** file);

// Reading.  1 open with the version of its first line, 0 when neither the
// file nor its ".old" exists (nothing reported), -1 on failure.
int ImapFile_Open(ImapFile** file, const char* directory, const char* name, const char* extension, int* version,
                  int kind);
// 1 with a line (without its line end; buffer of BUFIO_LINESIZE) and its
// length, 0 at the end (a last line without a line end is not returned),
// -1 on a read failure.
int ImapFile_ReadLine(ImapFile* file, char* buffer, int* length);

// The same for long files, read in large chunks (ImapFile_OpenText) or
// whole into memory at once (ImapFile_ReadText, data then holds the file):
// the file (or its ".old") as ImapFile_Open finds it, and its lines by the
// same rules as ImapFile_ReadLine.  Without a version cell the first line
// is not taken (the file may even be empty).
struct ImapText {
    std::string data; // the bytes read and not yet consumed (all of them, read whole)
    size_t cursor = 0;
    std::string path; // the file that was read
    int fd = -1;      // open while there is more to read
    int kind = 0;
    long long size = 0; // the file's size when it was opened

    ImapText() = default;
    ImapText(const ImapText&) = delete;
    ImapText& operator=(const ImapText&) = delete;
    ~ImapText();
};
int ImapFile_OpenText(ImapText* text, const char* directory, const char* name, const char* extension, int* version,
                      int kind);
int ImapFile_ReadText(ImapText* text, const char* directory, const char* name, const char* extension, int* version,
                      int kind);
void ImapText_Close(ImapText* text);
int ImapText_ReadLine(ImapText* text, char* buffer, int* length);
// 0, or -1 when the close failed or the failed flag was set.
int ImapFile_CloseRead(ImapFile** file);

// Whole files: 1 done, 0 the source (old) file is missing, -1 failure.
int ImapFile_Copy(const char* targetPath, const char* sourcePath, int kind);
int ImapFile_Rename(const char* newPath, const char* oldPath, int kind);
// The same, never replacing an existing target: the copy creates it
// exclusively (a failed copy removes what it wrote, but never a file that
// was there before), the rename refuses a target that exists.
int ImapFile_CopyNew(const char* targetPath, const char* sourcePath, int kind);
int ImapFile_RenameNew(const char* newPath, const char* oldPath, int kind);
// Puts a file's data on disk (0, or -1 with errno; not reported), and the
// entries of a directory (0, or -1 reported).
int ImapFile_SyncFile(int descriptor);
int ImapFile_SyncDirectory(const char* directory);

// Posts "Cannot <verb> [<preposition>] <kind> file" with the run-time error
// of errno, the parameters "Filename" and (when given) "Filename2", and
// writes it to the "Errors" log.
void ImapFile_ReportError(int operation, int kind, const char* fileName, const char* secondFileName);

// The words by which the TEST command names kinds and operations; null for
// those it can't name.
const char* ImapFile_KindWord(int kind);
const char* ImapFile_OperationWord(int operation);

// For tests only: the call that puts a file's data (or a directory's
// entries) on disk; null restores fdatasync.  The server never calls it.
typedef int (*ImapFileSyncFn)(int descriptor);
void ImapFile_SetSyncHook(ImapFileSyncFn hook);

// Error posts, each written to the "Errors" log at once.
void Imap_PostClientWriteFailure();
void Imap_PostFolderDirectoryError(const char* name);
void Imap_PostMessageObjectError(const char* name);
