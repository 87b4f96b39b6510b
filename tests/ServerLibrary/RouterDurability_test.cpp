// A message leaves the router's queue only once every file it was split
// into is on disk: each output's data flushed, the output renamed to its
// final name, its directory flushed, and only then the source deleted.
#include "RouterFixture.h"
#include "SyncRecorder.h"

#include <unistd.h>

namespace {

using namespace routertest;

class RouterDurabilityTest : public RouterTest {};

} // namespace

TEST_F(RouterDurabilityTest, EveryOutputIsOnDiskBeforeTheSourceLeavesTheQueue)
{
    std::string box = Mailbox("ann", "ann@" + host);
    Zone("remote.test", {{10, "mx.remote.test"}});
    Zone("mx.remote.test", {}, {{198, 51, 100, 1}});
    std::string source = home + "/Router/" +
                         Queue("MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host +
                               ">\r\nRCPT TO:<bob@remote.test>\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n");
    SyncRecorder recorder([&](const SyncEvent&) {
        return access(source.c_str(), F_OK) == 0 ? std::string("queued") : std::string("gone");
    });
    EXPECT_EQ(Pass(), 1);
    EXPECT_FALSE(FileExists(source));
    for (const std::string& directory : {box, home + "/Domains/test/remote"}) {
        std::vector<std::string> files = FilesOf(directory);
        ASSERT_EQ(files.size(), 1u) << directory;
        std::vector<SyncEvent> events = recorder.under(directory);
        ExpectFlushedRewrite(events, directory, ".tmp", files[0]);
        for (const SyncEvent& e : events)
            EXPECT_EQ(e.probe, "queued") << "the source left the queue before " << e.path;
    }
}
