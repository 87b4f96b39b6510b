// Seeded mutation fuzzer of the message-file reader: each round mutates a
// message file (envelope lines of every case and length, DATA, transparent
// dots, long lines, Received fields, a missing or early end) and reads it
// over an in-memory channel as every reader does: the MAIL line, the RCPT
// lines, DATA, then every piece of the text, searching the Received-ID and
// testing for Received fields on the way.
//
// Properties: the reader ends; the raw pieces of the text are the rest of
// the file when it has no "." line, and are followed by the "." line when
// it has; a client's piece loses only a line start's "."; envelope lines
// and the Received-ID end inside their buffers.
//
//   MsgFile_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "MemChannel.h"

#include "qlmutil.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string longPath = "<" + std::string(1500, 'a') + "@example.org>";
const std::string x1023(1023, 'x');

const std::vector<std::string> seeds = {
    "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n",
    "MAIL FROM:<>\r\nRCPT TO:<c@d>\r\nDATA\r\n..\r\n..x\r\nx.\r\n.\r\nafter\r\n",
    "mail from:<a@b>\nrcpt to:<c@d>\rdata\n\rline\n.\n",
    "MAIL FROM:<a@b>\r\nDATA\r\nx\r\n.\r\n",
    "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\ny",
    "MAIL FROM:<a@b>\r\nDATA\r\nx\r\n.",
    "MAIL FROM:<a@b>\r\nDATA\r\n" + x1023 + ".\r\n" + x1023 + "\r\n.\r\n",
    "MAIL FROM:" + longPath + "\r\nRCPT TO:" + longPath + "\r\nDATA\r\n.\r\n",
    "RCPT TO:<c@d>\r\nMAIL FROM:<a@b>\r\n",
    "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nSubject: x\r\n.\r\n",
    "MAIL FROM:<a@b>\r\nDATA\r\nReceived: from a by b\r\n\tid X1; Wed, 16 Dec 2026\r\n"
    "Received: a\r\n\tReceived: b\r\nRECEIVED: from a ID\tAbC_1\t;\r\n\r\nReceived: id no\r\n.\r\n",
};

constexpr std::string_view interesting = "\r\n\r\n.:<>@ \tMAILFROMRCPTDATAReceived: id\x80\xff";
const fuzz::Limits limits = {6, 40000, "", 1100};

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 20000);
    Thread_Init();
    ErrMsg_InitThread();
    while (run.next()) {
        std::string input = fuzz::withoutZeros(fuzz::mutateSeed(run, interesting, seeds, limits));
        MemChannel channel(input, fuzz::readChunk(run));
        BufIo* handle = channel.open();
        MsgFileReader reader;
        MsgFile_StartReader(&reader, &handle, "FUZZFILE.821");
        size_t limit = 2 * input.size() + 10;
        if (MsgFile_ReadMail(&reader) == 1) {
            MsgFile_ReturnPath(reader.line, 1);
            size_t calls = 0;
            while (MsgFile_ReadRecipient(&reader) == 1 && ++calls < limit)
                if (std::strlen(reader.line) != static_cast<size_t>(reader.lineLength))
                    fuzz::fail("an envelope line of another length", input);
            if (calls >= limit)
                fuzz::fail("the envelope did not end", input);
            if (MsgFile_CheckData(&reader) == 1) {
                MsgFileIdSearch search;
                MsgFile_StartIdSearch(&search);
                search.wholeText = static_cast<int>(run.rng() % 2);
                std::string raw;
                int r = 0;
                while ((r = MsgFile_ReadText(&reader)) == 1 && ++calls < limit) {
                    raw.append(reader.piece, static_cast<size_t>(reader.length));
                    raw += reader.lineEnd;
                    int length = -1;
                    const char* text = MsgFile_ClientText(&reader, &length);
                    bool dropped = reader.lineStart && reader.length > 0 && reader.piece[0] == '.';
                    if (length != reader.length - (dropped ? 1 : 0) || text != reader.piece + (dropped ? 1 : 0))
                        fuzz::fail("a client piece other than the piece", input);
                    MsgFile_SearchId(&search, reader.piece, reader.length, reader.lineStart);
                    if (reader.lineStart)
                        MsgFile_IsReceivedLine(reader.piece, reader.length);
                    MsgFile_IsEndLine(reader.piece, reader.length);
                }
                if (calls >= limit)
                    fuzz::fail("the text did not end", input);
                if (std::memchr(search.id, '\0', sizeof search.id) == nullptr)
                    fuzz::fail("a Received-ID without its end", input);
                if (r == 0 && !reader.complete &&
                    (input.size() < raw.size() || input.compare(input.size() - raw.size(), raw.size(), raw) != 0))
                    fuzz::fail("an incomplete text that is not the rest of the file", input);
                if (r == 0 && reader.complete && input.find(raw + ".") == std::string::npos)
                    fuzz::fail("a complete text not followed by its end line", input);
            }
        }
        MsgFile_EndReader(&reader);
        BufIo_Close(&handle);
        ErrMsg_Clear();
    }
    return run.report("MsgFile_fuzz");
}
