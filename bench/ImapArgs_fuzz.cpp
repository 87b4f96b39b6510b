// Seeded mutation fuzzer of the IMAP server's argument and folder-name
// parsers: each round takes a seed, mutates it a few times and runs every
// parser on the result, checking the properties that must hold for any
// input.  Run it under the address sanitizer build to find memory faults.
//
//   ImapArgs_fuzz [rounds [random-seed]] [--seconds N]
#include "Args.h"
#include "FolderName.h"
#include "Str.h"

#include "FuzzMutate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "1:*",
    "2:4,7",
    "*:3",
    "1,2,3,4294967295",
    "+FLAGS.SILENT",
    "(\\Seen \\Deleted)",
    "(MESSAGES UNSEEN UIDNEXT)",
    "17-Jul-1996 02:44:25 -0700",
    "\"~/Work/2024/\"",
    "INBOX/Sub",
    "a\\:b:c\\\\d:",
    "%/%",
    "*a*b?c",
    "\"quoted \\\" name\"",
    "..//~x",
};

constexpr std::string_view interesting = "0123456789:*,()\\\"~./%?{} \t\r\nFLAGS+-SILENTINBOX\x80\xff";
const fuzz::Limits limits = {4, 500, ""};

void parse(const std::string& a, const std::string& b)
{
    static std::vector<SequenceRange> ranges(SEQUENCE_MAXRANGES);
    for (uint32_t limit : {0u, 5u, 4294967295u})
        if (SequenceSet_Parse(limit, 1, a.c_str(), ranges.data()) == 1) {
            for (const SequenceRange& r : ranges) {
                if (r.first == 0 || (r.isRange && r.second == 0))
                    fuzz::fail("a parsed set holds 0", a);
                if (r.lastRange)
                    break;
            }
        }
    StoreItem item;
    StoreItem_Parse(a.c_str(), b.c_str(), &item);
    int bits = 0;
    StatusItems_Parse(a.c_str(), &bits);
    Imap_CheckDateTime(a.c_str());
    int error = 0;
    if (FolderName_Validate(a.c_str(), &error) == 1) {
        char* name = FolderName_Normalize(a.c_str(), 1, nullptr, 0);
        if (std::string(name).size() > FOLDERNAME_MAXLENGTH)
            fuzz::fail("a valid name is too long", a);
        Str_Free(&name);
    }
    std::string prefix, display, quoted;
    char* name = FolderName_Normalize(a.c_str(), 1, &prefix, 1);
    FolderName_MatchPattern(b.c_str(), a.c_str(), name, "", prefix.c_str(), &display, 0);
    FolderName_MatchPattern("", b.c_str(), a.c_str(), "", "", &display, 1);
    FolderName_Quote(name, &quoted, prefix.c_str());
    Str_Free(&name);

    // Escaped fields read back as they were written.
    const char* fields[2] = {a.c_str(), b.c_str()};
    std::string line;
    FolderName_JoinEscaped(fields, 2, &line);
    char* parts[4];
    int n = 0, overflow = 0;
    FolderName_SplitEscaped(line.c_str(), 4, parts, &n, &overflow);
    bool same = n == 2 && a.substr(0, FOLDERNAME_PARTMAX) == parts[0] && b.substr(0, FOLDERNAME_PARTMAX) == parts[1];
    FolderName_FreeParts(parts, n);
    if (!same && a.find('\0') == std::string::npos && b.find('\0') == std::string::npos)
        fuzz::fail("escaped fields did not read back", line);
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 100000);
    while (run.next()) {
        // The parsers take C strings.
        std::string a = fuzz::mutateSeed(run, interesting, seeds, limits).c_str();
        std::string b = fuzz::mutateSeed(run, interesting, seeds, limits).c_str();
        parse(a, b);
    }
    return run.report("ImapArgs_fuzz");
}
