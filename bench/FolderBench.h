// The set-up shared by the timing programs of the IMAP folder store: a
// clock, a temporary account under $TMPDIR (default /tmp) with its folder
// list, folders filled with message files as if mail had arrived before the
// index was made, and views opened as a session opens them.  A failure of
// the set-up ends the program: these are timing programs, not servers.
#pragma once

#include "Fetch.h"
#include "FolderList.h"
#include "FolderMessage.h"
#include "Mbx.h"
#include "Store.h"
#include "qlmutil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <unistd.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// Milliseconds since start.
inline double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An account in a new temporary directory, with INBOX and the folders named;
// the directory is removed with the account.
class Account {
public:
    Account(const char* prefix, std::initializer_list<const char*> folders)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        mailbox = made;
        Fetch_InstallCacheMaker(); // as the server does at its start-up
        FolderList_Init(&list);
        FolderList_Load(mailbox.c_str(), &list);
        FolderList_EnsureInbox(&list, mailbox.c_str());
        for (const char* name : folders) {
            int error = 0;
            if (FolderList_Create(&list, mailbox.c_str(), name, &error) < 0) {
                std::fprintf(stderr, "cannot create %s: %d\n", name, error);
                std::exit(1);
            }
        }
    }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
    ~Account()
    {
        FolderList_CloseIdle(&list);
        FolderList_Free(&list);
        Store_DeleteDirectory(mailbox.c_str());
    }

    // The directory of a folder, ending with "/".
    std::string directory(const char* folder) const { return mailbox + "/@folders/" + folder + "/"; }

    // Writes the message files first .. first+count-1 of a folder, the text
    // of each made by message(n).
    template <class Message> void writeFiles(const char* folder, int first, int count, Message message) const
    {
        std::string dir = directory(folder);
        for (int n = first; n < first + count; n++) {
            char name[MESSAGE_NAMESIZE];
            FolderMessage_FileName(static_cast<uint32_t>(n), name);
            std::string text = message(n);
            int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                ::close(fd);
            if (!written) {
                std::perror("message file");
                std::exit(1);
            }
        }
    }

    // Opens a folder read-write for a session (any distinct address).
    FolderView* open(const char* folder, void* session)
    {
        FolderView* view = nullptr;
        int error = 0;
        uint32_t validity = 0;
        if (FolderList_OpenFolder(session, MBX_READWRITE, &list, folder, &view, nullptr, mailbox.c_str(), &error,
                                  &validity) != 0) {
            std::fprintf(stderr, "cannot open %s: %d\n", folder, error);
            std::exit(1);
        }
        return view;
    }

    std::string mailbox;
    FolderList list;
};

inline void closeView(FolderView** view)
{
    int count = 0, error = 0;
    Mbx_CloseView(*view, 0, &count, &error);
    Mbx_FreeView(view);
}

} // namespace bench
