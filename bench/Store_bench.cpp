// The life of a store file in a directory holding 10,000 of them: created,
// written (4 KiB) and closed under its final name, then opened, read and
// deleted.  One iteration is one file's whole life; the argument is 1 with
// the flush to disk (fdatasync of the file, fsync of the directory) and 0
// without it (Store_SetDiskFlush, for benchmarks only).  The directory lies
// under $TMPDIR (default /tmp).

#include "qlmutil.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int directoryFiles = 10000;
const int fileSize = 4096;

std::string makeDirectory()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qlmbench.XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) + "/queue" : std::string();
}

bool storeOne(const std::string& dir, const std::string& body)
{
    BufIo* h = nullptr;
    if (Store_CreateFile(dir.c_str(), "821", &h) != 0)
        return false;
    if (BufIo_Write(&h, body.data(), static_cast<int>(body.size())) < 0) {
        Store_CloseFile(&h);
        return false;
    }
    return Store_CloseFile(&h) == 0;
}

// The directory's files are named as if stored a day ago: the names of
// one second are only 8192, and filling takes less than two seconds.
bool fillDirectory(const std::string& dir, const std::string& body)
{
    if (Store_CreateDirectory(dir.c_str()) < 0)
        return false;
    time_t past = time(nullptr) - 86400;
    for (int i = 0; i < directoryFiles; i++) {
        char name[9];
        Store_FormatName(past + i / 8192, static_cast<unsigned>(i % 8192), name);
        std::string path = dir + "/" + name + ".821";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        bool whole = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        if (close(fd) != 0 || !whole)
            return false;
    }
    return true;
}

std::vector<std::string> listFiles(const std::string& dir)
{
    std::vector<std::string> names;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    while (Store_ScanFiles(dir.c_str(), STORE_SCAN_PREFIX, ".821", name, nullptr, &cursor) == 1)
        names.push_back(name);
    return names;
}

void BM_StoreFileLife(benchmark::State& state)
{
    Thread_Init();
    Store_Init();
    std::string dir = makeDirectory();
    std::string body(fileSize, 'm');
    if (!fillDirectory(dir, body)) {
        state.SkipWithError("can't fill the directory");
        return;
    }
    Store_SetDiskFlush(static_cast<int>(state.range(0)));
    std::vector<std::string> names = listFiles(dir);
    size_t next = 0;
    char buffer[fileSize];

    for (auto _ : state) {
        if (!storeOne(dir, body)) {
            state.SkipWithError("can't store a file");
            break;
        }
        if (next == names.size()) {
            state.PauseTiming();
            names = listFiles(dir);
            next = 0;
            state.ResumeTiming();
        }
        BufIo* h = nullptr;
        if (Store_OpenFile(dir.c_str(), names[next++].c_str(), &h) != 1) {
            state.SkipWithError("can't open a stored file");
            break;
        }
        int total = 0, n;
        while ((n = BufIo_Read(&h, buffer, sizeof buffer)) > 0)
            total += n;
        benchmark::DoNotOptimize(total);
        if (Store_DeleteFile(&h) != 0) {
            state.SkipWithError("can't delete a stored file");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    Store_SetDiskFlush(1);
    Store_DeleteDirectory(dir.substr(0, dir.rfind('/')).c_str());
    if (ErrMsg_Count() > 0)
        ErrMsg_Print();
}

} // namespace

BENCHMARK(BM_StoreFileLife)->ArgName("flush")->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Without the flush a file's life is faster than the 8192 store names of a
// second allow for long (Store_CloseFile then gives "Too many attempts to
// rename file"), so the run stays below one second's worth of names.
BENCHMARK(BM_StoreFileLife)->ArgName("flush")->Arg(0)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
