// Seeded mutation fuzzer of the IMAP server's command reader: each round
// mutates a client's lines (tags, quoted strings, parenthesised lists,
// literals of every size, too many tokens, long lines, line ends of every
// form) and reads commands from them over an in-memory channel until the
// channel ends.
//
// Properties: the reader ends; a command code is one of the table's or the
// refusal; the argument and token counts stay inside the token table and
// every argument is there; the tag line ends inside its buffer.
//
//   ImapCommand_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "MemChannel.h"

#include "CommandReader.h"
#include "Session.h"
#include "qlmutil.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "a1 LOGIN joe secret\r\n",
    "a2 LOGIN {3}\r\njoe {6}\r\nsecret\r\n",
    "a3 SELECT \"INBOX\"\r\na4 FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (FROM TO)])\r\n",
    "a5 UID SEARCH CHARSET UTF-8 OR FROM \"a b\" (SUBJECT x UNSEEN) 2:4,7\r\n",
    "a6 APPEND INBOX (\\Seen) \"17-Jul-1996 02:44:25 -0700\" {12}\r\nSubject: x\r\n\r\n",
    "a7 STORE 1 +FLAGS.SILENT (\\Deleted)\na8 NOOP\ra9 CAPABILITY\n\r",
    "* LIST \"\" %\r\n\r\nx\r\n" + std::string(70, 't') + " NOOP\r\n",
    "b1 STATUS {5000}\r\n",
    "b2 LOGIN {99999999999999999999}\r\n",
    "b3 LOGIN {3+}\r\nabc x\r\n",
    "c1 LIST " + std::string(1100, 'l') + "\r\n",
    "c2 X" + std::string(120, ' ') + "\r\n",
    "d1 FETCH 1 (" + std::string(200, '(') + ")\r\nd2 LOGOUT\r\n",
};

constexpr std::string_view interesting = "{}()[]\"\\ \t\r\n0123456789+*%aLOGINAPPEND\x80\xff";
const fuzz::Limits limits = {6, 20000, "", 1100};

std::string manyTokens()
{
    std::string line = "e1 SEARCH";
    for (int i = 0; i < IMAP_MAXTOKENS + 5; i++)
        line += " {1}\r\nx";
    return line + "\r\n";
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 20000);
    Thread_Init();
    ErrMsg_InitThread();
    std::vector<std::string> pool = seeds;
    pool.push_back(manyTokens());
    while (run.next()) {
        std::string input = fuzz::mutateSeed(run, interesting, pool, limits);
        MemChannel channel(input, fuzz::readChunk(run));
        ImapSession session;
        session.client = channel.open();
        size_t calls = 0, limit = 2 * input.size() + 10;
        int code = 0;
        do {
            int args = -1, tokenCount = -1;
            code = ImapSession_ReadCommand(nullptr, &session, &args, session.tokens, &tokenCount);
            if ((code < CMD_LOST || code > CMD_XFETCH) && code != 100)
                fuzz::fail("a command code outside the table", input);
            if (args < 0 || args > IMAP_MAXTOKENS || session.tokenCount > IMAP_MAXTOKENS ||
                std::memchr(session.line, '\0', sizeof session.line) == nullptr)
                fuzz::fail("counts or the tag out of their bounds", input);
            for (int i = 0; i < args; i++)
                if (session.tokens[i] == nullptr)
                    fuzz::fail("an argument that is not there", input);
        } while (code != CMD_LOST && ++calls < limit);
        if (calls >= limit)
            fuzz::fail("the reader did not reach the end", input);
        for (char*& token : session.tokens) // what the last command held, as the session ends
            Str_Free(&token);
        BufIo_Close(&session.client);
        ErrMsg_Clear();
    }
    return run.report("ImapCommand_fuzz");
}
