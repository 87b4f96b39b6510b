#include "DnsServer.h"
#include "HostParams.h"
#include "Registry.h"
#include "Retry.h"
#include "Router.h"
#include "ScriptedSmtp.h"
#include "Sender.h"
#include "SharedWorkspace.h"
#include "SmtpClient.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include "LogRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

QLM_SHARED_MAIL_HOST("example.org");

namespace {

TempRoot*& shared = SharedRoot();

const char* const kServer = "[127.0.0.2]";

// The files of a directory ending with ext, sorted, as paths.
std::vector<std::string> filesOf(const std::string& directory, const std::string& ext = ".821")
{
    return PathsIn(directory, ext);
}

using Record = LogRecord;

std::vector<Record> logRecords(const char* log, const std::string& event)
{
    std::string directory = shared->workspace() + "/Logs/" + log;
    std::string text;
    for (const std::string& name : filesOf(directory, ".log"))
        text += ReadFile(name);
    return ParseLogRecords(text, event);
}

std::string targetDirectory(const std::string& target)
{
    char path[STORE_PATHSIZE];
    EXPECT_EQ(Target_NameDirectory(target.c_str(), 1, path), 1);
    return path;
}

std::string volatileValue(const std::string& name, const char* attribute, int n = 1)
{
    char path[STORE_PATHSIZE];
    if (Target_NameDirectory(name.c_str(), 0, path) != 1)
        return "<none>";
    char out[VOLATTR_BUFSIZE];
    return VolAttr_Read(path, attribute, n, out) == 1 ? out : "<none>";
}

// A message for bob and carol at remote.test, with a Received-ID and a
// line that begins with "." (stored doubled).
std::string message(const std::string& id, const std::string& returnPath = "alice@example.org")
{
    return "MAIL FROM:<" + returnPath +
           ">\r\n"
           "RCPT TO:<bob@remote.test>\r\n"
           "RCPT TO:<carol@remote.test>\r\n"
           "DATA\r\n"
           "Received: from client [127.0.0.9]\r\n"
           "\tby mx.example.org (test listener)\r\n"
           "\tid " +
           id +
           ";\r\n"
           "\tMon, 01 Jan 2024 00:00:00 +0000\r\n"
           "Subject: greetings\r\n"
           "\r\n"
           "Hello.\r\n"
           "..leading dot\r\n"
           ".\r\n";
}

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ErrMsg_Clear();
        // Every case starts as in a process of its own: no retry state, no
        // queued files and no log records of the case before.
        VolAttr_Forget();
        Log_Forget();
        for (const char* d : {"Router", "Domains", "Logs"})
            RemoveTree(shared->workspace() + "/" + d);
        base_ = time(nullptr);
        VolAttr_SetTestClock(base_);
        configure("");
        Sender_SetLinger(0); // a run ends with its last file, unless a case says otherwise
    }
    void TearDown() override
    {
        Sender_SetLinger(-1);
        Sender_SetWalkEnd(nullptr);
        server_.reset();
        VolAttr_SetTestClock(0);
        Sender_SetSleep(nullptr);
        Sender_SetStarter(nullptr);
    }

    void at(long seconds) { VolAttr_SetTestClock(base_ + seconds); }

    // The next case of a table: past the retry state of the case before
    // (the test clock 100,000 s on) and with nothing queued.
    void nextCase(long* clock)
    {
        *clock += 100000;
        at(*clock);
        RemoveTree(shared->workspace() + "/Router");
        RemoveTree(shared->workspace() + "/Domains");
    }

    // Settings re-read at once: the relay host is the scripted server.
    void configure(const std::string& extra, bool relay = true)
    {
        WriteFile(shared->workspace() + "/" CONFIG_FILE,
                  std::string("ConfigurationPollInterval: 0\r\n") +
                      (relay ? std::string("MailServerHost: ") + kServer + "\r\n" : "") + extra);
        Router_ForgetConfiguration();
        ASSERT_EQ(Smtp_ReadTimeouts(), 0);
    }

    void serve(scripted::Script script, const char* address = "127.0.0.2")
    {
        server_.reset();
        server_ = std::make_unique<scripted::Server>(address, 0, std::move(script));
        ASSERT_TRUE(server_->ok());
        WriteFile(shared->file("services"), "smtp\t" + std::to_string(server_->port()) + "/tcp\n");
    }

    std::string queue(const std::string& target, const std::string& contents, const std::string& name = "AAAAAAAA")
    {
        std::string path = targetDirectory(target) + "/" + name + ".821";
        WriteFile(path, contents);
        return path;
    }

    int transmit(const std::string& target)
    {
        BufIo* connection = nullptr;
        int r = Sender_TransmitTarget(&connection, target.c_str());
        EXPECT_EQ(connection, nullptr);
        return r;
    }

    std::unique_ptr<scripted::Server> server_;
    time_t base_ = 0;
};

// A reply by command word; RCPT replies by recipient.
scripted::Script replying(std::map<std::string, std::string> byWord,
                          std::map<std::string, std::string> byRecipient = {})
{
    scripted::Script s;
    s.reply = [byWord, byRecipient](const std::string& line) {
        for (const auto& [who, answer] : byRecipient)
            if (line.rfind("RCPT", 0) == 0 && line.find(who) != std::string::npos)
                return answer;
        std::string word = line.substr(0, 4);
        auto found = byWord.find(word);
        return found != byWord.end() ? found->second : scripted::DefaultReply(line);
    };
    return s;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST_F(SenderTest, AcceptedMessageIsSentAsStoredAndItsFileRemoved)
{
    scripted::Script s = replying({});
    s.greeting = "220-sink\r\n220-says\r\n220 hello\r\n"; // multi-line replies read whole
    s.reply = [](const std::string& line) {
        if (line.rfind("EHLO", 0) == 0)
            return std::string("250-sink greets you\r\n250-and more\r\n250 last\r\n");
        return scripted::DefaultReply(line);
    };
    serve(s);
    std::string file = queue("remote.test", message("id-accepted"));
    EXPECT_EQ(transmit("remote.test"), 0);
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(server_->connections(), 1);

    std::vector<std::string> lines = server_->lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string("EHLO ") + Sock_HostName());
    EXPECT_EQ(lines[1], "MAIL FROM:<alice@example.org>");
    EXPECT_EQ(lines[2], "RCPT TO:<bob@remote.test>");
    EXPECT_EQ(lines[3], "RCPT TO:<carol@remote.test>");
    EXPECT_EQ(lines[4], "DATA");
    EXPECT_EQ(lines.back(), "QUIT");
    ASSERT_EQ(server_->messages().size(), 1u);
    std::string text = server_->messages()[0];
    EXPECT_NE(text.find("\r\n..leading dot\r\n"), std::string::npos) << text; // as stored
    EXPECT_NE(text.find("Subject: greetings\r\n\r\nHello.\r\n"), std::string::npos);

    std::vector<Record> sent = logRecords("SmtpOperations", "Message transmitted");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["Received-ID"], "id-accepted");
    EXPECT_EQ(sent[0]["Target domain"], "remote.test");
    EXPECT_EQ(sent[0]["Hostname"], kServer);
    std::vector<Record> opened = logRecords("SmtpOperations", "Outbound SMTP connection");
    std::vector<Record> ended = logRecords("SmtpOperations", "Outbound SMTP connection ended");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(sent[0]["Connection-ID"], opened[0]["Connection-ID"]);
    EXPECT_EQ(ended[0]["Connection-ID"], opened[0]["Connection-ID"]);
    EXPECT_EQ(logRecords("MessageOperations", "Message transmitted").size(), 1u);
    // A success leaves no retry state behind.
    EXPECT_EQ(volatileValue(kServer, RETRY_TIME), "<none>");
    EXPECT_EQ(volatileValue("remote.test", "LastServerCheckin"), "<none>"); // lease ended
}

TEST_F(SenderTest, OutcomesByReply)
{
    struct Case {
        const char* name;
        scripted::Script script;
        bool kept;                        // the file stays for a later run
        bool delivered;                   // the server got a message text
        const char* report;               // a text the report in "Router" holds, or null for none
        bool retry;                       // the server got a failure recorded
        std::vector<std::string> sent;    // lines the server must have received
        std::vector<std::string> notSent; // and must not
    };
    std::vector<Case> cases;
    cases.push_back({"one recipient refused",
                     replying({}, {{"carol", "550 no carol here\r\n"}}),
                     false,
                     true,
                     "no carol here",
                     false,
                     {"DATA"},
                     {"RSET"}});
    cases.push_back({"all recipients refused",
                     replying({{"RCPT", "550 nobody here\r\n"}}),
                     false,
                     false,
                     "Subject: greetings",
                     false,
                     {"RSET"},
                     {"DATA", "."}});
    cases.push_back({"temporary refusal of a recipient",
                     replying({}, {{"carol", "451 try later\r\n"}}),
                     true,
                     false,
                     nullptr,
                     true,
                     {"RSET"},
                     {"DATA"}});
    cases.push_back({"MAIL refused for good",
                     replying({{"MAIL", "553 go away\r\n"}}),
                     false,
                     false,
                     "go away",
                     false,
                     {},
                     {"RCPT TO:<bob@remote.test>"}});
    cases.push_back({"MAIL refused for now",
                     replying({{"MAIL", "421 busy\r\n"}}),
                     true,
                     false,
                     nullptr,
                     true,
                     {},
                     {"RCPT TO:<bob@remote.test>"}});
    cases.push_back(
        {"DATA refused", replying({{"DATA", "554 no data\r\n"}}), false, false, "no data", false, {"RSET"}, {"."}});
    cases.push_back(
        {"message refused at its end", replying({{".", "554 spam\r\n"}}), false, true, "spam", false, {"."}, {}});
    cases.push_back(
        {"message deferred at its end", replying({{".", "452 full\r\n"}}), true, true, nullptr, true, {"."}, {}});
    scripted::Script greeting;
    greeting.greeting = "554 not today\r\n";
    cases.push_back({"554 greeting", greeting, true, false, nullptr, true, {}, {"MAIL FROM:<alice@example.org>"}});
    cases.push_back({"EHLO and then HELO refused",
                     replying({{"EHLO", "500 what\r\n"}, {"HELO", "501 who are you\r\n"}}),
                     true,
                     false,
                     nullptr,
                     true,
                     {"QUIT"},
                     {"MAIL FROM:<alice@example.org>"}});
    cases.push_back({"EHLO refused for now",
                     replying({{"EHLO", "421 closing\r\n"}}),
                     true,
                     false,
                     nullptr,
                     true,
                     {"QUIT"},
                     {std::string("HELO ") + Sock_HostName(), "MAIL FROM:<alice@example.org>"}});

    long clock = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock += 100000; // the retry state of the case before has expired
        at(clock);
        RemoveTree(shared->workspace() + "/Router");
        serve(c.script);
        std::string id = std::string("id-") + std::to_string(clock);
        std::string file = queue("remote.test", message(id));
        EXPECT_GE(transmit("remote.test"), 0);
        EXPECT_EQ(FileExists(file), c.kept);
        EXPECT_EQ(server_->connections(), 1);
        EXPECT_EQ(server_->messages().size(), c.delivered ? 1u : 0u);
        std::vector<std::string> lines = server_->lines();
        for (const std::string& line : c.sent)
            EXPECT_TRUE(contains(lines, line)) << line;
        for (const std::string& line : c.notSent)
            EXPECT_FALSE(contains(lines, line)) << line;

        std::vector<std::string> reports = filesOf(shared->workspace() + "/Router");
        EXPECT_EQ(reports.size(), c.report == nullptr ? 0u : 1u);
        if (c.report != nullptr && reports.size() == 1) {
            std::string report = ReadFile(reports[0]);
            EXPECT_EQ(report.rfind("MAIL FROM:<>\r\nRCPT TO:<alice@example.org>\r\nDATA\r\n", 0), 0u) << report;
            EXPECT_NE(report.find(c.report), std::string::npos) << report;
            EXPECT_NE(report.find(kServer), std::string::npos) << report; // the rejecting host
            EXPECT_NE(report.find("id " + id), std::string::npos) << report;
        }
        EXPECT_EQ(volatileValue(kServer, RETRY_TIME) != "<none>", c.retry);
        if (c.retry) {
            EXPECT_EQ(volatileValue(kServer, RETRY_INTERVAL), "120");
        }
        RemoveTree(targetDirectory("remote.test"));
    }
}

TEST_F(SenderTest, ReportsNameEachRefusedRecipientAndAllRefusedIsLoggedOnce)
{
    serve(replying({}, {{"carol", "550 no carol here\r\n"}}));
    queue("remote.test", message("id-one"));
    EXPECT_EQ(transmit("remote.test"), 0);
    std::vector<std::string> reports = filesOf(shared->workspace() + "/Router");
    ASSERT_EQ(reports.size(), 1u);
    std::string report = ReadFile(reports[0]);
    EXPECT_NE(report.find("carol@remote.test:\r\n\tno carol here\r\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("bob@remote.test:"), std::string::npos) << report;
    EXPECT_TRUE(contains(server_->lines(), "RCPT TO:<carol@remote.test>"));
    ASSERT_EQ(server_->messages().size(), 1u); // for bob

    RemoveTree(shared->workspace() + "/Router");
    serve(replying({{"RCPT", "550 nobody\r\n"}}));
    queue("remote.test", message("id-all"));
    EXPECT_EQ(transmit("remote.test"), 0);
    reports = filesOf(shared->workspace() + "/Router");
    ASSERT_EQ(reports.size(), 1u);
    report = ReadFile(reports[0]);
    EXPECT_NE(report.find("bob@remote.test:\r\n\tnobody\r\n"), std::string::npos);
    EXPECT_NE(report.find("carol@remote.test:\r\n\tnobody\r\n"), std::string::npos);
    EXPECT_NE(report.find("The rejected message follows:\r\n\r\nReceived: from client"), std::string::npos);
    EXPECT_NE(report.find("\r\n..leading dot\r\n.\r\n"), std::string::npos);
    std::vector<Record> whole = logRecords("MessageOperations", "Entire message rejected by remote host");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0]["Received-ID"], "id-all");
    EXPECT_EQ(whole[0]["Hostname"], kServer);
    EXPECT_EQ(logRecords("MessageOperations", "Message transmitted").size(), 1u); // id-one only
}

// Files of this process may grow to at most bytes (0: no limit) while it
// lives; a write beyond fails instead of raising a signal.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(SenderTest, AReportThatCannotBeWrittenIsLoggedAsLostAndKeepsAFileNothingWasSentOf)
{
    struct Case {
        const char* name;
        scripted::Script script;
        bool kept;      // the file stays for a later run
        bool delivered; // the server got the message text
    };
    std::vector<Case> cases;
    cases.push_back({"one recipient refused", replying({}, {{"carol", "550 no carol here\r\n"}}), false, true});
    cases.push_back({"all recipients refused", replying({{"RCPT", "550 nobody here\r\n"}}), true, false});
    // A text larger than the files may grow while it is sent: its copy in
    // the report can't be written.
    std::string text = message("id-big");
    std::string body;
    for (int i = 0; i < 4096; i++)
        body += std::string(62, 'a' + i % 26) + "\r\n";
    text.insert(text.find("Hello.\r\n"), body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(shared->workspace() + "/Router");
        const std::string errorsLog = shared->workspace() + "/Logs/Errors";
        size_t errorsBefore = ReadLogText(errorsLog).size();
        serve(c.script);
        std::string file = queue("remote.test", text);
        {
            FileSizeLimit limit(64 * 1024);
            EXPECT_EQ(transmit("remote.test"), 0);
        }
        EXPECT_EQ(FileExists(file), c.kept);
        EXPECT_EQ(server_->messages().size(), c.delivered ? 1u : 0u);
        EXPECT_TRUE(filesOf(shared->workspace() + "/Router").empty());
        // One record: the loss, then the failed write that caused it.
        std::string logged = ReadLogText(errorsLog).substr(errorsBefore);
        EXPECT_EQ(ParseLogRecords(logged).size(), 1u) << logged;
        EXPECT_NE(logged.find("\r\nError: Non-delivery information lost during transfer\r\n"), std::string::npos)
            << logged;
        RemoveTree(file);
    }
}

TEST_F(SenderTest, BadAndTruncatedFilesGoToTheDeadLettersAndAreNeverEndedWithDot)
{
    struct Case {
        const char* name;
        std::string contents;
        bool connectionDropped; // the server saw the message text start but no "."
    };
    std::string whole = message("id-x");
    std::vector<Case> cases = {
        {"RCPT line first", "RCPT TO:<bob@remote.test>\r\nDATA\r\nx\r\n.\r\n", false},
        {"message without its end", whole.substr(0, whole.size() - 3), true},
        {"NUL in a recipient", std::string("MAIL FROM:<a@b>\r\nRCPT TO:<bob@remote.test\0x>\r\nDATA\r\n.\r\n", 51),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(shared->workspace() + "/Mailboxes");
        serve(replying({}));
        std::string file = queue("remote.test", c.contents);
        queue("remote.test", message("id-next"), "BBBBBBBB");
        EXPECT_GE(transmit("remote.test"), 0);
        EXPECT_FALSE(FileExists(file));
        EXPECT_EQ(filesOf(shared->workspace() + "/Mailboxes/DeadLetters").size(), 1u);
        std::vector<std::string> lines = server_->lines();
        if (c.connectionDropped) {
            EXPECT_TRUE(contains(lines, "| Hello."));
            EXPECT_FALSE(contains(lines, "."));
            EXPECT_TRUE(server_->messages().empty());
        }
        // The failure is in "Errors", and no record there is empty.
        std::vector<Record> errors = logRecords("Errors", "");
        EXPECT_FALSE(errors.empty());
        for (Record& e : errors)
            EXPECT_FALSE(e["Error"].empty());
        // Nothing of the bad file reached the server's command lines.
        for (const std::string& line : lines)
            EXPECT_EQ(line.find('\0'), std::string::npos);
        RemoveTree(targetDirectory("remote.test"));
    }
}

// The whole literal, NUL characters included.
template <size_t N> std::string withNul(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// Whether every connection the server saw carried a message: a MAIL line,
// and the text ended with ".".
bool everySessionCarriesAMessage(scripted::Server& server)
{
    for (const std::vector<std::string>& lines : server.sessions())
        if (!contains(lines, "MAIL FROM:<alice@example.org>") || !contains(lines, "."))
            return false;
    return true;
}

TEST_F(SenderTest, AFileThatCannotBeSentOpensNoConnection)
{
    struct Case {
        const char* name;
        std::string contents;
        const char* outcome; // "dead letters", or the reason of the report in "Router"
    };
    const std::vector<Case> cases = {
        {"empty file", "", "dead letters"},
        {"RCPT line first", "RCPT TO:<bob@remote.test>\r\nDATA\r\nx\r\n.\r\n", "dead letters"},
        {"NUL in MAIL", withNul("MAIL FROM:<a\0b>\r\nRCPT TO:<bob@remote.test>\r\nDATA\r\n.\r\n"), "dead letters"},
        {"NUL in a recipient", withNul("MAIL FROM:<a@b>\r\nRCPT TO:<bob@remote.test\0x>\r\nDATA\r\n.\r\n"),
         "dead letters"},
        {"no recipients", "MAIL FROM:<a@b>\r\nDATA\r\nx\r\n.\r\n", "Message has no recipients to process"},
        {"no DATA", "MAIL FROM:<a@b>\r\nRCPT TO:<bob@remote.test>\r\nx\r\n.\r\n", "Bad message: no DATA command"},
    };
    for (const Case& c : cases) {
        for (bool withGood : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withGood ? ", beside a good file" : ", alone"));
            for (const char* d : {"Mailboxes", "Router"})
                RemoveTree(shared->workspace() + "/" + d);
            serve(replying({}));
            std::string bad = queue("remote.test", c.contents);
            if (withGood)
                queue("remote.test", message("id-good"), "BBBBBBBB");
            EXPECT_EQ(transmit("remote.test"), 0);
            EXPECT_FALSE(FileExists(bad));
            EXPECT_TRUE(filesOf(targetDirectory("remote.test")).empty());
            // The bad file alone opens no connection; beside a good one, one
            // connection carries the good one.
            EXPECT_EQ(server_->connections(), withGood ? 1 : 0);
            EXPECT_EQ(server_->messages().size(), withGood ? 1u : 0u);
            EXPECT_TRUE(everySessionCarriesAMessage(*server_));
            std::vector<std::string> dead = filesOf(shared->workspace() + "/Mailboxes/DeadLetters");
            std::vector<std::string> reports = filesOf(shared->workspace() + "/Router");
            if (std::string(c.outcome) == "dead letters") {
                EXPECT_EQ(dead.size(), 1u);
                EXPECT_TRUE(reports.empty());
            } else {
                EXPECT_TRUE(dead.empty());
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_NE(ReadFile(reports[0]).find(c.outcome), std::string::npos);
            }
            // No server was involved: nothing is recorded against it.
            EXPECT_EQ(volatileValue(kServer, RETRY_TIME), "<none>");
            RemoveTree(targetDirectory("remote.test"));
        }
    }
}

TEST_F(SenderTest, AllQueuedFilesOfATargetGoOverOneConnection)
{
    serve(replying({}));
    for (const char* name : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"})
        queue("remote.test", message(std::string("id-") + name), name);
    EXPECT_EQ(transmit("remote.test"), 0);
    EXPECT_TRUE(filesOf(targetDirectory("remote.test")).empty());
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(server_->messages().size(), 3u);
    EXPECT_TRUE(everySessionCarriesAMessage(*server_));
    // A run over an empty queue connects to nobody.
    EXPECT_EQ(transmit("remote.test"), 0);
    EXPECT_EQ(server_->connections(), 1);
}

TEST_F(SenderTest, EveryTimeoutEndsTheWaitAndKeepsTheFile)
{
    // Each step in turn is not answered, in lock-step and in command groups
    // (the peer offering PIPELINING): from the step's command on the server
    // says nothing (but to QUIT), so that in a group the replies to the
    // commands behind it do not come either and the client waits for the
    // step's own.  Every step has a time-out of its own: the silent one 1 s,
    // the others 31 s and more, so that a wait that read another step's
    // setting lasts 31 s or longer, beyond the bound below.  The wait ends
    // with the run: a session whose reply did not come is ended at once.
    struct Case {
        const char* setting;
        std::string word; // the command not answered ("" the greeting)
    };
    const std::vector<Case> cases = {
        {"SmtpTimeoutInitial220", ""},  {"SmtpTimeoutAck", "EHLO"},     {"SmtpTimeoutMail250", "MAIL"},
        {"SmtpTimeoutRcpt250", "RCPT"}, {"SmtpTimeoutData354", "DATA"}, {"SmtpTimeoutDot250", "."},
    };
    const double ownTimeout = 1, othersAtLeast = 31;
    long clock = 0;
    for (bool grouped : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.setting) + (grouped ? " (grouped)" : " (lock-step)"));
            nextCase(&clock);
            std::string settings;
            int distinct = static_cast<int>(othersAtLeast);
            for (const Case& other : cases)
                settings += std::string(other.setting) + ": " +
                            (&other == &c ? std::to_string(static_cast<int>(ownTimeout)) : std::to_string(distinct++)) +
                            "\r\n";
            configure(settings);
            // When the silent step began: its command came, or the
            // connection for the greeting.
            auto began = std::make_shared<std::atomic<double>>(0.0);
            scripted::Script s;
            if (c.word.empty())
                s.greeting = "";
            s.reply = [word = c.word, began, grouped](const std::string& line) {
                if (line.rfind("QUIT", 0) == 0)
                    return scripted::DefaultReply(line);
                if (*began > 0)
                    return std::string();
                if (!word.empty() && line.compare(0, word.size(), word) == 0) {
                    *began = Clock_Monotonic();
                    return std::string();
                }
                if (grouped && line.rfind("EHLO", 0) == 0)
                    return std::string("250-sink\r\n250 PIPELINING\r\n");
                return scripted::DefaultReply(line);
            };
            serve(s);
            std::string file = queue("remote.test", message("id-silent"));
            double started = Clock_Monotonic();
            if (c.word.empty())
                *began = started;
            transmit("remote.test");
            double waited = Clock_Monotonic() - began->load();
            ASSERT_GT(began->load(), 0.0) << "the step was never reached";
            if (grouped && c.word == "RCPT") {
                // Both RCPT lines came before any reply: a group, not lock-step.
                EXPECT_GE(server_->ahead().at(0), 1);
            }
            // Ended by its own time-out: not before it, and well before any
            // other step's.
            EXPECT_GE(waited, ownTimeout - 0.05);
            EXPECT_LT(waited, othersAtLeast - 1);
            EXPECT_TRUE(FileExists(file));
            EXPECT_NE(volatileValue(kServer, RETRY_TIME), "<none>");
            server_.reset();
        }
    }
}

TEST_F(SenderTest, AddressLiteralTargetIsSentToItself)
{
    configure("", false);
    serve(replying({}));
    std::string file = queue(kServer, message("id-literal"));
    EXPECT_EQ(transmit(kServer), 0);
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(server_->messages().size(), 1u);
}

TEST_F(SenderTest, UnknownTargetDomainNonDeliversTheWholeQueue)
{
    // Without a relay, the domain's MX look-up says the domain does not exist.
    fakedns::TestServer dns("127.0.0.1", 0, fakedns::Code(3));
    ASSERT_TRUE(dns.ok());
    WriteFile(shared->file("services"), "domain\t" + std::to_string(dns.port()) + "/udp\n");
    ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1"), 0);
    configure("", false);
    Dns_Forget();
    std::string first = queue("nowhere.test", message("id-a"), "AAAAAAAA");
    std::string second = queue("nowhere.test", message("id-b"), "BBBBBBBB");
    EXPECT_EQ(transmit("nowhere.test"), 0);
    EXPECT_FALSE(FileExists(first));
    EXPECT_FALSE(FileExists(second));
    std::vector<std::string> reports = filesOf(shared->workspace() + "/Router");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(ReadFile(reports[0]).find("Target domain does not exist"), std::string::npos);
}

TEST_F(SenderTest, PreferredExchangerRefusingIsSkippedUntilItsRetryTime)
{
    // mx 10 is 127.0.0.3, where nothing listens; mx 20 is the scripted server.
    fakedns::TestServer dns("127.0.0.1", 0, [](const fakedns::Query& q) {
        fakedns::Msg m;
        if (q.type == fakedns::TYPE_MX) {
            m = fakedns::Reply(q, 2);
            fakedns::Mx(m, 10, "127.0.0.3");
            fakedns::Mx(m, 20, "127.0.0.2");
        } else {
            m = fakedns::Reply(q, 1);
            fakedns::A(m, 127, 0, 0, q.name == "127.0.0.3" ? 3 : 2);
        }
        return std::vector<fakedns::Datagram>{{m.b}};
    });
    ASSERT_TRUE(dns.ok());
    ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1"), 0);
    configure("", false);
    serve(replying({}));
    WriteFile(shared->file("services"),
              "smtp\t" + std::to_string(server_->port()) + "/tcp\ndomain\t" + std::to_string(dns.port()) + "/udp\n");
    Dns_Forget();

    std::string file = queue("two.test", message("id-two"));
    EXPECT_EQ(transmit("two.test"), 0);
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(server_->messages().size(), 1u);
    EXPECT_EQ(volatileValue("127.0.0.3", RETRY_INTERVAL), "120");
    EXPECT_EQ(volatileValue("127.0.0.3", RETRY_LATESTSTATUS), "-1");
    EXPECT_EQ(volatileValue("127.0.0.2", RETRY_TIME), "<none>");
    std::vector<Record> failed = logRecords("SmtpOperations", "Outbound SMTP establishment failure");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["Hostname"], "127.0.0.3");
    EXPECT_EQ(failed[0]["Severity"], "Retryable");

    // Within its interval the first is not tried; after it, it is, and its
    // next failure doubles the interval.
    at(119);
    queue("two.test", message("id-three"));
    EXPECT_EQ(transmit("two.test"), 0);
    EXPECT_EQ(logRecords("SmtpOperations", "Outbound SMTP establishment failure").size(), 1u);
    at(120);
    queue("two.test", message("id-four"));
    EXPECT_EQ(transmit("two.test"), 0);
    EXPECT_EQ(logRecords("SmtpOperations", "Outbound SMTP establishment failure").size(), 2u);
    EXPECT_EQ(volatileValue("127.0.0.3", RETRY_INTERVAL), "240");
    EXPECT_EQ(server_->messages().size(), 3u);
}

TEST_F(SenderTest, ReadReplyTable)
{
    struct Case {
        std::string sent;
        int result;
        std::string code, word, text;
    };
    const std::vector<Case> cases = {
        {"250 OK fine\r\n", 0, "250", "OK", "OK fine"},
        {"\r\n\r\n220 after empty lines\r\n", 0, "220", "after", "after empty lines"},
        {"250-first\r\n250-second\r\n250 last\r\n", 0, "250", "first", "first"},
        {"250-" + std::string(3000, 'x') + "\r\n250 end\r\n", 0, "250", std::string(1019, 'x'), std::string(1019, 'x')},
        {"25\r\n", -1, "", "", ""},
        {"650 too high\r\n", -1, "", "", ""},
        {"260 second digit\r\n", -1, "", "", ""},
        {"abc\r\n", -1, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 40));
        scripted::Script s;
        s.greeting = c.sent + "999 trailing marker\r\n";
        serve(s);
        BufIo* connection = nullptr;
        ASSERT_EQ(Sock_Connect("127.0.0.2", "smtp", 25, &connection), 0);
        SmtpReply reply;
        ErrMsg_Clear();
        EXPECT_EQ(Smtp_ReadReply(&connection, 5, &reply), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(reply.digit, 3), c.code);
            EXPECT_EQ(reply.word, c.word);
            EXPECT_EQ(reply.text, c.text);
        } else {
            EXPECT_STREQ(ErrMsg_Text(0), "Invalid SMTP response");
        }
        Sock_Disconnect(&connection);
    }
}

TEST_F(SenderTest, SlowReplyRenewsTheLeaseAndKeepsWhatEachSliceRead)
{
    // The reply comes in two parts 1.5 s apart while the wait is cut into
    // slices of 1 s: the part read before a slice ended is kept, and the
    // lease is renewed (the clock has moved past a quarter of its period).
    scripted::Script s;
    s.greeting = "";
    s.greetingParts = {"2", "50 slow but sure\r\n"};
    s.partPauseMs = 1500;
    serve(s);
    Smtp_SetRenewSlice(1);
    BufIo* connection = nullptr;
    ASSERT_EQ(Sock_Connect("127.0.0.2", "smtp", 25, &connection), 0);
    std::string directory = targetDirectory("slow.test");
    CheckinLease* lease = nullptr;
    ASSERT_EQ(Checkin_Begin(directory.c_str(), SENDER_LEASEPERIOD, 0, &lease), 0);
    at(100);
    SmtpReply reply;
    EXPECT_EQ(Smtp_ReadReply(&connection, 10, &reply, lease), 0);
    EXPECT_EQ(std::string(reply.digit, 3), "250");
    EXPECT_STREQ(reply.text, "slow but sure");
    char date[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(base_ + 100, date);
    EXPECT_EQ(volatileValue("slow.test", "LastServerCheckin"), date);
    // Without a lease the same wait is one time-out.
    s.greetingParts = {"2", "50 late\r\n"};
    serve(s);
    Sock_Disconnect(&connection);
    ASSERT_EQ(Sock_Connect("127.0.0.2", "smtp", 25, &connection), 0);
    EXPECT_LT(Smtp_ReadReply(&connection, 1, &reply), 0);
    Sock_Disconnect(&connection);
    Checkin_End(&lease);
    Smtp_SetRenewSlice(0);
}

// ---------------------------------------------------------------------------
// Scanning.

namespace {

std::vector<std::string> started;
int startFails = 0;

int recordStart(const char* target)
{
    if (startFails > 0) {
        startFails--;
        ErrMsg_PostMessage("Can't create thread");
        return -1;
    }
    started.push_back(target);
    return 1;
}

std::vector<int> sleeps;

void recordSleep(int seconds)
{
    sleeps.push_back(seconds);
}

} // namespace

class SenderScanTest : public SenderTest {
protected:
    void SetUp() override
    {
        SenderTest::SetUp();
        started.clear();
        sleeps.clear();
        startFails = 0;
        Sender_SetStarter(recordStart);
        Sender_SetSleep(recordSleep);
        domains_ = shared->workspace() + "/Domains";
        RemoveTree(domains_);
    }
    void TearDown() override
    {
        Sender_FreeRunning(&running_);
        SenderTest::TearDown();
    }
    int scan() { return Sender_ScanDomains(domains_.c_str(), &running_); }

    std::string domains_;
    SenderRunning* running_ = nullptr;
};

TEST_F(SenderScanTest, TargetNamesFollowTheDirectoryChains)
{
    for (const char* target : {"[10.1.2.3]", "[10.1.2", "[10.1", "[10", "example.com", "com"})
        queue(target, message("id"));
    ASSERT_EQ(Store_CreateDirectory((domains_ + "/org/empty").c_str()), 0); // no ".821" files
    ASSERT_EQ(Store_CreateDirectory((domains_ + "/@hidden").c_str()), 0);
    WriteFile(domains_ + "/@hidden/AAAAAAAA.821", message("id"));
    EXPECT_EQ(scan(), 1);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"[10", "[10.1", "[10.1.2", "[10.1.2.3]", "com", "example.com"}));
    // Each started target is leased now: the next scan leaves it alone.
    started.clear();
    EXPECT_EQ(scan(), 0);
    EXPECT_TRUE(started.empty());
}

TEST_F(SenderScanTest, WaitingTargetsAreSkippedAndActivityMakesThemDue)
{
    std::string directory = targetDirectory("wait.test");
    queue("wait.test", message("id"));
    char date[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(base_ + 600, date);
    int slot = Retry_ActivitySlot("mx.wait.test");
    char pair[16];
    std::snprintf(pair, sizeof pair, "%01X=%04X", slot, Retry_ActivityCounter(slot));
    ASSERT_EQ(VolAttr_Write(directory.c_str(), RETRY_EARLIESTTIME, 1, 7700, date), 0);
    ASSERT_EQ(VolAttr_Write(directory.c_str(), RETRY_ACTIVITYMAP, 1, 7700, pair), 0);
    EXPECT_EQ(scan(), 0);
    // A success of its server for another target makes it due at once.
    ASSERT_EQ(Retry_RecordOutcome("mx.wait.test", 0), 0);
    EXPECT_EQ(scan(), 1);
    EXPECT_EQ(started, std::vector<std::string>{"wait.test"});
}

TEST_F(SenderScanTest, AFailedStartEndsTheStampSoTheTargetIsTakenNextTime)
{
    queue("fail.test", message("id"));
    startFails = 1;
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(Checkin_IsAlive(targetDirectory("fail.test").c_str(), SENDER_LEASEPERIOD, 0), 0);
    EXPECT_EQ(scan(), 1);
    EXPECT_EQ(started, std::vector<std::string>{"fail.test"});
}

TEST_F(SenderScanTest, SixteenRunningMakeTheScanWaitForAFreeSlot)
{
    configure("WorkPollInterval: 7\r\n");
    std::vector<std::string> directories;
    for (int i = 0; i < SENDER_TRANSMITTERS + 1; i++) {
        std::string target = "t" + std::to_string(100 + i) + ".test";
        queue(target, message("id"));
        directories.push_back(targetDirectory(target));
    }
    // Once 16 run, the wait ends the lease of the first of them.
    Sender_SetSleep([](int seconds) {
        sleeps.push_back(seconds);
        std::string directory = shared->workspace() + "/Domains/test/" + started.front().substr(0, 4);
        CheckinLease* lease = nullptr;
        Checkin_Begin(directory.c_str(), SENDER_LEASEPERIOD, 0, &lease);
        Checkin_End(&lease);
    });
    EXPECT_EQ(scan(), 1);
    EXPECT_EQ(sleeps, std::vector<int>{7});
    EXPECT_EQ(started.size(), static_cast<size_t>(SENDER_TRANSMITTERS + 1));
}

namespace {

// Starts recorded from the module's own thread.
std::mutex arrivedLock;
std::condition_variable arrivedChanged;
std::vector<std::string> arrivedStarts;

int recordArrivedStart(const char* target)
{
    std::lock_guard<std::mutex> guard(arrivedLock);
    arrivedStarts.push_back(target);
    arrivedChanged.notify_all();
    return 1;
}

// Waits (a minute at most) until target was started; the starts so far.
std::vector<std::string> awaitStart(const std::string& target)
{
    std::unique_lock<std::mutex> guard(arrivedLock);
    arrivedChanged.wait_for(guard, std::chrono::seconds(60), [&] {
        return std::find(arrivedStarts.begin(), arrivedStarts.end(), target) != arrivedStarts.end();
    });
    return arrivedStarts;
}

void publishIn(const std::string& directory, const std::string& contents)
{
    BufIo* file = nullptr;
    ASSERT_EQ(Store_CreateFile(directory.c_str(), "821", &file), 0);
    EXPECT_GE(BufIo_Write(&file, contents.data(), static_cast<int>(contents.size())), 0);
    EXPECT_EQ(Store_CloseFile(&file), 0);
}

} // namespace

// The module's whole scans come an hour apart here ("WorkPollInterval"):
// each start within the minute the test waits is a wake-up's.
TEST_F(SenderScanTest, AQueuedFileWakesTheModuleForItsTargetOnly)
{
    configure("WorkPollInterval: 3600\r\n");
    {
        std::lock_guard<std::mutex> guard(arrivedLock);
        arrivedStarts.clear();
    }
    Sender_SetStarter(recordArrivedStart);
    ASSERT_EQ(Store_CreateDirectory(domains_.c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> scans{0};
    std::thread module([&] { Sender_Watch(domains_.c_str(), &stop, &scans); });
    for (int i = 0; i < 6000 && scans.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(scans.load(), 1); // over an empty "Domains": nothing started

    publishIn(targetDirectory("wake.test"), message("id-1"));
    EXPECT_EQ(awaitStart("wake.test"), std::vector<std::string>{"wake.test"});
    // Its lease held, a second file starts no second transmitter; the
    // next target's start shows that the second file was looked at.
    publishIn(targetDirectory("wake.test"), message("id-2"));
    publishIn(targetDirectory("[127.0.0.9]"), message("id-3"));
    EXPECT_EQ(awaitStart("[127.0.0.9]"), (std::vector<std::string>{"wake.test", "[127.0.0.9]"}));
    EXPECT_EQ(scans.load(), 1);

    stop = true;
    Wake_Raise(Wake_Signal(domains_.c_str(), 1));
    module.join();
}

TEST_F(SenderScanTest, DirectoriesNameTheirTargets)
{
    const char* d = "/w/Domains";
    struct Case {
        const char* directory;
        const char* target;
    } cases[] = {
        {"/w/Domains/com/example", "example.com"},
        {"/w/Domains/org", "org"},
        {"/w/Domains/[10/1/2/3]", "[10.1.2.3]"},
        {"/w/Domains/[10", "[10"},
        {"/w/Domains/@hidden/x", ""},
        {"/w/Domains", ""},
        {"/w/Other/com", ""},
        {"/w/DomainsX/com", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sender_TargetOfDirectory(d, c.directory), c.target) << c.directory;
}

TEST_F(SenderTest, QueuedFilesAreSentOldestFirstAndOneQueuedMeanwhileGoesOnTheSameConnection)
{
    std::string directory = targetDirectory("order.test");
    std::atomic<int> dots{0};
    scripted::Script script;
    script.reply = [&](const std::string& line) {
        // While the first message is being sent, one more is queued.
        if (line == "." && dots++ == 0)
            publishIn(directory, message("id-4"));
        return scripted::DefaultReply(line);
    };
    serve(script);
    // Store names made out of their order ("Z" is 21, "0" is 22 in the
    // alphabet): sent in the order they stand for.
    time_t now = time(nullptr);
    const std::pair<time_t, unsigned> stamps[] = {{now - 1, 5}, {now - 1, 21}, {now - 1, 22}, {now - 1, 900}};
    for (int i : {3, 1, 0, 2}) {
        char name[16];
        Store_FormatName(stamps[i].first, stamps[i].second, name);
        queue("order.test", message("id-" + std::to_string(i)), name);
    }
    EXPECT_EQ(transmit("order.test"), 0);
    std::vector<std::string> ids;
    for (const std::string& text : server_->messages())
        ids.push_back(text.substr(text.find("\tid ") + 4, 4));
    EXPECT_EQ(ids, (std::vector<std::string>{"id-0", "id-1", "id-2", "id-3", "id-4"}));
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_TRUE(everySessionCarriesAMessage(*server_));
    EXPECT_TRUE(filesOf(directory).empty());
}

TEST_F(SenderTest, AFileQueuedAsTheRunEndsIsLeftToTheModuleWithItsPlace)
{
    // Queued while the server answers QUIT: after the last walk, and while
    // the module, woken for it, still saw the run's lease and let it be.
    std::string directory = targetDirectory("late.test");
    char domains[STORE_PATHSIZE];
    ASSERT_EQ(Target_NameDirectory("", 0, domains), 1);
    WakeSignal* arrivals = Wake_Signal(domains, 1);
    std::vector<std::string> places;
    Wake_TakePlaces(arrivals, &places); // what cases before this one left
    places.clear();
    scripted::Script script;
    script.reply = [&](const std::string& line) {
        if (line == "QUIT") {
            publishIn(directory, message("id-late"));
            Wake_TakePlaces(arrivals, &places); // as the module takes them
        }
        return scripted::DefaultReply(line);
    };
    serve(script);
    queue("late.test", message("id-first"));
    EXPECT_EQ(transmit("late.test"), 0);
    EXPECT_EQ(places, std::vector<std::string>{directory});
    // The run's end hands the place to the module again.
    EXPECT_EQ(Wake_TakePlaces(arrivals, &places), 1);
    EXPECT_EQ(places, std::vector<std::string>{directory});
    EXPECT_EQ(filesOf(directory).size(), 1u);
}

namespace {

// A message from returnPath to recipients (at remote.test), with its
// Received-ID.
std::string envelope(const std::string& id, const std::string& returnPath, const std::vector<std::string>& recipients)
{
    std::string text = "MAIL FROM:<" + returnPath + ">\r\n";
    for (const std::string& r : recipients)
        text += "RCPT TO:<" + r + "@remote.test>\r\n";
    return text + "DATA\r\nReceived: from client\r\n\tby mx.example.org (test listener)\r\n\tid " + id +
           ";\r\n\tMon, 01 Jan 2024 00:00:00 +0000\r\nSubject: " + id + "\r\n\r\nHello.\r\n.\r\n";
}

// Every reply waited for 10 s at most.
const char* const kTenSecondWaits = "SmtpTimeoutMail250: 10\r\nSmtpTimeoutRcpt250: 10\r\nSmtpTimeoutData354: 10\r\n"
                                    "SmtpTimeoutDot250: 10\r\nSmtpTimeoutAck: 10\r\n";

// Every reply waited for 5 s at most.
const char* const kFiveSecondWaits = "SmtpTimeoutMail250: 5\r\nSmtpTimeoutRcpt250: 5\r\nSmtpTimeoutData354: 5\r\n"
                                     "SmtpTimeoutDot250: 5\r\nSmtpTimeoutAck: 5\r\n";

// Files queued in this order.
void queueInOrder(const std::string& target, const std::vector<std::string>& files)
{
    std::string directory = targetDirectory(target);
    time_t now = time(nullptr);
    unsigned n = 1;
    for (const std::string& contents : files) {
        char name[16];
        Store_FormatName(now - 1, n++, name);
        WriteFile(directory + "/" + name + ".821", contents);
    }
}

void queueTwo(const std::string& target, const std::string& first, const std::string& second)
{
    queueInOrder(target, {first, second});
}

// The command lines of a session (the message text left out).
std::vector<std::string> commandsOf(const std::vector<std::string>& session)
{
    std::vector<std::string> commands;
    for (const std::string& line : session)
        if (line.rfind("| ", 0) != 0)
            commands.push_back(line);
    return commands;
}

// The Received-IDs of the messages a server got whole.
std::vector<std::string> idsReceived(scripted::Server& server)
{
    std::vector<std::string> ids;
    for (const std::string& text : server.messages()) {
        size_t at = text.find("\tid ");
        ids.push_back(at == std::string::npos ? "?" : text.substr(at + 4, text.find(';', at) - at - 4));
    }
    return ids;
}

} // namespace

TEST_F(SenderTest, TheDialogueWithAndWithoutCommandGroups)
{
    const std::string host = Sock_HostName();
    struct Case {
        const char* name;
        std::string ehlo;               // the reply to EHLO
        std::string helo;               // the reply to HELO, when EHLO is refused
        bool grouped;                   // the peer answers MAIL and RCPT only once DATA came
        std::vector<std::string> hello; // the session's first lines
    };
    const std::vector<Case> cases = {
        {"EHLO offers PIPELINING", "250-sink\r\n250-SIZE 1000000\r\n250 pipelining\r\n", "", true, {"EHLO " + host}},
        {"EHLO offers other extensions",
         "250-sink\r\n250-SIZE 1000000\r\n250 PIPELININGX\r\n",
         "",
         false,
         {"EHLO " + host}},
        {"EHLO refused", "502 not here\r\n", "250 sink\r\n", false, {"EHLO " + host, "HELO " + host}},
        {"only HELO's reply names PIPELINING",
         "500 what\r\n",
         "250-sink\r\n250 PIPELINING\r\n",
         false,
         {"EHLO " + host, "HELO " + host}},
    };
    // A client that waited for each reply would wait out "SmtpTimeoutMail250"
    // with the grouping peer, and fail; one that took a reply for the wrong
    // command waits 10 s at most for one that never comes.
    configure(kTenSecondWaits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(shared->workspace() + "/Domains");
        auto held = std::make_shared<std::string>();
        scripted::Script script;
        script.reply = [c, held](const std::string& line) {
            std::string word = line.substr(0, 4);
            if (word == "EHLO")
                return c.ehlo;
            if (word == "HELO")
                return c.helo;
            if (c.grouped && (word == "MAIL" || word == "RCPT")) {
                *held += scripted::DefaultReply(line);
                return std::string();
            }
            std::string answer = *held + scripted::DefaultReply(line);
            held->clear();
            return answer;
        };
        serve(script);
        queueTwo("remote.test", envelope("id-a", "alice@example.org", {"bob"}),
                 envelope("id-b", "alice@example.org", {"dave"}));
        EXPECT_EQ(transmit("remote.test"), 0);
        EXPECT_EQ(idsReceived(*server_), (std::vector<std::string>{"id-a", "id-b"}));
        std::vector<std::string> expected = c.hello;
        for (const char* who : {"bob", "dave"})
            for (const std::string& line :
                 {std::string("MAIL FROM:<alice@example.org>"), "RCPT TO:<" + std::string(who) + "@remote.test>",
                  std::string("DATA"), std::string(".")})
                expected.push_back(line);
        expected.emplace_back("QUIT");
        ASSERT_EQ(server_->sessions().size(), 1u);
        EXPECT_EQ(commandsOf(server_->sessions()[0]), expected);
        if (!c.grouped) {
            EXPECT_EQ(server_->ahead(), std::vector<int>{0}) << "a command sent before the reply it waits for";
        }
        EXPECT_TRUE(filesOf(targetDirectory("remote.test")).empty());
    }
}

TEST_F(SenderTest, AMessageWithSeveralRecipientsSendsDataOnceTheirRepliesCame)
{
    // A group of MAIL and both RCPT lines; DATA only after their replies,
    // so that a recipient refused for now never leaves a "354" behind.
    configure(kTenSecondWaits);
    auto rcpts = std::make_shared<int>(0);
    auto dataEarly = std::make_shared<bool>(false);
    scripted::Script script;
    script.reply = [rcpts, dataEarly](const std::string& line) {
        std::string word = line.substr(0, 4);
        if (word == "EHLO")
            return std::string("250-sink\r\n250 PIPELINING\r\n");
        if (word == "RCPT") {
            ++*rcpts;
            return std::string(line.find("carol") != std::string::npos ? "451 try later\r\n" : "250 ok\r\n");
        }
        if (word == "DATA")
            *dataEarly = true;
        return scripted::DefaultReply(line);
    };
    serve(script);
    std::string file = queue("remote.test", message("id-two"));
    EXPECT_GE(transmit("remote.test"), 0);
    EXPECT_TRUE(FileExists(file));
    EXPECT_EQ(*rcpts, 2);
    EXPECT_FALSE(*dataEarly);
    EXPECT_TRUE(contains(server_->lines(), "RSET"));
    EXPECT_TRUE(server_->messages().empty());
}

TEST_F(SenderTest, ARefusalInAGroupLandsOnItsOwnMessage)
{
    // A peer offering PIPELINING that keeps its state as a real one does:
    // after a refused MAIL every RCPT and DATA is answered 503, DATA with
    // no recipient 554.  The first file is refused somewhere in its group;
    // the second, behind it on the same connection, must go through.
    struct Peer {
        bool mail = false;
        int recipients = 0;
        int datas = 0;
        int dots = 0;
    };
    struct Case {
        const char* name;
        std::string first;
        std::string flags; // "data-later", "dot-refused", "dot-later", "open-data" (354 with no recipient)
        std::vector<std::string> received; // the messages the peer got whole
        bool firstKept;
        bool secondKept;
        const char* report; // a text of the report for the first, or null for none
    };
    const std::string b = envelope("id-b", "alice@example.org", {"dave"});
    const std::vector<Case> cases = {
        {"one of two recipients refused",
         envelope("id-a", "alice@example.org", {"bob", "refuse-me"}),
         "",
         {"id-a", "id-b"},
         false,
         false,
         "no such user"},
        {"the only recipient refused",
         envelope("id-a", "alice@example.org", {"refuse-me"}),
         "",
         {"id-b"},
         false,
         false,
         "no such user"},
        {"MAIL refused",
         envelope("id-a", "refused-sender@example.org", {"bob"}),
         "",
         {"id-b"},
         false,
         false,
         "go away"},
        {"the only recipient refused for now",
         envelope("id-a", "alice@example.org", {"later"}),
         "",
         {"id-b"},
         true,
         false,
         nullptr},
        {"DATA refused for now",
         envelope("id-a", "alice@example.org", {"bob"}),
         "data-later",
         {"id-b"},
         true,
         false,
         nullptr},
        {"the message refused at its end",
         envelope("id-a", "alice@example.org", {"bob"}),
         "dot-refused",
         {"id-a", "id-b"},
         false,
         false,
         "spam"},
        {"the message refused for now at its end",
         envelope("id-a", "alice@example.org", {"bob"}),
         "dot-later",
         {"id-a", "id-b"},
         true,
         false,
         nullptr},
        {"354 although the recipient was refused for now",
         envelope("id-a", "alice@example.org", {"later"}),
         "open-data",
         {},
         true,
         true,
         nullptr},
    };
    // A client that took a reply for the wrong command would wait for one
    // that never comes: each wait ends within 10 s.
    configure(kTenSecondWaits);
    long clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase(&clock);
        auto peer = std::make_shared<Peer>();
        scripted::Script script;
        script.reply = [peer, flags = c.flags](const std::string& line) -> std::string {
            std::string word = line.substr(0, 4);
            if (word == "EHLO")
                return "250-sink\r\n250 PIPELINING\r\n";
            if (word == "MAIL") {
                peer->mail = line.find("refused-sender") == std::string::npos;
                peer->recipients = 0;
                return peer->mail ? "250 ok\r\n" : "553 go away\r\n";
            }
            if (word == "RCPT") {
                if (!peer->mail)
                    return "503 MAIL first\r\n";
                if (line.find("refuse-me") != std::string::npos)
                    return "550 no such user\r\n";
                if (line.find("later") != std::string::npos)
                    return "451 try later\r\n";
                peer->recipients++;
                return "250 ok\r\n";
            }
            if (word == "DATA") {
                bool first = peer->datas++ == 0;
                if (first && flags == "open-data")
                    return "354 go ahead\r\n";
                if (!peer->mail)
                    return "503 MAIL first\r\n";
                if (peer->recipients == 0)
                    return "554 no valid recipients\r\n";
                if (first && flags == "data-later")
                    return "451 not now\r\n";
                return "354 go ahead\r\n";
            }
            if (line == ".") {
                peer->mail = false;
                if (peer->dots++ == 0 && flags == "dot-refused")
                    return "554 spam\r\n";
                return peer->dots == 1 && flags == "dot-later" ? "452 full for now\r\n" : "250 queued\r\n";
            }
            if (word == "RSET")
                peer->mail = false;
            return scripted::DefaultReply(line);
        };
        serve(script);
        queueTwo("remote.test", c.first, b);
        std::vector<std::string> queued = filesOf(targetDirectory("remote.test"));
        ASSERT_EQ(queued.size(), 2u);
        EXPECT_EQ(transmit("remote.test"), 0); // a refusal, never a failed connection
        EXPECT_EQ(idsReceived(*server_), c.received);
        EXPECT_EQ(FileExists(queued[0]), c.firstKept);
        EXPECT_EQ(FileExists(queued[1]), c.secondKept);
        EXPECT_EQ(server_->connections(), 1);
        std::vector<std::string> reports = filesOf(shared->workspace() + "/Router");
        ASSERT_EQ(reports.size(), c.report == nullptr ? 0u : 1u);
        if (c.report != nullptr) {
            std::string report = ReadFile(reports[0]);
            EXPECT_NE(report.find(c.report), std::string::npos) << report;
            EXPECT_NE(report.find("id id-a"), std::string::npos) << report;
            EXPECT_EQ(report.find("id-b"), std::string::npos) << report;
        }
        if (c.firstKept && !c.secondKept && c.flags != "dot-later") {
            EXPECT_TRUE(contains(server_->lines(), "RSET")); // the refused envelope cleared
        }
        if (c.secondKept) {
            EXPECT_FALSE(contains(server_->lines(), ".")); // the open text never ended
        }
    }
}

TEST_F(SenderTest, AReplyOutOfStepLosesAndBouncesNothing)
{
    // A peer whose replies do not pair with the client's commands: one
    // reply too many or too few, out of order, of a class that does not fit
    // the command, no reply at all, or a connection gone in the middle.
    // Each scripted reply's text names its command, so that a report naming
    // a text shows which reply it was taken from.  The session ends without a word
    // (no QUIT), each file is kept whole for a later one (the server gets a
    // failure recorded), and a recipient is reported only on a 5xx to its
    // own RCPT.  A second file waits behind the first: it never goes on a
    // stream out of step.  Replies are keyed "MAIL", "RCPT <who>", "DATA"
    // and "." (the first of each), "<greeting>" replaces the greeting; the
    // rest are the usual ones.  A case runs in lock-step ('L') or in command
    // groups ('G', the peer offering PIPELINING).
    struct Case {
        const char* name;
        const char* modes;
        std::vector<std::string> to; // the first file's recipients
        std::map<std::string, std::string> replies;
        bool firstKept;
        const char* report;                // a text of the report of the first file, or null for none
        std::vector<std::string> received; // the messages the peer got whole
        bool retry;                        // the server got a failure recorded
    };
    const std::vector<std::string> two = {"bob", "carol"}, one = {"bob"};
    const std::vector<std::string> none, first = {"id-a"};
    const std::vector<Case> cases = {
        {"an extra 250 after the first RCPT",
         "LG",
         two,
         {{"RCPT bob", "250 bob ok\r\n250 one more\r\n"}},
         true,
         nullptr,
         none,
         true},
        {"an extra 250 after the only RCPT: the reply read for DATA would be 250",
         "LG",
         one,
         {{"RCPT bob", "250 bob ok\r\n250 one more\r\n"}},
         true,
         nullptr,
         none,
         true},
        {"no reply to the first RCPT", "LG", two, {{"RCPT bob", ""}}, true, nullptr, none, true},
        {"no reply to MAIL in a group that holds DATA", "G", one, {{"MAIL", ""}}, true, nullptr, none, true},
        {"the group answered DATA first",
         "G",
         one,
         {{"MAIL", ""}, {"RCPT bob", ""}, {"DATA", "354 data go ahead\r\n250 sender ok\r\n250 bob ok\r\n"}},
         true,
         nullptr,
         none,
         true},
        {"carol's refusal came before bob's RCPT was sent",
         "L",
         two,
         {{"MAIL", "250 sender ok\r\n550 carol unknown\r\n"}, {"RCPT bob", "250 bob ok\r\n"}, {"RCPT carol", ""}},
         true,
         nullptr,
         none,
         true},
        {"354 after the only recipient was refused",
         "G",
         one,
         {{"RCPT bob", "550 no bob\r\n"}},
         false,
         "bob@remote.test:\r\n\tno bob\r\n",
         none,
         false},
        // A refusal followed by the server's end of the connection is a
        // refusal still (the file behind it fails on the closed connection).
        {"MAIL refused for good, then the connection closed",
         "L",
         two,
         {{"MAIL", "553 go away\r\n" + scripted::kClose}},
         false,
         "go away",
         none,
         true},
        {"MAIL refused for good in a group, then the connection closed",
         "G",
         two,
         {{"MAIL", "553 go away\r\n"}, {"RCPT carol", "503 no carol\r\n" + scripted::kClose}},
         false,
         "go away",
         none,
         true},
        {"a line that is no reply", "LG", two, {{"RCPT bob", "hello there\r\n"}}, true, nullptr, none, true},
        {"150 to MAIL", "LG", two, {{"MAIL", "150 sender wait\r\n"}}, true, nullptr, none, true},
        {"199 to a RCPT", "LG", two, {{"RCPT bob", "199 bob what\r\n"}}, true, nullptr, none, true},
        {"600 to a RCPT", "LG", two, {{"RCPT carol", "600 carol what\r\n"}}, true, nullptr, none, true},
        {"220 to a RCPT", "LG", two, {{"RCPT carol", "220 carol hello\r\n"}}, true, nullptr, none, true},
        {"354 to a RCPT", "LG", two, {{"RCPT carol", "354 carol go ahead\r\n"}}, true, nullptr, none, true},
        {"250 to DATA", "LG", two, {{"DATA", "250 data ok\r\n"}}, true, nullptr, none, true},
        {"250 to DATA in a group", "G", one, {{"DATA", "250 data ok\r\n"}}, true, nullptr, none, true},
        {"150 to the final dot: the text may have been taken, it is kept",
         "LG",
         two,
         {{".", "150 dot wait\r\n"}},
         true,
         nullptr,
         first,
         true},
        {"a reply right after the greeting",
         "LG",
         two,
         {{"<greeting>", "220 ready\r\n250 greeting extra\r\n"}},
         true,
         nullptr,
         none,
         true},
        {"a reply right after the reply to the final dot: the text may have been refused, it is kept",
         "L",
         two,
         {{".", "250 queued\r\n550 dot extra\r\n"}},
         true,
         nullptr,
         first,
         true},
        {"a reply right after the reply to the final dot, taken for the next group's",
         "G",
         two,
         {{".", "250 queued\r\n550 dot extra\r\n"}},
         false,
         nullptr,
         first,
         true},
        {"an extra reply after the last refused RCPT",
         "LG",
         two,
         {{"RCPT bob", "550 no bob\r\n"}, {"RCPT carol", "550 no carol\r\n250 one more\r\n"}},
         true,
         nullptr,
         none,
         true},
        {"an extra reply after the reply to RSET",
         "LG",
         two,
         {{"RCPT bob", "451 bob later\r\n"}, {"RSET", "250 reset\r\n550 reset extra\r\n"}},
         true,
         nullptr,
         none,
         true},
        {"the connection gone after a refused RCPT",
         "LG",
         two,
         {{"RCPT bob", "550 no bob\r\n" + scripted::kClose}},
         true,
         nullptr,
         none,
         true},
    };
    configure(kFiveSecondWaits);
    long clock = 0;
    for (const Case& c : cases) {
        for (const char* mode = c.modes; *mode != '\0'; mode++) {
            bool grouped = *mode == 'G';
            SCOPED_TRACE(std::string(c.name) + (grouped ? " (grouped)" : " (lock-step)"));
            nextCase(&clock);
            auto used = std::make_shared<std::set<std::string>>();
            scripted::Script script;
            auto greeting = c.replies.find("<greeting>");
            if (greeting != c.replies.end())
                script.greeting = greeting->second;
            script.reply = [&c, grouped, used](const std::string& line) -> std::string {
                std::string word = line.substr(0, 4);
                if (word == "EHLO")
                    return grouped ? "250-sink\r\n250 PIPELINING\r\n" : "250 sink\r\n";
                std::string key = line == "." ? line : word;
                if (word == "RCPT")
                    key += " " + line.substr(9, line.find('@') - 9);
                auto found = c.replies.find(key);
                if (found != c.replies.end() && used->insert(key).second)
                    return found->second;
                return scripted::DefaultReply(line);
            };
            serve(script);
            const std::string files[] = {envelope("id-a", "alice@example.org", c.to),
                                         envelope("id-b", "alice@example.org", {"dave"})};
            queueInOrder("remote.test", {files[0], files[1]});
            std::vector<std::string> queued = filesOf(targetDirectory("remote.test"));
            ASSERT_EQ(queued.size(), 2u);
            size_t connected = logRecords("SmtpOperations", "Outbound SMTP connection").size();
            transmit("remote.test");
            // A server that says more than its greeting is not greeted.
            EXPECT_EQ(logRecords("SmtpOperations", "Outbound SMTP connection").size() - connected,
                      greeting != c.replies.end() ? 0u : 1u);
            EXPECT_EQ(FileExists(queued[0]), c.firstKept);
            if (c.firstKept) {
                EXPECT_EQ(ReadFile(queued[0]), files[0]); // every recipient left
            }
            EXPECT_EQ(ReadFile(queued[1]), files[1]);
            EXPECT_EQ(idsReceived(*server_), c.received);
            std::vector<std::string> reports = filesOf(shared->workspace() + "/Router");
            EXPECT_EQ(reports.size(), c.report == nullptr ? 0u : 1u) << (reports.empty() ? "" : ReadFile(reports[0]));
            if (c.report != nullptr && reports.size() == 1) {
                std::string report = ReadFile(reports[0]);
                EXPECT_NE(report.find(c.report), std::string::npos) << report;
            }
            EXPECT_EQ(server_->connections(), 1);
            // (A QUIT sent into a message text the peer was given a "354" for
            // is a line of that text.)
            std::vector<std::string> lines = server_->lines();
            EXPECT_FALSE(contains(lines, "QUIT") || contains(lines, "| QUIT"))
                << "a session out of step ended with QUIT";
            EXPECT_EQ(volatileValue(kServer, RETRY_TIME) != "<none>", c.retry);
            server_.reset(); // before the case it answers from goes
        }
    }
}

TEST_F(SenderTest, TheNextMessagesGroupGoesBehindTheDotOfTheOneBefore)
{
    // A peer offering PIPELINING that answers a "." only once the next
    // message's MAIL came (the last "." at once): a client that waited for
    // that reply before sending on would wait out "SmtpTimeoutDot250" and
    // fail.  The dialogue is otherwise the one of groups, in the files' order.
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> received; // the messages the peer got whole, in order
        std::vector<std::string> commands; // between EHLO and QUIT
    };
    const std::string mail = "MAIL FROM:<alice@example.org>";
    auto to = [](const char* who) { return "RCPT TO:<" + std::string(who) + "@remote.test>"; };
    const std::vector<Case> cases = {
        {"three with one recipient each",
         {envelope("id-a", "alice@example.org", {"bob"}), envelope("id-b", "alice@example.org", {"dave"}),
          envelope("id-c", "alice@example.org", {"erin"})},
         {"id-a", "id-b", "id-c"},
         {mail, to("bob"), "DATA", ".", mail, to("dave"), "DATA", ".", mail, to("erin"), "DATA", "."}},
        {"the next with two recipients: its DATA once their replies came",
         {envelope("id-a", "alice@example.org", {"bob"}), envelope("id-b", "alice@example.org", {"dave", "erin"})},
         {"id-a", "id-b"},
         {mail, to("bob"), "DATA", ".", mail, to("dave"), to("erin"), "DATA", "."}},
        {"a file that can't be sent between them is passed over",
         {envelope("id-a", "alice@example.org", {"bob"}),
          "MAIL FROM:<alice@example.org>\r\nRCPT TO:<dave@remote.test>\r\nSubject: no DATA line\r\n",
          envelope("id-c", "alice@example.org", {"erin"})},
         {"id-a", "id-c"},
         {mail, to("bob"), "DATA", ".", mail, to("erin"), "DATA", "."}},
    };
    configure(kTenSecondWaits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(shared->workspace() + "/Router");
        RemoveTree(shared->workspace() + "/Domains");
        struct Peer {
            size_t dots = 0;
            std::string held; // the reply to a "." not yet given
        };
        auto peer = std::make_shared<Peer>();
        size_t whole = c.received.size();
        scripted::Script script;
        script.reply = [peer, whole](const std::string& line) -> std::string {
            std::string word = line.substr(0, 4);
            if (word == "EHLO")
                return "250-sink\r\n250 PIPELINING\r\n";
            if (line == ".") {
                if (++peer->dots < whole) {
                    peer->held = "250 queued\r\n";
                    return std::string();
                }
                return "250 queued\r\n";
            }
            std::string answer = peer->held + scripted::DefaultReply(line);
            peer->held.clear();
            return answer;
        };
        serve(script);
        queueInOrder("remote.test", c.files);
        EXPECT_EQ(transmit("remote.test"), 0);
        EXPECT_EQ(idsReceived(*server_), c.received);
        ASSERT_EQ(server_->sessions().size(), 1u);
        std::vector<std::string> expected = {std::string("EHLO ") + Sock_HostName()};
        expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        expected.emplace_back("QUIT");
        EXPECT_EQ(commandsOf(server_->sessions()[0]), expected);
        EXPECT_TRUE(filesOf(targetDirectory("remote.test")).empty());
    }
}

TEST_F(SenderTest, AConnectionLostAwaitingTheDotKeepsThatMessageAndTheOneBehindIt)
{
    // The peer got the first message and the group of the second, and went
    // without a word: neither is known to be taken, so both are kept (the
    // first may come twice; it is never lost), and nothing more is sent.
    configure(kTenSecondWaits);
    scripted::Script script;
    script.reply = [](const std::string& line) -> std::string {
        if (line.rfind("EHLO", 0) == 0)
            return "250-sink\r\n250 PIPELINING\r\n";
        return line == "." ? scripted::kClose : scripted::DefaultReply(line);
    };
    serve(script);
    queueInOrder("remote.test",
                 {envelope("id-a", "alice@example.org", {"bob"}), envelope("id-b", "alice@example.org", {"dave"})});
    std::vector<std::string> queued = filesOf(targetDirectory("remote.test"));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_LT(transmit("remote.test"), 0);
    EXPECT_TRUE(FileExists(queued[0]));
    EXPECT_TRUE(FileExists(queued[1]));
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(idsReceived(*server_), std::vector<std::string>{"id-a"});
    EXPECT_TRUE(filesOf(shared->workspace() + "/Router").empty()); // no report of either
}

TEST_F(SenderTest, AFileQueuedWhileTheRunLingersGoesOutAtOnce)
{
    // The second file is published (its writer's close) only once the run
    // is done with the first (its file deleted) and, in the second case, the
    // peer has hung up: the run, lingering with its connection open, sends
    // it there; a peer that hung up meanwhile (its own limit on idle
    // sessions) costs a new connection, not a failure.  Then the run waits
    // the linger out and ends with QUIT.  Bounds: the linger (10 s) for the
    // test's publish after those events, and the run's end within the linger
    // after the second message.
    struct Case {
        const char* name;
        bool hangUp; // the peer closes the connection after its reply to the first "."
        int connections;
    };
    const std::vector<Case> cases = {
        {"the peer waits", false, 1},
        {"the peer hangs up after the first message", true, 2},
    };
    const int linger = 10;
    Sender_SetLinger(linger);
    configure(kTenSecondWaits);
    long clock = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase(&clock);
        std::string directory = targetDirectory("remote.test");
        BufIo* second = nullptr;
        ASSERT_EQ(Store_CreateFile(directory.c_str(), "821", &second), 0);
        BufIo_WriteText(&second, envelope("id-b", "alice@example.org", {"dave"}).c_str());
        std::mutex lock;
        std::condition_variable firstDone;
        int dots = 0;
        scripted::Script script;
        script.reply = [&](const std::string& line) {
            if (line == ".") {
                std::lock_guard<std::mutex> guard(lock);
                firstDone.notify_all();
                if (dots++ == 0 && c.hangUp)
                    return "250 queued\r\n" + scripted::kClose;
            }
            return scripted::DefaultReply(line);
        };
        serve(script);
        queue("remote.test", envelope("id-a", "alice@example.org", {"bob"}));
        int result = 1;
        auto started = std::chrono::steady_clock::now();
        std::thread run([&] { result = transmit("remote.test"); });
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(firstDone.wait_for(guard, std::chrono::seconds(30), [&] { return dots > 0; }));
        }
        // The run is done with the first file (deleted once its "250" came),
        // and the peer that hangs up has hung up: it waits now.
        WaitUntil([&] { return filesOf(directory).empty() && (!c.hangUp || server_->closed() >= 1); },
                  std::chrono::seconds(30));
        ASSERT_TRUE(filesOf(directory).empty());
        EXPECT_EQ(Store_CloseFile(&second), 0);
        run.join();
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(idsReceived(*server_), (std::vector<std::string>{"id-a", "id-b"}));
        EXPECT_EQ(server_->connections(), c.connections);
        ASSERT_EQ(server_->sessions().size(), static_cast<size_t>(c.connections));
        EXPECT_EQ(commandsOf(server_->sessions().back()).back(), "QUIT");
        EXPECT_TRUE(filesOf(directory).empty());
        EXPECT_NE(volatileValue(kServer, RETRY_LATESTSTATUS), "-1"); // no failure recorded
        EXPECT_LT(took, std::chrono::seconds(3 * linger));           // it lingered once after each message, no more
        server_.reset();                                             // before the script's captures go
    }
}

TEST_F(SenderTest, ALingeringRunWokenByItsDirectoryWalksItAgain)
{
    // A file is published with its directory's own signal raised before
    // those of the directories above it.  Here the file comes into the
    // target's directory with only that signal raised (as a publisher
    // stopped between the two would leave it): the run, lingering, must
    // walk the directory again and send it.  Bound: a run that does not
    // waits the linger out (10 s) and ends without it.
    const int linger = 10;
    Sender_SetLinger(linger);
    configure(kTenSecondWaits);
    RemoveTree(shared->workspace() + "/Staging");
    std::string directory = targetDirectory("remote.test");
    std::string staging = shared->workspace() + "/Staging";
    BufIo* second = nullptr;
    ASSERT_EQ(Store_CreateFile(staging.c_str(), "821", &second), 0);
    BufIo_WriteText(&second, envelope("id-b", "alice@example.org", {"dave"}).c_str());
    ASSERT_EQ(Store_CloseFile(&second), 0);
    std::vector<std::string> staged = FilesIn(staging, ".821");
    ASSERT_EQ(staged.size(), 1u);
    serve(scripted::Script{});
    queue("remote.test", envelope("id-a", "alice@example.org", {"bob"}));
    int result = 1;
    auto started = std::chrono::steady_clock::now();
    std::thread run([&] { result = transmit("remote.test"); });
    // Done with the first file (deleted once its "250" came): it lingers.
    EXPECT_TRUE(WaitUntil([&] { return filesOf(directory).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(rename((staging + "/" + staged[0]).c_str(), (directory + "/" + staged[0]).c_str()), 0);
    Wake_Raise(Wake_Signal(directory.c_str(), 0));
    run.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(idsReceived(*server_), (std::vector<std::string>{"id-a", "id-b"}));
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_TRUE(filesOf(directory).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3 * linger));
}

namespace {

// A file written and not yet published, which the next end of a run's walk
// publishes (its close).
BufIo* publishedAtWalkEnd = nullptr;
std::atomic<int> walkEnds{0};

void publishAtWalkEnd(const char*)
{
    walkEnds++;
    if (publishedAtWalkEnd != nullptr) {
        EXPECT_EQ(Store_CloseFile(&publishedAtWalkEnd), 0);
    }
}

} // namespace

TEST_F(SenderTest, AFileQueuedBetweenTheLastWalkAndTheLingerEndsItAtOnce)
{
    // The second file is published in the instant after the run's walk came
    // to its end and before it lingers.  The linger starts from what that
    // walk saw: the file ends the wait at once and goes over the same
    // connection.  One that read the signal afresh would take the file's
    // raise for one it had seen, wait the linger out and end without it.
    Sender_SetLinger(5);
    configure(kTenSecondWaits);
    std::string directory = targetDirectory("remote.test");
    ASSERT_EQ(Store_CreateFile(directory.c_str(), "821", &publishedAtWalkEnd), 0);
    BufIo_WriteText(&publishedAtWalkEnd, envelope("id-b", "alice@example.org", {"dave"}).c_str());
    walkEnds = 0;
    Sender_SetWalkEnd(publishAtWalkEnd);
    serve(scripted::Script{});
    queue("remote.test", envelope("id-a", "alice@example.org", {"bob"}));
    EXPECT_EQ(transmit("remote.test"), 0);
    EXPECT_EQ(publishedAtWalkEnd, nullptr);
    EXPECT_EQ(walkEnds, 2); // after each file
    EXPECT_EQ(idsReceived(*server_), (std::vector<std::string>{"id-a", "id-b"}));
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_TRUE(filesOf(directory).empty());
}
