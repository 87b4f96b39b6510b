// A small gateway over the client API, for the end-to-end tests.
//
//   api_gateway register PROGRAM   registers the type "Gate" as a service
//   api_gateway deregister
//   api_gateway                    starts the type: in a console it settles
//                                  the messages of its mailboxes once and
//                                  writes one message; as a service it only
//                                  runs until it is stopped
//
// Settling: the first recipient of a message is accepted, the second
// rejected, the third redirected to $GATE_REDIRECT, the fourth and later
// ones left for a later try.  Every header field and content piece read
// goes to the file $GATE_OUT as "F<TAB>name<TAB>value" and
// "L<TAB>ends<TAB>text" lines.  The written message goes from $GATE_FROM to
// $GATE_TO.
#include "Scm.h"
#include "qlmapi.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const TYPE = "Gate";
const char* const DESCRIPTION = "test gateway";

const char* setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Every message file of every mailbox of the type, as directory and name.
std::vector<std::pair<std::string, std::string>> messages()
{
    std::vector<std::pair<std::string, std::string>> found;
    ListCursor* boxes = nullptr;
    char directory[QLM_BUFSIZE], address[QLM_BUFSIZE];
    while (Qlm_ScanMailboxes(TYPE, 0, directory, address, &boxes) == 1) {
        ScanCursor* files = nullptr;
        char name[QLM_BUFSIZE];
        while (Qlm_ScanMessages(TYPE, DESCRIPTION, directory, name, &files) == 1)
            found.emplace_back(directory, name);
    }
    return found;
}

int settle(const std::string& directory, const std::string& name, FILE* out)
{
    ApiMessage* m = nullptr;
    char sender[QLM_BUFSIZE], id[QLM_IDSIZE], recipient[QLM_BUFSIZE];
    int r = Qlm_GetMessage(TYPE, DESCRIPTION, directory.c_str(), "", name.c_str(), &m, sender, id);
    if (r <= 0)
        return r;
    int index = 0;
    while ((r = Qlm_GetRecipient(&m, recipient)) == 1) {
        switch (index++) {
        case 0:
            r = Qlm_AcceptRecipient(&m, nullptr);
            break;
        case 1:
            r = Qlm_RejectRecipient(&m, "gateway term", "gateway reason");
            break;
        case 2:
            r = Qlm_RedirectRecipient(&m, nullptr, setting("GATE_REDIRECT"));
            break;
        default:
            r = Qlm_RetryRecipient(&m);
            break;
        }
        if (r < 0)
            return -1;
    }
    if (r < 0)
        return -1;
    char field[QLM_BUFSIZE], value[QLM_BUFSIZE], line[QLM_BUFSIZE];
    while ((r = Qlm_GetHeaderField(&m, QLM_BUFSIZE, field, value)) == 1)
        std::fprintf(out, "F\t%s\t%s\n", field, value);
    int ends = 0;
    while (r == 0 && Qlm_GetContentPiece(&m, line, &ends) == 1)
        std::fprintf(out, "L\t%d\t%s\n", ends, line);
    if (r < 0 || m == nullptr)
        return -1;
    return Qlm_EndMessage(&m, nullptr, nullptr) < 0 ? -1 : 1;
}

int writeMessage()
{
    ApiMessage* m = nullptr;
    char id[QLM_IDSIZE];
    std::string subject;
    for (int i = 0; subject.size() < 200; i++)
        subject += "subject" + std::to_string(i % 10) + " ";
    subject.resize(200);
    if (Qlm_PutMessage(TYPE, DESCRIPTION, "", "", setting("GATE_FROM"), &m, id) < 0 ||
        Qlm_PutRecipient(&m, setting("GATE_TO"), nullptr) < 0 ||
        Qlm_PutHeaderField(&m, "Subject", subject.c_str()) < 0 ||
        Qlm_PutHeaderField(&m, "To", setting("GATE_TO")) < 0 || Qlm_PutContentLine(&m, "first line") < 0 ||
        Qlm_PutContentLine(&m, ".begins with a dot") < 0 || Qlm_PutContentLine(&m, std::string(100, 'w').c_str()) < 0 ||
        Qlm_EndMessage(&m, nullptr, nullptr) < 0)
        return -1;
    std::printf("written %s\n", id);
    return 0;
}

int console()
{
    FILE* out = std::fopen(setting("GATE_OUT"), "w");
    if (out == nullptr)
        return 1;
    // Waits for the mail; then settles what is there once.
    std::vector<std::pair<std::string, std::string>> found;
    for (int i = 0; i < 600 && found.empty(); i++) {
        found = messages();
        if (found.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int failed = found.empty();
    for (const auto& [directory, name] : found)
        failed |= settle(directory, name, out) < 0;
    std::fclose(out);
    failed |= writeMessage() < 0;
    std::printf(failed ? "gateway failed\n" : "gateway done\n");
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (Qlm_Init(2) != 1)
        return 1;
    if (argc == 3 && std::strcmp(argv[1], "register") == 0)
        return Qlm_RegisterClientType(TYPE, DESCRIPTION, argv[2]) == 0 ? 0 : 1;
    if (argc == 2 && std::strcmp(argv[1], "deregister") == 0)
        return Qlm_DeregisterClientType(TYPE, DESCRIPTION) == 0 ? 0 : 1;
    if (argc != 1)
        return 2;
    if (Qlm_StartClientType(TYPE, DESCRIPTION) != 0)
        return 1;
    std::string service;
    if (Scm_RunningAsService(&service) != 1)
        return console();
    std::fprintf(stderr, "Gate started\n");
    std::fflush(stderr);
    // Runs until its service has been stopped (or is gone).
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ScmStatus status;
        if (Scm_QueryStatus(service.c_str(), &status) != 1 || status.state == SCM_STOPPED)
            return 0;
    }
}
