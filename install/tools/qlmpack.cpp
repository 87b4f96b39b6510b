// qlmpack: makes a distribution archive from a list of files.
//
//   qlmpack -o DIR [-v VOLUME-SIZE] [-d FIRST-DISK] [-F] [-t TEXT] NAME LIST
//
// LIST holds one member per line, "source|destination|method|attributes"
// with an optional fifth field, the member's name; destination -1 (or
// 65535) means not extracted, method 2 (stored), 3 (compressed) or 4
// (zlib), attributes the attribute byte (empty: read-only when the source
// has no write permission).  Blank lines and lines beginning with "#" are
// skipped.  The volumes are NAME and the names that follow it; with -F
// each goes into DIR/diskNN.  Prints the group section's line.
#include "ArchiveWriter.h"
#include "Exceptions.h"
#include "FileVersion.h"
#include "PathName.h"
#include "SysText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

QLM_VERSION_BLOCK(2, 0, 0, 0);

namespace {

int usage()
{
    std::fprintf(stderr, "usage: qlmpack -o DIR [-v VOLUME-SIZE] [-d FIRST-DISK] [-F] [-t TEXT] "
                         "NAME LIST\n");
    return 2;
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

bool number(const std::string& s, long* out)
{
    char* end = nullptr;
    errno = 0;
    *out = std::strtol(s.c_str(), &end, 0);
    return !s.empty() && *end == '\0' && errno == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string outDir, text;
    unsigned long long volumeSize = 0;
    long firstDisk = 1;
    bool diskFolders = false;
    int opt;
    while ((opt = getopt(argc, argv, "o:v:d:Ft:")) != -1) { // NOLINT(concurrency-mt-unsafe): a one-thread tool
        switch (opt) {
        case 'o':
            outDir = optarg;
            break;
        case 'v':
            volumeSize = std::strtoull(optarg, nullptr, 0);
            break;
        case 'd':
            firstDisk = std::strtol(optarg, nullptr, 10);
            break;
        case 'F':
            diskFolders = true;
            break;
        case 't':
            text = optarg;
            break;
        default:
            return usage();
        }
    }
    if (outDir.empty() || argc - optind != 2 || firstDisk < 0 || firstDisk > 0x7FFF)
        return usage();
    std::string name = argv[optind];
    std::ifstream list(argv[optind + 1]);
    if (!list) {
        std::fprintf(stderr, "qlmpack: cannot read %s\n", argv[optind + 1]);
        return 1;
    }
    int status = 0;
    try {
        CArchiveWriter writer(outDir, name, volumeSize, static_cast<int>(firstDisk), diskFolders);
        std::string line;
        int lineNo = 0;
        while (std::getline(list, line)) {
            lineNo++;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line[0] == '#')
                continue;
            std::vector<std::string> f = fields(line);
            long dest = 0, method = 0, attributes = -1;
            if (f.size() < 3 || !number(f[1], &dest) || !number(f[2], &method) ||
                (f.size() > 3 && !f[3].empty() && !number(f[3], &attributes)) || dest < -32768 || dest > 65535 ||
                attributes > 0xFFFF) {
                std::fprintf(stderr, "qlmpack: line %d: bad entry\n", lineNo);
                status = 1;
                break;
            }
            PackEntry e;
            e.source = f[0];
            e.destination = static_cast<uint16_t>(dest);
            e.method = static_cast<uint32_t>(method);
            e.attributes = static_cast<int>(attributes);
            if (f.size() > 4)
                e.name = f[4];
            writer.Add(e);
        }
        if (status == 0) {
            writer.Finish();
            std::printf("%s\n", writer.ProfileLine(text).c_str());
        }
    } catch (const CFileException& e) {
        char reason[256];
        std::fprintf(stderr, "qlmpack: %s: %s\n", e.m_strFileName.c_str(),
                     e.m_lOsError > 0 ? SysText_Runtime(static_cast<int>(e.m_lOsError), reason, sizeof reason)
                                      : "end of file");
        status = 1;
    } catch (const CXException& e) {
        std::fprintf(stderr, "qlmpack: %s %d\n", e.GetRuntimeClassName(), e.m_cause);
        status = 1;
    } catch (const CException& e) {
        std::fprintf(stderr, "qlmpack: %s\n", e.GetRuntimeClassName());
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlmpack: %s\n", e.what());
        status = 1;
    }
    RemoveRunTempDirectory();
    return status;
}
