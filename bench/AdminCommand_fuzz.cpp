// Seeded mutation fuzzer of the administration server's command parser.
// Each round mutates a command line and runs the keyword parsers, the file
// identifier parser and the name check on it directly, then every fourth
// round runs a mutated conversation (logged out, or logged in with every
// privilege) as one session over a loopback connection.
//
// Properties: the operand offsets lie inside the line; a file identifier is
// accepted only for a ".821" file inside the workspace without "." or ".."
// levels; a session greets and ends once the client has closed its side.
// READ LOG, WRITE LOG and TEST lines are made NOOP before they are sent:
// they stream or look far, and have tests of their own.
//
//   AdminCommand_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "FuzzWorkspace.h"

#include "Admin.h"
#include "AdminCmd.h"
#include "Lockout.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "VERSION 2.0",
    "LOGOUT",
    "CREATE MAILBOX Carol",
    "CREATE MAILBOX Kid@Carol",
    "DELETE MAILBOX sub@Carol",
    "DELETE MESSAGE Mailboxes/Carol/DELETE01.821",
    "DELETE MESSAGE router/ABCDEFGH.821: Wed, 16 Dec 2026 09:00:00 +0000",
    "RESET MESSAGE Mailboxes\\Users\\Boss\\X.821",
    "REMOVE MAILBOX Dora",
    "LOOKUP lu@example.test ",
    "LOGIN CLEAR boss secret",
    "LOGIN MD5 boss 0123456789abcdef0123456789abcdef",
    "LOGIN CLEAR two words S3cret",
    "PROXY ADDRESS 192.0.2.50",
    "PROXY HOSTNAME client.example",
    "RESET DOMAIN retry.test",
    "RESET MAILBOX Carol",
    "QUIT",
    "SHOW SERVER",
    "SHOW MAILBOX Carol",
    "SHOW ENVIRONMENT",
    "SHOW HOSTNAME",
    "SHOW ADDRESS",
    "SHOW DOMAIN example.test",
    "SHOW MESSAGE Router/X.821 Text",
    "SHOW LOG Errors",
    "HELP me",
    "ADD MAILBOX Dora",
    "ADD DOMAIN Never.Seen.Test",
    "ADD LOG Brandnew",
    "SET SERVER",
    "SET MAILBOX Carol",
    "Privileges: Monitor",
    "Password: Clear: x",
    ".",
    "Domains/test/example/X.821 ",
    "Mailboxes/../Boss/X.821",
    "Mailboxes//Boss/X.821",
    "a@@b",
    "..@a",
};

constexpr std::string_view interesting = " \t:@./\\.821\r\nCLEARMD5SHOWSETLOG\x80\xff";
const fuzz::Limits lineLimits = {4, 1200, " ", 1100};
const fuzz::Limits sessionLimits = {8, 16384, "\r\n", 1100};

const int objects[] = {ADMIN_NOOBJECT, ADMIN_ENVIRONMENT, ADMIN_HOSTNAME, ADMIN_MESSAGE, ADMIN_ADDRESS, ADMIN_DOMAIN,
                       ADMIN_MAILBOX,  ADMIN_SERVER,      ADMIN_CLEAR,    ADMIN_MD5,     ADMIN_LOG};

void parseLine(const std::string& line, const std::string& workspace)
{
    int command = -1, object = -1;
    int offset = Admin_ParseCommand(line.c_str(), &command, &object);
    if (offset < 0 || static_cast<size_t>(offset) > line.size() || command < ADMIN_EMPTY || command > ADMIN_SET ||
        object < ADMIN_NOOBJECT || object > ADMIN_LOG)
        fuzz::fail("a command outside the line or the keywords", line);
    int only = -1;
    int objectOffset = Admin_ParseObject(line.c_str(), &only);
    if (objectOffset < 0 || static_cast<size_t>(objectOffset) > line.size())
        fuzz::fail("an object operand outside the line", line);

    char directory[STORE_PATHSIZE], file[STORE_NAMESIZE];
    for (const char* text : {line.c_str(), line.c_str() + offset})
        if (Admin_ParseFileIdentifier(text, directory, file) == 1) {
            std::string d = directory, f = file;
            if (d.compare(0, workspace.size() + 1, workspace + "/") != 0 || d.find("/./") != std::string::npos ||
                d.find("/../") != std::string::npos || d.size() < 3 || d.compare(d.size() - 3, 3, "/..") == 0 ||
                d.compare(d.size() - 2, 2, "/.") == 0 || f.size() <= 4 || f.compare(f.size() - 4, 4, ".821") != 0 ||
                f[0] == '.' || f.find('/') != std::string::npos)
                fuzz::fail("a file identifier outside the queues", text);
        }
    for (int kind : objects) {
        int valid = Admin_IsValidName(kind, line.c_str() + offset);
        if (valid != 0 && valid != 1)
            fuzz::fail("a name check out of its range", line);
    }
}

// The conversation with lines that stream or reach out made NOOP; the
// server reads a long line in pieces, each taken as a command.
std::string tame(const std::string& text)
{
    std::string out;
    for (const std::string& line : fuzz::lines(text)) {
        bool far = false;
        for (size_t at = 0; at == 0 || at < line.size(); at += BUFIO_LINEMAX) {
            int command = 0, object = 0;
            Admin_ParseCommand(line.substr(at, BUFIO_LINEMAX).c_str(), &command, &object);
            far = far || command == ADMIN_READ || command == ADMIN_WRITE || command == ADMIN_TEST;
        }
        out += (far ? std::string("NOOP") : line) + "\r\n";
    }
    return out;
}

// Lock-outs last 900 s: each session comes 1000 s after the last.
std::atomic<time_t> lockoutNow{1'800'000'000};
time_t lockoutClock()
{
    return lockoutNow.load();
}

int lookup(const char* address, char* mailboxName, char* mailboxDirectory, char* redirection)
{
    if (strcasecmp(address, "boss") != 0 && strcasecmp(address, "boss@mx.example.test") != 0)
        return 0;
    if (Mailbox_NameDirectory("Boss", 0, mailboxDirectory) < 0)
        return -1;
    Str_Copy(mailboxName, DELIVERY_BUFSIZE, "Boss");
    redirection[0] = '\0';
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 2000);
    fuzz::Workspace workspace;
    const std::string home = workspace.root().workspace();
    mkdir(workspace.workspace("Mailboxes").c_str(), 0700);
    mkdir(workspace.workspace("Mailboxes/Boss").c_str(), 0700);
    const std::string configuration = "Password: Clear: secret\r\nPrivileges: Administration\r\n";
    WriteFile(workspace.workspace("Mailboxes/Boss/_Configuration.dat"), configuration);
    Admin_SetLookup(lookup);
    Lockout_SetClock(lockoutClock);
    fuzz::LoopbackServer server([](BufIo** channel, const char* peer) {
        Admin_ServeConnection(channel, peer);
        *channel = nullptr; // the session disconnects it
    });
    std::string replies;
    while (run.next()) {
        std::string line = fuzz::mutateSeed(run, interesting, seeds, lineLimits).c_str();
        parseLine(line, home);
        if (run.done() % 4 != 0)
            continue;
        std::string script = fuzz::mutateSeed(run, interesting, seeds, sessionLimits);
        if (run.rng() % 2 == 0)
            script = "LOGIN CLEAR boss secret\r\n" + script;
        script = tame(script);
        lockoutNow += 1000;
        const char* from = run.rng() % 4 == 0 ? "127.0.0.2" : "127.0.0.1";
        if (!server.exchange(script, from, &replies))
            fuzz::fail("the session did not end", script);
        if (replies.compare(0, 4, "+OK ") != 0)
            fuzz::fail("no greeting", script);
        // The mailbox and its password stay as the next login needs them.
        mkdir(workspace.workspace("Mailboxes").c_str(), 0700);
        mkdir(workspace.workspace("Mailboxes/Boss").c_str(), 0700);
        WriteFile(workspace.workspace("Mailboxes/Boss/_Configuration.dat"), configuration);
    }
    Admin_SetLookup(nullptr);
    Lockout_SetClock(nullptr);
    return run.report("AdminCommand_fuzz");
}
