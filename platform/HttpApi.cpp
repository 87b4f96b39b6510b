/*
 * Loads mapper libraries, runs each on its own thread and keeps the table through which the server
 * reaches them. HttpApi_StartMapper starts a thread in runMapper, which calls the library's
 * MapperInit; that calls HttpApi_RegisterMapper, which enters the mapper in the table and sleeps
 * until HttpApi_Shutdown raises the generation. MapperInit then returns, the thread marks its
 * library finished, and reapFinished joins the thread and closes the library. One lock guards the
 * shared state, and one condition variable announces registrations, shutdowns and finished threads
 * alike.
 */
#include "HttpApi.h"

#include "ErrMsg.h"
#include "Home.h"
#include "Log.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>

namespace {

struct Mapper {
    std::string name;
    HttpApiRequestEntry request;
    HttpApiResultEntry result;
    intptr_t userWord;
};

// One loaded library and the thread that runs its MapperInit.
struct Library {
    std::string path;
    void* handle = nullptr;
    std::thread thread;
    // Set under the state lock as the thread's last use of this object; from then on reapFinished
    // may take it away.
    bool finished = false;
};

struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, Mapper> mappers;
    // A list, because runMapper keeps a pointer to its element while others are added and removed.
    std::list<Library> libraries;
    int nextHandle = 0;
    unsigned generation = 0; // grows with every shutdown
    bool stopping = false;   // a shutdown is waiting for the mappers
};

State& state()
{
    // Never deleted, so that mapper threads still blocked at process exit keep the mutex and
    // condition they wait on.
    static State* instance = new State; // lives as long as the process
    return *instance;
}

void failure(const char* text, const char* path, const char* detail)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Mapper library", path);
    if (detail != nullptr)
        ErrMsg_PostParameter("Reason", detail);
    Log_PostError();
    ErrMsg_Clear();
}

// The library's real path when it is a regular file inside the
// workspace's "Http" directory, else "".
std::string checkedPath(const char* path)
{
    const char* home = Home();
    if (path == nullptr || home == nullptr || *home == '\0')
        return "";
    std::string http = std::string(home) + "/Http";
    char realHttp[PATH_MAX];
    char realFile[PATH_MAX];
    if (realpath(http.c_str(), realHttp) == nullptr || realpath(path, realFile) == nullptr)
        return "";
    size_t n = strlen(realHttp);
    // The character after the prefix must be a slash: with "/w/Http" as the directory,
    // "/w/HttpOld/m.dll" matches all 7 characters but has "O" at index 7 and is refused. Both
    // paths are resolved beforehand, so ".." or a symbolic link leading outside is refused too.
    if (strncmp(realFile, realHttp, n) != 0 || realFile[n] != '/')
        return "";
    struct stat st;
    if (stat(realFile, &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    return realFile;
}

// Joins and unloads the libraries whose MapperInit has returned.  Called
// without the state lock.
void reapFinished()
{
    State& s = state();
    std::list<Library> done;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto it = s.libraries.begin(); it != s.libraries.end();) {
            // Taken before the splice, which moves the current element into the other list;
            // stepping on from there would walk the wrong list.
            auto next = std::next(it);
            if (it->finished)
                done.splice(done.end(), s.libraries, it);
            it = next;
        }
    }
    // The lock is released by now, since joining can wait and dlclose can run the library's own
    // destructors.
    for (Library& library : done) {
        if (library.thread.joinable())
            library.thread.join();
        dlclose(library.handle);
    }
}

// The handle of the mapper of that name, below 0 when none; the caller
// holds the state lock.
int findLocked(const State& s, const char* name)
{
    for (const auto& [handle, mapper] : s.mappers) {
        if (strcasecmp(mapper.name.c_str(), name) == 0)
            return handle;
    }
    return -1;
}

void runMapper(Library* library, HttpApiMapperInit init)
{
    ErrMsg_InitThread();
    int rc = init();
    if (rc < 0) {
        ErrMsg_PostMessage("URL mapper ended with a failure");
        ErrMsg_PostParameter("Mapper library", library->path.c_str());
        Log_PostError();
    }
    ErrMsg_ExitThread();
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    library->finished = true;
    s.changed.notify_all();
}

} // namespace

extern "C" int HttpApi_RegisterMapper(const char* name, HttpApiRequestEntry request, HttpApiResultEntry result,
                                      intptr_t userWord)
{
    if (name == nullptr || *name == '\0' || request == nullptr || result == nullptr) {
        ErrMsg_PostMessage("Invalid URL mapper registration");
        return -1;
    }
    State& s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    if (findLocked(s, name) >= 0) {
        ErrMsg_PostMessage("URL mapper already registered");
        ErrMsg_PostParameter("Mapper name", name);
        return -1;
    }
    // A mapper that gets here during a shutdown is sent back at once. If it blocked, it would wait
    // for the next generation while the shutdown waits for its thread, and neither would end.
    if (s.stopping)
        return 0;
    int handle = s.nextHandle++;
    if (s.nextHandle < 0)
        s.nextHandle = 0;
    s.mappers[handle] = Mapper{name, request, result, userWord};
    // A mapper registered at generation 3 sleeps until a shutdown makes it 4; other signals send
    // it back to sleep. The wait releases the lock, so look-ups go on meanwhile.
    unsigned generation = s.generation;
    s.changed.notify_all();
    s.changed.wait(guard, [&] { return s.generation != generation; });
    s.mappers.erase(handle);
    return 0;
}

extern "C" int HttpApi_StartMapper(const char* path)
{
    reapFinished();
    std::string real = checkedPath(path);
    if (real.empty()) {
        failure("URL mapper library is not a file of the Http directory", path != nullptr ? path : "", nullptr);
        return -1;
    }
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const Library& library : s.libraries) {
        // A finished library that is not reaped yet does not count, so a mapper that has ended can
        // be started again.
        if (library.path == real && !library.finished)
            return 0;
    }
    // A mapper's own threads may still be ending when MapperInit returns, so
    // its code stays mapped after the library is closed.
    void* handle = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror(); // NOLINT(concurrency-mt-unsafe): glibc keeps dlerror's text per thread
        failure("Cannot load URL mapper library", real.c_str(), why);
        return -1;
    }
    auto init = reinterpret_cast<HttpApiMapperInit>(dlsym(handle, "MapperInit"));
    if (init == nullptr) {
        failure("URL mapper library has no MapperInit", real.c_str(), nullptr);
        dlclose(handle);
        return -1;
    }
    s.libraries.emplace_back();
    Library* library = &s.libraries.back();
    library->path = real;
    library->handle = handle;
    try {
        // The lock is still held, and runMapper needs it to set finished, so the library can't be
        // reaped before its thread object is stored.
        library->thread = std::thread(runMapper, library, init);
    } catch (const std::exception& e) {
        // An entry left behind would never become finished, and HttpApi_Shutdown would wait for it
        // forever.
        s.libraries.pop_back();
        dlclose(handle);
        failure("Can't create URL mapper thread", real.c_str(), e.what());
        return -1;
    }
    return 1;
}

extern "C" int HttpApi_FindMapper(const char* name)
{
    if (name == nullptr)
        return -1;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return findLocked(s, name);
}

extern "C" int HttpApi_WaitMapper(const char* name, int milliseconds)
{
    if (name == nullptr)
        return -1;
    State& s = state();
    std::unique_lock<std::mutex> guard(s.lock);
    int handle = -1;
    // Every registration signals the condition.
    s.changed.wait_for(guard, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                       [&] { return (handle = findLocked(s, name)) >= 0; });
    return handle;
}

namespace {

// Copies one member out under the lock. A user word of 0 does not tell an unknown handle from a
// mapper registered with 0.
template <typename T> T field(int handle, T Mapper::*member)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.mappers.find(handle);
    return it != s.mappers.end() ? it->second.*member : T{};
}

} // namespace

extern "C" HttpApiRequestEntry HttpApi_GetRequestEntry(int handle)
{
    return field(handle, &Mapper::request);
}

extern "C" HttpApiResultEntry HttpApi_GetResultEntry(int handle)
{
    return field(handle, &Mapper::result);
}

extern "C" intptr_t HttpApi_GetUserWord(int handle)
{
    return field(handle, &Mapper::userWord);
}

extern "C" void HttpApi_Shutdown(void)
{
    State& s = state();
    {
        std::unique_lock<std::mutex> guard(s.lock);
        s.generation++;
        s.stopping = true;
        s.changed.notify_all();
        // Every library's MapperInit returns once its registration has.
        s.changed.wait(guard, [&] {
            for (const Library& library : s.libraries)
                if (!library.finished)
                    return false;
            return true;
        });
    }
    reapFinished();
    std::lock_guard<std::mutex> guard(s.lock);
    // Cleared only after the wait; from here on registrations block again.
    s.stopping = false;
}
