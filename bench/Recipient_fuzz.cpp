// Seeded mutation fuzzer of recipient and return-path parsing: the router's
// recipient parser (source routes, quoting, address literals, with the
// domain look-ups answered by a name server of its own), the envelope
// address and domain checks, the receiver's relay examination, and the
// envelope line readers of message files.
//
// Properties: the parser decides (1) or asks for a later try (0), every
// output ends inside its buffer, a decision without a reason names a domain
// that passes the domain check (or a bare local name); the relay
// examination gives 1 or -1 and a trust flag of 0 or 1; the envelope line
// readers point into their line.
//
//   Recipient_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "FuzzWorkspace.h"

#include "Route.h"
#include "Smtp.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace fakedns;

const std::vector<std::string> seeds = {
    "<joe@mx.example.test>",
    "  << joe@mx>  \t",
    "<\"joe smith\"@mx.example.test>",
    "<\"a@b\"@mx>",
    "<j\\@oe@mx>",
    "<\"x\\\"y\"@mx>",
    "<joe>",
    "joe@",
    "Postmaster",
    "<joe@remote.test>",
    "<JOE@Remote.Test>",
    "<@mx:joe@mx>",
    "<@mx,@remote.test:joe@far.test>",
    "<@remote.test,@far.test:joe@mx>",
    "<joe@nowhere.test>",
    "<@nowhere.test:joe@mx>",
    "<>",
    "<@mx:>",
    "<@mx>",
    "<\"\"@mx>",
    "joe@[198.51.100.1]",
    "<joe@[127.0.0.1]>",
    "!#$%&'*+-/=?^_`{|}~.@example.org",
    "JOE SMITH@example.org",
    "JO\"E@example.org",
    "<bob@example.org> NOTIFY=NEVER",
    "@mx,@b.example:bob@mx",
    "<bob@mx>@example.org",
    "joe@a..b",
    "joe@-a.test",
    "<joe@fail.test>",
    "joe@[1.2.3.999]",
    "joe@" + std::string(300, 'd') + ".test",
};

constexpr std::string_view interesting = "<>@:,.\"\\[]% \t0123456789-_mxa\x80\xff";
const fuzz::Limits limits = {5, 2100, "", 1100};

// MX for every name but those of "nowhere" (no such domain) and "fail"
// (a server failure), and an address for every host.
std::vector<Datagram> respond(const Query& q)
{
    Msg m = Reply(q, 0,
                  q.name.find("nowhere") != std::string::npos ? 3
                  : q.name.find("fail") != std::string::npos  ? 2
                                                              : 0);
    if ((m.b[3] & 0x0F) == 0) {
        m.set16(6, 1);
        if (q.type == TYPE_MX)
            Mx(m, 10, "mx." + q.name);
        else
            A(m, 198, 51, 100, 1);
    }
    return {Datagram{m.b}};
}

bool ends(const char* buffer, size_t size)
{
    return std::memchr(buffer, '\0', size) != nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 2000);
    fuzz::Workspace workspace;
    workspace.answer(respond);
    WriteFile(workspace.workspace(CONFIG_FILE), "Aliases: other.example.org\r\n");
    while (run.next()) {
        std::string text = fuzz::mutateSeed(run, interesting, seeds, limits).c_str();
        ErrMsg_Clear();
        char address[ROUTE_TEXTSIZE], domain[ROUTE_TEXTSIZE], local[ROUTE_TEXTSIZE];
        char reason[ROUTE_TEXTSIZE], term[ROUTE_TEXTSIZE];
        int r = Route_ParseRecipient(text.c_str(), address, domain, local, reason, term);
        if (r < 0 || r > 1)
            fuzz::fail("a recipient result out of its range", text);
        if (r == 1 && !(ends(address, sizeof address) && ends(domain, sizeof domain) && ends(local, sizeof local) &&
                        ends(reason, sizeof reason) && ends(term, sizeof term)))
            fuzz::fail("a recipient output without its end", text);
        if (r == 1 && reason[0] == '\0' && domain[0] != '\0' && Route_DomainProblem(domain) != nullptr)
            fuzz::fail("a recipient routed to a domain that can never be", text);
        Route_IsEnvelopeAddress(text.c_str());
        Route_DomainProblem(text.c_str());

        int needsTrust = -1;
        int e = Smtp_ExamineRecipient(text.c_str(), &needsTrust);
        if ((e != 1 && e != -1) || (e == 1 && needsTrust != 0 && needsTrust != 1))
            fuzz::fail("a relay examination out of its range", text);

        std::string mail = "MAIL FROM:" + text, rcpt = "RCPT TO:" + text;
        for (int angle = 0; angle < 2; angle++) {
            const char* path = MsgFile_ReturnPath(mail.c_str(), angle);
            const char* to = MsgFile_Recipient(rcpt.c_str(), angle);
            if (path < mail.c_str() || path > mail.c_str() + mail.size() || to < rcpt.c_str() ||
                to > rcpt.c_str() + rcpt.size())
                fuzz::fail("an envelope reader outside its line", text);
        }
        int command = Rfc821_CommandFromLine(text.c_str());
        if (command < RFC821_OTHER || command > RFC821_DEBUG)
            fuzz::fail("a command word out of its range", text);
    }
    ErrMsg_Clear();
    return run.report("Recipient_fuzz");
}
