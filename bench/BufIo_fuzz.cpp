// Seeded mutation fuzzer of the line reader: each round mutates a text of
// mixed line ends (CR, LF, CR LF, LF CR, doubled ends, lines of 1022 to
// 1500 characters) and reads it over an in-memory channel that gives a
// chosen number of bytes per read and may fail once, with line reads and
// block reads interleaved, then rewinds and reads it again by lines.
//
// Properties: the pieces and line ends read give back the text exactly; a
// piece holds at most 1023 characters; a positive result is the piece's
// length; a line end is one of the five forms.
//
//   BufIo_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"
#include "MemChannel.h"

#include "ErrMsg.h"
#include "Thread.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "a\r\nb\nc\rd\n\re",
    "a\r\rb\n\nc\r\n",
    "x\r",
    "x\n",
    "",
    std::string(1500, 'w') + "\r\nz\r\n",
    std::string(1023, 'q') + "\r\n",
    std::string(1022, 'q') + "\n\r",
    "MAIL FROM:<a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\n..x\r\n.\r\n",
};

constexpr std::string_view interesting = "\r\n\r\n\r\nab.\t \x80\xff";
const fuzz::Limits limits = {6, 40000, "", 1100};

bool isLineEnd(const char* end)
{
    for (const char* form : {"", "\r", "\n", "\r\n", "\n\r"})
        if (std::strcmp(end, form) == 0)
            return true;
    return false;
}

// Everything the reader gives until the end of the channel.
std::string readAll(BufIo** handle, std::mt19937& rng, size_t limit, bool blocks, const std::string& input)
{
    std::string out;
    for (size_t calls = 0; calls < limit; calls++) {
        if (blocks && rng() % 8 == 0) {
            char buffer[300];
            int n = BufIo_Read(handle, buffer, 1 + static_cast<int>(rng() % sizeof buffer));
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
            if (n == 0)
                return out;
            continue;
        }
        char line[BUFIO_LINESIZE + 8];
        char end[BUFIO_ENDSIZE + 8];
        int r = BufIo_ReadLine(handle, line, end);
        size_t length = std::strlen(line);
        if (length > BUFIO_LINEMAX || (r > 0 && static_cast<size_t>(r) != length) || !isLineEnd(end))
            fuzz::fail("a piece out of its form", input);
        out += line;
        out += end;
        if (r == 0 && end[0] == '\0')
            return out;
    }
    fuzz::fail("the reader did not reach the end", input);
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 20000);
    Thread_Init();
    ErrMsg_InitThread();
    while (run.next()) {
        std::string input = fuzz::withoutZeros(fuzz::mutateSeed(run, interesting, seeds, limits));
        MemChannel channel(input, fuzz::readChunk(run));
        if (run.rng() % 4 == 0 && !input.empty())
            channel.failReadAt = static_cast<long>(run.rng() % input.size());
        BufIo* handle = channel.open();
        size_t limit = 2 * input.size() + 10;
        if (readAll(&handle, run.rng, limit, true, input) != input)
            fuzz::fail("the text read is not the text", input);
        if (BufIo_Rewind(&handle) != 0 || readAll(&handle, run.rng, limit, false, input) != input)
            fuzz::fail("the text read again is not the text", input);
        BufIo_Close(&handle);
        ErrMsg_Clear();
    }
    return run.report("BufIo_fuzz");
}
