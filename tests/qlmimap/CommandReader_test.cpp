// The command reader: what reaches the session trace of a LOGIN never
// holds its password, however the client sends it, and a literal count
// that does not fit 32 bits ends the session without asking for the
// literal.
#include "CommandReader.h"

#include "../Utilities/MemChannel.h"
#include "ImapFile.h"
#include "ImapTestEnv.h"
#include "Str.h"

#include <gtest/gtest.h>

#include <string>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

struct Reader {
    MemChannel channel;
    ImapSession session;
    explicit Reader(std::string input) : channel(std::move(input)) { session.client = channel.open(); }
    ~Reader()
    {
        for (char*& token : session.tokens)
            Str_Free(&token);
        ImapFile_Close(&session.trace);
        BufIo_Close(&session.client);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    int read(int* argc)
    {
        int count = 0;
        return ImapSession_ReadCommand(nullptr, &session, argc, session.tokens, &count);
    }
};

TEST(CommandReader, TheTraceOfALoginHoldsNoPassword)
{
    const struct {
        const char* input;
        const char* traced; // what the trace shows of the line
    } cases[] = {
        {"a1 LOGIN joe secret\r\n", "a1 LOGIN joe ****"},
        {"a2 LOGIN \"joe\" \"secret\"\r\n", "a2 LOGIN \"joe\" ****"},
        {"a3 LOGIN {3}\r\njoe {6}\r\nsecret\r\n", "a3 LOGIN {3}"},
    };
    for (const auto& c : cases) {
        std::string directory = FreshDirectory("reader");
        std::string trace;
        {
            Reader r(c.input);
            ImapFile_Create(&r.session.trace, directory.c_str(), "_trace", "log", 0, IMAPFILE_TRACE_LOG);
            ASSERT_NE(r.session.trace, nullptr);
            int argc = 0;
            EXPECT_EQ(r.read(&argc), CMD_LOGIN) << c.input;
            ASSERT_EQ(argc, 2) << c.input;
        }
        trace = ReadFile(directory + "_trace.log");
        EXPECT_NE(trace.find(c.traced), std::string::npos) << c.input << "\n" << trace;
        EXPECT_EQ(trace.find("secret"), std::string::npos) << c.input << "\n" << trace;
    }
}

TEST(CommandReader, ALiteralCountAbove32BitsEndsTheSession)
{
    for (const char* count : {"{4294967296}", "{9999999999}", "{99999999999}"}) {
        Reader r(std::string("b1 LOGIN ") + count + "\r\n" + std::string(64, 'x') + "\r\n");
        int argc = 0;
        EXPECT_EQ(r.read(&argc), CMD_LOST) << count;
        EXPECT_EQ(r.channel.output, "") << count; // no "+" asked for the literal
    }
}

} // namespace
