// Seeded mutation fuzzer of the SMTP receiver's command reader: each round
// mutates a seed conversation (commands, return paths, recipients, message
// text with dots and long lines) and runs it as one session over a loopback
// connection, from a trusted (127.0.0.1) or an untrusted peer (127.0.0.2).
// Every reply must be a line of three digits and a blank or "-", and the
// session must end once the client has closed its side.
//
//   SmtpCommand_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "FuzzWorkspace.h"

#include "Smtp.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "HELO client.example.org\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<joe@mx.example.test>\r\n"
    "DATA\r\nSubject: hi\r\n\r\nbody\r\n..dot\r\n.\r\nQUIT\r\n",
    "HELO x\r\nMAIL FROM:<>\r\nRCPT TO:<bob@remote.example.org>\r\nRCPT TO:<@mx:joe@mx>\r\n"
    "RSET\r\nQUIT\r\n",
    "MAIL FROM:<a@host>\r\nMAIL FROM:<postmaster>\r\nRCPT TO:bob\r\nDATA\r\n",
    "RCPT TO:<x@y.z>\r\nDATA\r\nVRFY joe\r\nEXPN list\r\nHELP\r\nNOOP\r\nTURN\r\nSEND\r\nSOML\r\n"
    "SAML\r\nDEBUG\r\nWIZ\r\nquit\r\n",
    "helo a\nmail from:<\"q\\\"x\"@example.org> SIZE=10\nrcpt to:<\"bob@x\"@mx.example.test>\n"
    "data\n.\n",
    "HELO a\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<joe@[127.0.0.1]>\r\nDATA\r\n.\r\n.\r\nRCPT TO:<x>\r\n",
    "MAIL FROM:<a@b.c>\rRCPT TO:<joe>\n\rDATA\r\n\r\n.\r\n",
    "HELO " + std::string(1100, 'h') + "\r\nMAIL FROM:<" + std::string(1030, 'm') + "@b.c>\r\n",
};

constexpr std::string_view interesting = "<>@:.,\"\\ \t\r\n0123456789HELOMAILFROMRCPTTODATA\x80\xff";
const fuzz::Limits limits = {8, 32768, "", 1100};

bool validReply(const std::string& line)
{
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2])) &&
           (line[3] == ' ' || line[3] == '-');
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 300);
    fuzz::Workspace workspace;
    fuzz::LoopbackServer server([](BufIo** channel, const char* peer) {
        Smtp_ReceiveSession(channel, peer);
        *channel = nullptr; // the session disconnects it
    });
    const std::string router = workspace.workspace("Router");
    std::string replies;
    while (run.next()) {
        std::string input = fuzz::mutateSeed(run, interesting, seeds, limits);
        const char* from = run.rng() % 2 == 0 ? "127.0.0.1" : "127.0.0.2";
        if (!server.exchange(input, from, &replies))
            fuzz::fail("the session did not end", input);
        std::vector<std::string> got = fuzz::lines(replies);
        if (got.empty() || got[0].compare(0, 4, "220 ") != 0)
            fuzz::fail("no greeting", input);
        for (const std::string& line : got)
            if (!validReply(line))
                fuzz::fail("a reply that is no reply line", input);
        if (run.done() % 200 == 0) { // the messages received pile up
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(router, ignored))
                std::filesystem::remove(entry.path(), ignored);
        }
    }
    return run.report("SmtpCommand_fuzz");
}
