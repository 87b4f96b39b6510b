/*
 * Checks how mapper libraries are loaded, found by name, called and stopped. A library is copied
 * below the shared workspace's Http folder and started by path; its mapper then registers under a
 * name, and the handle found for that name leads to its entry points and user word. The workspace
 * and the table of mappers outlive a single test, so the tests that register a mapper finish with
 * HttpApi_Shutdown.
 */
#include "ErrMsg.h"
#include "HttpApi.h"
#include "SharedWorkspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

QLM_SHARED_WORKSPACE();

namespace {

namespace fs = std::filesystem;

// Gives the library a folder of its own name below Http. Overwriting lets a copy left by an
// earlier call be replaced instead of making copy_file throw.
std::string install(const char* from, const std::string& name)
{
    std::string dir = SharedRoot()->workspace() + "/Http/" + name;
    fs::create_directories(dir);
    std::string path = dir + "/" + name + ".dll";
    fs::copy_file(from, path, fs::copy_options::overwrite_existing);
    return path;
}

// A mapper may register only after HttpApi_StartMapper has returned, so its name is polled: 200
// tries 10 ms apart, about two seconds, and then -1.
int waitForMapper(const char* name)
{
    for (int i = 0; i < 200; i++) {
        int handle = HttpApi_FindMapper(name);
        if (handle >= 0)
            return handle;
        usleep(10 * 1000);
    }
    return -1;
}

// A file that can't be opened counts as zero lines.
int lines(const std::string& path)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n++;
    return n;
}

// Together with noResult this fills the entry points of mappers that the tests register
// themselves; no test calls either one.
int noRequest(intptr_t, const char*, intptr_t*)
{
    return 0;
}
int noResult(intptr_t, int, char*, char*, intptr_t*)
{
    return 0;
}

TEST(HttpApi, LoadsOnlyMapperLibrariesInsideHttp)
{
    std::string outside = SharedRoot()->workspace() + "/stub.dll";
    fs::copy_file(QLM_STUB_MAPPER, outside, fs::copy_options::overwrite_existing);
    std::string link = SharedRoot()->workspace() + "/Http/link";
    fs::create_directories(SharedRoot()->workspace() + "/Http");
    // create_symlink throws if the link is still there from an earlier run, while removing a
    // missing one does no harm.
    fs::remove(link);
    fs::create_symlink(outside, link);
    // This library lies in the permitted place, so its location can't be why it is refused.
    std::string noInit = install(QLM_HTTPAPI, "plain");

    EXPECT_LT(HttpApi_StartMapper(outside.c_str()), 0);
    EXPECT_LT(HttpApi_StartMapper(link.c_str()), 0); // leads outside
    EXPECT_LT(HttpApi_StartMapper((SharedRoot()->workspace() + "/Http/none.dll").c_str()), 0);
    EXPECT_LT(HttpApi_StartMapper(noInit.c_str()), 0); // no MapperInit
    EXPECT_LT(HttpApi_StartMapper(nullptr), 0);
    EXPECT_LT(HttpApi_FindMapper("stub"), 0);
    EXPECT_EQ(HttpApi_GetRequestEntry(12345), nullptr);
    EXPECT_EQ(HttpApi_GetResultEntry(-1), nullptr);
}

TEST(HttpApi, StartsOnceRegistersAndStops)
{
    std::string path = install(QLM_STUB_MAPPER, "stub");
    std::string inits = SharedRoot()->workspace() + "/stub-inits";
    // The lines are counted from here on, so those of an earlier run must go first.
    fs::remove(inits);

    EXPECT_EQ(HttpApi_StartMapper(path.c_str()), 1);
    EXPECT_EQ(HttpApi_StartMapper(path.c_str()), 0); // already loaded
    int handle = waitForMapper("STUB");
    ASSERT_GE(handle, 0);
    EXPECT_EQ(HttpApi_StartMapper(path.c_str()), 0);
    // Three starts were asked for, but the library was initialised once.
    EXPECT_EQ(lines(inits), 1);

    // A second mapper of the same name is refused at once.
    EXPECT_LT(HttpApi_RegisterMapper("Stub", noRequest, noResult, 0), 0);

    HttpApiRequestEntry request = HttpApi_GetRequestEntry(handle);
    HttpApiResultEntry result = HttpApi_GetResultEntry(handle);
    ASSERT_NE(request, nullptr);
    ASSERT_NE(result, nullptr);
    intptr_t word = HttpApi_GetUserWord(handle);
    intptr_t call = 0;
    ASSERT_GE(request(word, "echo?a=b", &call), 0);
    char name[HTTPAPI_BUFFER_SIZE], value[HTTPAPI_BUFFER_SIZE];
    // The result entry is called until it returns 0: here one name and value pair with 1, then the
    // end. The call word filled in by the request ties the two together.
    ASSERT_EQ(result(word, 20, name, value, &call), 1);
    EXPECT_STREQ(name, "Received");
    EXPECT_STREQ(value, "echo?a=b");
    EXPECT_EQ(result(word, 20, name, value, &call), 0);

    HttpApi_Shutdown();
    EXPECT_LT(HttpApi_FindMapper("stub"), 0);
    EXPECT_EQ(HttpApi_GetRequestEntry(handle), nullptr);

    // Stopped mappers can be started again.
    EXPECT_EQ(HttpApi_StartMapper(path.c_str()), 1);
    EXPECT_GE(waitForMapper("stub"), 0);
    // The file was not cleared in between, so the second line comes from the restart.
    EXPECT_EQ(lines(inits), 2);
    HttpApi_Shutdown();
    EXPECT_LT(HttpApi_FindMapper("stub"), 0);
}

TEST(HttpApi, AWaitForAMapperEndsAtItsRegistration)
{
    // A bound far beyond the test's own deadline: only the registration
    // can end the wait in time.
    auto waited = std::async(std::launch::async, [] { return HttpApi_WaitMapper("Late", 120000); });
    std::thread mapper([] {
        ErrMsg_InitThread();
        HttpApi_RegisterMapper("late", noRequest, noResult, 7);
        ErrMsg_ExitThread();
    });
    // 30 seconds is well short of the 120-second bound, so a wait that is ready by now was ended
    // by the registration.
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    int handle = waited.get();
    EXPECT_GE(handle, 0);
    EXPECT_EQ(HttpApi_GetUserWord(handle), 7);
    EXPECT_EQ(HttpApi_WaitMapper("LATE", 0), handle); // registered: no wait
    // Another name is not waited for beyond its bound (100 ms).
    EXPECT_LT(HttpApi_WaitMapper("other", 100), 0);
    EXPECT_LT(HttpApi_WaitMapper(nullptr, 100), 0);
    HttpApi_Shutdown();
    mapper.join();
    // Shutdown has dropped the registration, and a bound of 0 makes this a plain look-up.
    EXPECT_LT(HttpApi_WaitMapper("late", 0), 0);
}

} // namespace
