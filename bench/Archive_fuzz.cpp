// Seeded mutation fuzzing of the installer's archive reader and member
// decoders: valid archives of all three methods are made once, then each
// round flips, drops or repeats bytes of one volume and installs it into a
// temporary root.  Every failure must be one of the installer's exceptions;
// a crash or a sanitizer report is a fault.
//
//   archive_fuzz [rounds] [seed]        (defaults: 300 rounds, seed 1)
#include "ArchiveWriter.h"
#include "Exceptions.h"
#include "Huffman.h"
#include "InstallApp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>

namespace {

// A file that can't be opened gives an empty string, not an error.
std::string readAll(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller reads or installs it.
void writeAll(const std::string& p, const std::string& d)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << d;
}

// Answers each request for a disk with false at once, so no round waits for input.
class NoPrompt : public IDiskPrompt {
public:
    bool Ask(const std::string&, const std::string&, int) override { return false; }
};

} // namespace

int main(int argc, char** argv)
{
    long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
    unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    // The seed text, the edits and the decoder's arguments all draw from this one generator, so
    // one more draw anywhere changes every later round of a given seed.
    std::mt19937 rng(seed);
    char pattern[] = "/tmp/qlmfuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    std::string root = pattern;
    setenv("QLM_ROOT", root.c_str(), 1);
    std::string files = root + "/files", dist = root + "/dist";
    mkdir(files.c_str(), 0700);
    mkdir(dist.c_str(), 0700);

    // The seeds.
    std::string text;
    while (text.size() < 20000)
        text += "member data " + std::to_string(rng() % 1000) + (rng() % 5 ? " " : "\n");
    writeAll(files + "/a", text);
    writeAll(files + "/b", text.substr(0, 7000));
    writeAll(files + "/c", std::string(3000, 'c'));
    std::vector<std::string> volumes;
    std::string line;
    {
        // The inner block destroys the writer before its volumes are read back; the paths and the
        // profile line are copied out first.
        CArchiveWriter w(dist, "seed.a1", 2500, 1, false);
        uint32_t methods[] = {methodHuffman, methodZLib, methodStored};
        const char* names[] = {"a", "b", "c"};
        for (int i = 0; i < 3; i++) {
            PackEntry e;
            e.source = files + "/" + names[i];
            e.method = methods[i];
            w.Add(e);
        }
        w.Finish();
        volumes = w.VolumePaths();
        line = w.ProfileLine();
    }
    // Each round starts from these intact copies, so damage never adds up from round to round.
    std::vector<std::string> originals;
    for (const std::string& v : volumes)
        originals.push_back(readAll(v));
    // Written once with the intact archive's line; only the volumes change afterwards.
    writeAll(root + "/setup.ini", "[destinations]\n0=||" + root +
                                      "/dest\n[groups]\ncore=C||1|1|1\n"
                                      "[core]\n" +
                                      line + "\n");

    long failures = 0;
    for (long r = 0; r < rounds; r++) {
        size_t which = rng() % volumes.size();
        std::string data = originals[which];
        int edits = 1 + static_cast<int>(rng() % 8);
        // Erasing can empty the data, and a remainder by a size of zero is undefined, so the loop
        // then stops early.
        for (int e = 0; e < edits && !data.empty(); e++) {
            size_t at = rng() % data.size();
            switch (rng() % 4) {
            case 0:
                data[at] = static_cast<char>(rng());
                break;
            case 1:
                data[at] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 2:
                data.erase(at, 1 + rng() % 16);
                break;
            default:
                // Doubles a run of 1 to 16 bytes in place, cut short at the end: with 100 bytes
                // and at = 95, at most 5 are repeated.
                data.insert(at, data.substr(at, 1 + rng() % 16));
            }
        }
        // Rewriting every volume also undoes the previous round's damage, so just one is mutated
        // at a time.
        for (size_t i = 0; i < volumes.size(); i++)
            writeAll(volumes[i], i == which ? data : originals[i]);
        CInstallApp app;
        NoPrompt prompt;
        app.SetDiskPrompt(&prompt);
        app.m_sourceDirectory = CPathName(dist + "/");
        app.m_logPath = CPathName(root + "/tarn.log");
        try {
            app.LoadProfile(root + "/setup.ini");
            app.m_destinations.Resolve(false);
            app.SelectGroups(4);
            app.CopyFiles(nullptr);
        } catch (const CException&) {
            // Counts refusals, which are expected. An exception of another type is not caught here
            // and ends the program.
            failures++;
        }
        // The next round must not find files installed by this one.
        RemoveFolderTree(root + "/dest");
        RemoveRunTempDirectory();

        // The decoder alone on the mutated bytes, without checksums.
        CHuffmanDecoder codec;
        size_t pos = 0;
        try {
            // Input is the whole mutated volume. With 10 bytes left and n = 64 the reader gives
            // 10, then 0 as the end. Refusals here are not counted.
            codec.Decode(
                [&](unsigned char* b, size_t n) {
                    size_t k = std::min(n, data.size() - pos);
                    if (k != 0)
                        std::memcpy(b, data.data() + pos, k);
                    pos += k;
                    return k;
                },
                [](const unsigned char*, size_t) {}, data.size(), 1 + rng() % 40000);
        } catch (const CException&) {
        }
    }
    RemoveFolderTree(root);
    std::printf("%ld rounds over %zu volumes, %ld refused\n", rounds, volumes.size(), failures);
    return 0;
}
