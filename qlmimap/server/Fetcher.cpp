// The new-mail fetcher: for each account with a session and an IMAP
// client type, a thread that takes the mailbox's waiting message files out
// of the mail store through the client API and appends each to INBOX,
// oldest first.  A watch on the mailbox directory asks for a pass as soon
// as the mail server puts a message file there.
//
// Each message is moved once: INBOX records, with the message, the store
// file it came from (its name and Received-ID), and forgets it once the
// store file is ended.  A store file that INBOX already holds (the process
// stopped between the two) is ended without a second delivery.
#include "Fetcher.h"

#include "Account.h"
#include "Config.h"
#include "ErrMsg.h"
#include "ImapFile.h"
#include "ImapLog.h"
#include "ImapServer.h"
#include "Log.h"
#include "Thread.h"
#include "Wake.h"
#include "qlmapi.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

void Fetcher_Thread(void* argument);

namespace {

const char* const typeName = "IMAP";
const char* const typeDescription = "Internet Message Access Protocol";

void fileError(const char* service, const char* text, const std::string& path)
{
    RtlErrFile(service, text, path.c_str());
    Log_PostError();
}

// Writes all of data: 0, or -1.
int writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// A buffered writer of the fetch file.
struct FetchFile {
    int fd = -1;
    std::string buffer;
    int failed = 0;
    long long size = 0;

    void put(const char* data, size_t n)
    {
        size += static_cast<long long>(n);
        buffer.append(data, n);
        if (buffer.size() >= 65536)
            flush();
    }
    void flush()
    {
        if (!failed && !buffer.empty() && writeAll(fd, buffer.data(), buffer.size()) < 0)
            failed = 1;
        buffer.clear();
    }
};

// Reads and stores one message: 1 appended and ended, 0 the pass ends.
int fetchOne(ImapAccount* account, const char* directory, const char* fileName, const std::string& fetchPath,
             long long* size)
{
    ApiMessage* message = nullptr;
    char sender[QLM_BUFSIZE];
    char receivedId[QLM_BUFSIZE];
    int r = Qlm_GetMessage(typeName, typeDescription, directory, nullptr, fileName, &message, sender, receivedId);
    if (r < 0) {
        Log_PostError();
        return 0;
    }
    if (r == 0)
        return 2; // gone or held elsewhere: the next file
    std::string source = std::string(fileName) + "/" + receivedId;
    if (ImapAccount_FetchedUid(account, source.c_str()) != 0) {
        // Delivered before a stop that came before the end in the store.
        if (Qlm_EndMessage(&message, nullptr, nullptr) < 0) {
            Log_PostError();
            return 0;
        }
        ImapAccount_ForgetFetched(account, source.c_str());
        return 2;
    }
    char recipient[QLM_BUFSIZE];
    while ((r = Qlm_GetRecipient(&message, recipient)) > 0) {
    }
    if (r < 0) {
        Log_PostError();
        Qlm_AbortMessage(&message);
        return 0;
    }
    FetchFile out;
    out.fd = open(fetchPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out.fd < 0) {
        fileError("open", "Cannot create fetched message file", fetchPath);
        Qlm_AbortMessage(&message);
        return 0;
    }
    out.put("Return-Path: ", 13);
    out.put(sender, std::strlen(sender));
    out.put("\r\n", 2);
    char piece[QLM_BUFSIZE];
    int lineEnds = 1;
    int readFailed = 0;
    for (;;) {
        r = Qlm_GetContentPiece(&message, piece, &lineEnds);
        if (r <= 0) {
            readFailed = r < 0;
            break;
        }
        out.put(piece, std::strlen(piece));
        if (lineEnds)
            out.put("\r\n", 2);
    }
    out.flush();
    if (out.failed) {
        fileError("write", "Cannot write to fetched message file", fetchPath);
        Qlm_AbortMessage(&message);
        close(out.fd);
        return 0;
    }
    // On disk before the message leaves the mail store.
    if (ImapFile_SyncFile(out.fd) < 0 || close(out.fd) < 0) {
        fileError("close", "Cannot close fetched message file", fetchPath);
        Qlm_AbortMessage(&message);
        return 0;
    }
    if (readFailed) {
        Log_PostError();
        Qlm_AbortMessage(&message);
        return 0;
    }
    int code = 0;
    uint32_t uid = 0;
    if (ImapAccount_AppendFetched(account, fetchPath.c_str(), out.size, source.c_str(), &code, 1, &uid) < 0) {
        unlink(fetchPath.c_str());
        ErrMsg_PostMessage("Failed to write new message to INBOX");
        ErrMsg_PostParameter("Mailbox", ImapAccount_Name(account));
        Log_PostError();
        Qlm_AbortMessage(&message);
        return 0;
    }
    *size = out.size;
    if (Qlm_EndMessage(&message, nullptr, nullptr) < 0) {
        Log_PostError();
        return 0;
    }
    ImapAccount_ForgetFetched(account, source.c_str());
    return 1;
}

// Store files that INBOX remembers but the mail store no longer holds were
// ended after all (the record of it was lost in a stop): forgotten.
void forgetEnded(ImapAccount* account, const char* directory)
{
    for (const std::string& source : ImapAccount_FetchedSources(account)) {
        std::string path = std::string(directory) + "/" + source.substr(0, source.find('/'));
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
            ImapAccount_ForgetFetched(account, source.c_str());
    }
}

} // namespace

int Fetcher_FetchNewMail(ImapAccount* account)
{
    const char* directory = account->mailboxDirectory;
    std::string fetchPath = Path_FoldersDir(directory, 1) + "_fetch.msg";
    forgetEnded(account, directory);
    ScanCursor* cursor = nullptr;
    int count = 0;
    long long total = 0;
    for (;;) {
        char fileName[QLM_BUFSIZE];
        int r = Qlm_ScanMessages(typeName, typeDescription, directory, fileName, &cursor);
        if (r <= 0) {
            if (r < 0)
                Log_PostError();
            break;
        }
        long long size = 0;
        r = fetchOne(account, directory, fileName, fetchPath, &size);
        if (r == 0)
            break;
        if (r == 1) {
            count++;
            total += size;
        }
    }
    if (cursor != nullptr)
        Qlm_ScanMessages(typeName, typeDescription, directory, nullptr, &cursor);
    if (count > 0)
        ImapLog_NewMail(ImapAccount_Name(account), count, total);
    ErrMsg_Clear();
    return count;
}

// The mailbox's watch: a message file put there asks for a pass at once.
void askForPass(void* argument)
{
    ImapAccount_AwaitFetch(static_cast<ImapAccount*>(argument), 0);
}

void Fetcher_Thread(void* argument)
{
    ImapAccount* account = static_cast<ImapAccount*>(argument);
    ErrMsg_PostContext("Mailbox", ImapAccount_Name(account));
    // Without a watch, the passes come every "WorkPollInterval" seconds.
    WakeWatch* watch = nullptr;
    Wake_Watch(account->mailboxDirectory, askForPass, account, &watch);
    ErrMsg_Clear();
    while (ImapAccount_FetcherContinue(account)) {
        Fetcher_FetchNewMail(account);
        int interval = 180;
        if (Config_ReadNatural("WorkPollInterval", 180, &interval) < 0) {
            Log_PostError();
            interval = 180;
        }
        ImapAccount_FetcherRest(account, interval > 0 ? interval : 1);
    }
    Wake_Unwatch(&watch);
}

void Fetcher_Start(ImapAccount* account)
{
    if (!ImapAccount_ClaimFetcher(account))
        return;
    if (Thread_Detach(Fetcher_Thread, account) < 0) {
        ErrMsg_PostMessage("Can't create fetcher thread");
        Log_PostError();
        ImapAccount_FetcherDone(account);
    }
}
