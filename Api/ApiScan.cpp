// Finding what a client type reads: the mailboxes of its type in the
// mailbox list, and the message files waiting in one of them, oldest first.
#include "ApiMsg.h"
#include "Spool.h"
#include "Str.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

const char* const MAILBOX_INDEX = "_Mailboxes.idx";

} // namespace

int Qlm_ScanMailboxes(const char* typeName, int reserved, char* directory, char* address, ListCursor** cursor)
{
    std::string mailboxes = std::string(Home()) + "/Mailboxes";
    if (directory == nullptr)
        return List_Scan(mailboxes.c_str(), MAILBOX_INDEX, LIST_EXACT, nullptr, nullptr, cursor);
    char line[LIST_BUFSIZE];
    for (;;) {
        int r = List_Scan(mailboxes.c_str(), MAILBOX_INDEX, LIST_EXACT, nullptr, line, cursor);
        if (r <= 0) {
            if (r < 0)
                ErrMsg_PostMessage("Can't read from mailbox list file");
            return r;
        }
        // Name, type and address, each after the blanks that follow a ":".
        std::string fields[3];
        const char* p = line;
        for (int i = 0; i < 3; i++) {
            while (Str_IsBlank(*p))
                p++;
            const char* colon = i < 2 ? std::strchr(p, ':') : nullptr;
            size_t n = colon != nullptr ? static_cast<size_t>(colon - p) : std::strlen(p);
            fields[i].assign(p, n);
            p += n;
            if (*p != ':')
                break;
            p++;
        }
        if (strcasecmp(fields[1].c_str(), typeName != nullptr ? typeName : "") != 0)
            continue;
        char path[STORE_PATHSIZE];
        if (ApiMsg_MailboxPath(fields[0].c_str(), path) < 0) {
            List_Scan(mailboxes.c_str(), MAILBOX_INDEX, LIST_EXACT, nullptr, nullptr, cursor);
            return -1;
        }
        // The caller's buffer holds QLM_BUFSIZE characters: a longer path
        // is never handed out cut.
        if (std::strlen(path) >= QLM_BUFSIZE) {
            ErrMsg_PostMessage("Mailbox directory path too long");
            ErrMsg_PostParameter("Mailbox", fields[0].c_str());
            Log_PostError();
            ErrMsg_Clear();
            continue;
        }
        std::strcpy(directory, path);
        if (address != nullptr) {
            std::string a = fields[2];
            if (!a.empty() && a.find('@') == std::string::npos)
                a += std::string("@") + Sock_HostName();
            Str_Copy(address, QLM_BUFSIZE, a.c_str());
        }
        return 1;
    }
}

int Qlm_ScanMessages(const char* typeName, const char* description, const char* directory, char* fileName,
                     ScanCursor** cursor)
{
    // Oldest first, so that a reader takes the messages in the order they came.
    return Spool_List(directory, fileName, cursor);
}
