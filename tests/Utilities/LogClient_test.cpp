// Client mode: records and readers over the administration protocol,
// against a fake administration server on a loopback port that the
// services file of the platform root gives to "nwd-mbadmin".
#include "qlmutil.h"

#include "TempRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Returns a listening loopback socket, or -1 if the port can't be bound. With port 0 the kernel
// picks a free port, which portOf() then reads back.
int listenOn(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a second server bind the same port shortly after the first has closed its connections.
    // Without it, bind could fail while old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Loops because send may take only part of the text. On an error it gives up silently, so a client
// that has gone away shows up only in what the test sees afterwards.
void sendAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // end the whole test process.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Serves one connection after another: sends the greeting, answers the
// first line with the reply (then sends the data), and keeps every byte
// each client sent.
class FakeAdmin {
public:
    // The thread is started in the body, not in the initializer list, because run() uses the mutex
    // and the vectors, which are declared after thread_. If the port can't be bound no thread
    // starts, so tests check listening() first.
    FakeAdmin(int port, std::string greeting, std::string reply, std::string data = "")
        : greeting_(std::move(greeting)), reply_(std::move(reply)), data_(std::move(data))
    {
        listener_ = listenOn(port);
        if (listener_ >= 0)
            thread_ = std::thread([this] { run(); });
    }

    ~FakeAdmin() { stop(); }

    bool listening() const { return listener_ >= 0; }
    int port() const { return portOf(listener_); }

    // Closes the connections and the listener.
    void stop()
    {
        // The order matters: run() polls and accepts on listener_, so the listener is closed only
        // after the thread has been joined. A second call, such as the destructor's after an
        // explicit stop(), finds no joinable thread and a listener of -1 and does nothing.
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

    // Keeps the first connection's greeting back until releaseFirst(), or
    // at the most for the given time (then heldTooLong()).
    void holdFirst(std::chrono::milliseconds most)
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The deadline is written before holding_ is set. run() reads it only for a connection it
        // held back after seeing holding_ true, so it never reads a half-set time.
        holdUntil_ = std::chrono::steady_clock::now() + most;
        holding_ = true;
    }
    // Only clears the flag; run() sends the greeting itself on its next pass, at most one poll
    // time-out later if nothing else happens.
    void releaseFirst() { holding_ = false; }
    bool heldTooLong() const { return heldTooLong_; }

    // Waits until n connections were accepted, at the most for a minute.
    bool waitAccepted(size_t n)
    {
        return WaitUntil([&] { return accepted() >= n; }, std::chrono::minutes(1));
    }

    // Waits until connection i has received at least n bytes, for as long
    // as bytes keep coming (a connection still to come counts as none).
    std::string waitFor(size_t i, size_t n)
    {
        WaitWhileProgressing([&] { return receivedBy(i).size() >= n; }, [&] { return receivedBy(i).size(); },
                             std::chrono::seconds(20));
        // Returns all that has arrived, whether fewer or more than n bytes, so an exact comparison
        // also catches surplus output.
        return receivedBy(i);
    }

private:
    size_t accepted()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return received_.size();
    }

    std::string receivedBy(size_t i)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return received_.size() > i ? received_[i] : "";
    }

    // One thread serves all connections. Position k in clients, entry k in index_ and fds[k + 1]
    // belong to the same connection, and clients are not removed before the end, which keeps these
    // positions matched.
    void run()
    {
        std::vector<int> clients;
        while (!stopping_) {
            if (held_ >= 0 && (!holding_ || std::chrono::steady_clock::now() > holdUntil_)) {
                // If the flag is still set here, the deadline has passed without a release, which
                // is what heldTooLong() reports. After a releaseFirst() it stores false.
                heldTooLong_ = holding_.load();
                sendAll(held_, greeting_);
                held_ = -1;
            }
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            // The 20 ms time-out bounds how long a change of stopping_ or holding_ can go
            // unnoticed on a quiet connection.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(listener_, nullptr, nullptr);
                if (c >= 0) {
                    // Only the very first connection can be held back; later ones are greeted at
                    // once even while holding_ is still set.
                    if (clients.empty() && holding_)
                        held_ = c;
                    else
                        sendAll(c, greeting_);
                    clients.push_back(c);
                    // received_ grows only after held_ is set or the greeting is sent, so when
                    // waitAccepted(1) returns, the first connection has already been put on hold.
                    // The lock is for received_, which the test thread reads too; answered_ and
                    // index_ are used by this thread alone.
                    std::lock_guard<std::mutex> hold(lock_);
                    received_.emplace_back();
                    answered_.push_back(false);
                    index_.push_back(received_.size() - 1);
                }
            }
            // Starts at 1 because fds[0] is the listener. A client accepted in this pass isn't in
            // fds yet and gets its turn in the next one.
            for (size_t k = 1; k < fds.size(); k++) {
                if (!(fds[k].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = recv(fds[k].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                std::lock_guard<std::mutex> hold(lock_);
                size_t i = index_[k - 1];
                received_[i].append(buf, static_cast<size_t>(n));
                // Searches everything received so far, so a command line split over several reads
                // is still recognised. The flag makes the reply go out once; the record lines that
                // follow get no answer.
                if (!answered_[i] && received_[i].find("\r\n") != std::string::npos) {
                    answered_[i] = true;
                    sendAll(fds[k].fd, reply_ + data_);
                }
            }
        }
        for (int c : clients)
            close(c);
    }

    std::string greeting_, reply_, data_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> holding_{false};
    std::atomic<bool> heldTooLong_{false};
    std::chrono::steady_clock::time_point holdUntil_; // set before the first connection
    int held_ = -1;                                   // the connection whose greeting is kept back
    std::thread thread_;
    std::mutex lock_;
    // One entry per accepted connection, in order of acceptance; entries stay after a client
    // disconnects. Guarded by lock_.
    std::vector<std::string> received_;
    std::vector<bool> answered_;
    std::vector<size_t> index_;
};

class ClientLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
        ErrMsg_Clear();
        Sock_Init(nullptr);
        // Each case meets its own server: no log may keep a connection of
        // the case before.
        Log_Forget();
        ASSERT_EQ(Log_Init(0), 0);
        // Finds a free port by binding to port 0, then closes it again, so a test begins with
        // nobody listening there and starts its own FakeAdmin when it wants one.
        int probe = listenOn(0);
        ASSERT_GE(probe, 0);
        port_ = portOf(probe);
        close(probe);
        WriteFile(root_.file("services"), "nwd-mbadmin " + std::to_string(port_) + "/tcp\n");
    }

    void TearDown() override { Log_Forget(); }

    TempRoot root_;
    int port_ = 0;
};

const char* const GREETING = "+OK administration server ready\r\n";

TEST_F(ClientLog, WriteSendsTheCommandThenRecordsWithoutDateOrEventId)
{
    FakeAdmin server(port_, GREETING, "+OK Send '.'-separated log records - disconnect when done\r\n");
    ASSERT_TRUE(server.listening());
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite("Errors", &w), 0);
    // The line break inside the value must not start a new field: CR and LF each become a space,
    // hence the two spaces in "first  Forged: x" below.
    Log_WriteField(w, "Error", "first\r\nForged: x");
    Log_WriteNext(w);
    Log_WriteField(w, "Error", "second");
    ASSERT_EQ(Log_EndWrite(&w), 0);

    // A posted message reaches the log "Errors" as an Error field, over the connection already
    // open and without a second command line.
    ErrMsg_PostMessage("third");
    Log_PostError();
    EXPECT_EQ(ErrMsg_Count(), 0);

    const std::string expected = "Write log Errors\r\n"
                                 "Error: first  Forged: x\r\n.\r\n"
                                 "Error: second\r\n.\r\n"
                                 "Error: third\r\n.\r\n";
    EXPECT_EQ(server.waitFor(0, expected.size()), expected);
    EXPECT_EQ(server.received().size(), 1u); // one connection for the log
}

TEST_F(ClientLog, ServerDownMakesWritesFailAndTheNextWriteReconnects)
{
    // Gives -1 whether the failure shows when the record is started or when it is ended, since a
    // lost connection may be noticed at either point.
    auto writeOne = [](const char* value) {
        LogWrite* w = nullptr;
        if (Log_StartWrite("SmtpOperations", &w) < 0)
            return -1;
        Log_WriteField(w, "Event", value);
        return Log_EndWrite(&w);
    };
    // Nobody listening: nothing is created, and each write tries again.
    EXPECT_EQ(writeOne("lost"), -1);
    EXPECT_GT(ErrMsg_Count(), 0);
    ErrMsg_Clear();

    auto server = std::make_unique<FakeAdmin>(port_, GREETING, "+OK\r\n");
    ASSERT_TRUE(server->listening());
    EXPECT_EQ(writeOne("one"), 0);
    const std::string one = "Write log SmtpOperations\r\nEvent: one\r\n.\r\n";
    // Waits for the bytes before the server is taken down; a successful write alone doesn't show
    // that the server has read them.
    EXPECT_EQ(server->waitFor(0, one.size()), one);
    server.reset(); // the server goes down

    // Gives the close time to reach the client's end of the connection before the next write.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(writeOne("two"), -1);
    ErrMsg_Clear();
    EXPECT_EQ(writeOne("three"), -1);
    ErrMsg_Clear();

    // The new server takes the same port, as the services file still names it, and counts its
    // connections from 0 again. The exact comparison below also shows that the failed records
    // aren't sent later.
    server = std::make_unique<FakeAdmin>(port_, GREETING, "+OK\r\n");
    ASSERT_TRUE(server->listening());
    EXPECT_EQ(writeOne("four"), 0);
    const std::string four = "Write log SmtpOperations\r\nEvent: four\r\n.\r\n";
    EXPECT_EQ(server->waitFor(0, four.size()), four);
}

TEST_F(ClientLog, FirstWriteOfALogConnectsWithoutHoldingUpTheOtherLogs)
{
    FakeAdmin server(port_, GREETING, "+OK\r\n");
    ASSERT_TRUE(server.listening());
    server.holdFirst(std::chrono::seconds(20));
    auto writeOne = [](const char* log, const char* value) {
        LogWrite* w = nullptr;
        if (Log_StartWrite(log, &w) < 0)
            return -1;
        Log_WriteField(w, "Event", value);
        return Log_EndWrite(&w);
    };
    // Starts at 1, which writeOne never returns, so a result that was never stored can't pass for
    // success.
    std::atomic<int> slow{1};
    std::thread first([&] {
        ErrMsg_InitThread();
        slow = writeOne("Security", "slow");
        ErrMsg_ExitThread();
    });
    // Makes sure the Security connection is number 0 and is waiting for its greeting before the
    // other log is written.
    ASSERT_TRUE(server.waitAccepted(1));
    // The server has not greeted the first log's connection yet.
    EXPECT_EQ(writeOne("Errors", "quick"), 0);
    // If the second log had to wait for the first, its write would end only after run() gave up
    // holding at 20 seconds, so the test fails here instead of hanging.
    EXPECT_FALSE(server.heldTooLong()) << "the other log's write waited for the first connection";
    server.releaseFirst();
    first.join();
    EXPECT_EQ(slow.load(), 0);
    // 36 is the full length: 20 bytes of command, 13 of field and 3 for the closing dot line. The
    // Errors text below has 18 + 14 + 3 = 35.
    EXPECT_EQ(server.waitFor(0, 36), "Write log Security\r\nEvent: slow\r\n.\r\n");
    EXPECT_EQ(server.waitFor(1, 35), "Write log Errors\r\nEvent: quick\r\n.\r\n");
}

struct RejectCase {
    const char* title;
    const char* greeting;
    const char* reply;
    const char* response; // the "Response" posted
};

class ClientLogRejected : public ClientLog, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ClientLogRejected, WriteIsRefusedWithTheResponse)
{
    const RejectCase& c = GetParam();
    FakeAdmin server(port_, c.greeting, c.reply);
    ASSERT_TRUE(server.listening());
    LogWrite* w = nullptr;
    EXPECT_EQ(Log_StartWrite("Security", &w), -1);
    EXPECT_EQ(w, nullptr);
    ASSERT_GT(ErrMsg_Count(), 0);
    EXPECT_STREQ(ErrMsg_Text(0), "Connection to log rejected");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Response"), c.response);
}

// The titles become part of the test names, so they must be unique and hold only letters, digits
// and underscores. In the first case the greeting itself is the refusal, and it is reported
// although the reply would have been +OK.
INSTANTIATE_TEST_SUITE_P(Replies, ClientLogRejected,
                         ::testing::Values(RejectCase{"Greeting", "-ERR busy\r\n", "+OK\r\n", "-ERR busy"},
                                           RejectCase{"NoRight", GREETING,
                                                      "-NoRight No privilege for attempted operation\r\n",
                                                      "-NoRight No privilege for attempted operation"},
                                           RejectCase{"NoSuchObject", GREETING, "-NoSuchObject Log does not exist\r\n",
                                                      "-NoSuchObject Log does not exist"}),
                         [](const ::testing::TestParamInfo<RejectCase>& p) { return std::string(p.param.title); });

TEST_F(ClientLog, ReadSendsTheAgeAndHandsOutTheRecords)
{
    const std::string records = "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nEvent-ID: x\r\nA: 1\r\n.\r\n";
    FakeAdmin server(port_, GREETING, "+OK '.'-separated log records follow\r\n", records);
    ASSERT_TRUE(server.listening());
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Errors", 3600, 1, &reader), 1);
    char line[BUFIO_LINESIZE];
    std::string got;
    // Four lines make up the record, the closing "." included, which the reader hands out like any
    // other. Lines come without their CR LF, so it is put back before comparing.
    for (int i = 0; i < 4; i++) {
        ASSERT_GE(BufIo_ReadLine(&reader, line, nullptr), 0);
        got += std::string(line) + "\r\n";
    }
    EXPECT_EQ(got, records);
    // A silent server: the read time-out ends the read with a failure.
    EXPECT_LT(BufIo_ReadLine(&reader, line, nullptr), 0);
    bool timedOut = false;
    for (int i = 0; i < ErrMsg_Count(); i++)
        timedOut = timedOut || std::strcmp(ErrMsg_Text(i), "Network read timed out") == 0;
    EXPECT_TRUE(timedOut);
    // Closing still succeeds after the failed read, and it resets the pointer.
    EXPECT_EQ(Log_Close(&reader), 0);
    EXPECT_EQ(reader, nullptr);
    const std::string command = "Read log Errors 3600\r\n";
    EXPECT_EQ(server.waitFor(0, command.size()), command);

    // An age of 0 leaves the number out of the command, while 3600 above and -1 in the next test
    // are sent as they are. This reader uses a new connection, number 1.
    ASSERT_EQ(Log_Open("Security", 0, 1, &reader), 1);
    Log_Close(&reader);
    const std::string second = "Read log Security\r\n";
    EXPECT_EQ(server.waitFor(1, second.size()), second);
}

TEST_F(ClientLog, ReadOfAMissingLogGivesZero)
{
    FakeAdmin server(port_, GREETING, "-nosuchobject Log does not exist\r\n");
    ASSERT_TRUE(server.listening());
    BufIo* reader = nullptr;
    // When reading, a missing log counts as an empty result of 0 and not as a failure, unlike the
    // write case above. The lower-case reply shows that the code is matched without regard to
    // case.
    EXPECT_EQ(Log_Open("Nothing", -1, 1, &reader), 0);
    EXPECT_EQ(reader, nullptr);
    const std::string command = "Read log Nothing -1\r\n";
    EXPECT_EQ(server.waitFor(0, command.size()), command);
}

TEST_F(ClientLog, PostErrorPrintsWhenTheServerIsDown)
{
    ErrMsg_PostMessage("Unreported failure");
    testing::internal::CaptureStderr();
    // No server was started, so the message can't be logged; it goes to standard error instead and
    // is still removed from the list.
    Log_PostError();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unreported failure"), std::string::npos);
    EXPECT_EQ(ErrMsg_Count(), 0);
}

} // namespace
