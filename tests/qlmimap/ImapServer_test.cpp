#include "ImapServer.h"

#include "ErrMsg.h"
#include "ImapFile.h"
#include "ImapTestEnv.h"
#include "Login.h"
#include "Scm.h"
#include "Sock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

std::string clientTypes()
{
    return ReadFile(SharedRoot()->workspace() + "/_ClientTypes.dat");
}

// Every message and parameter on the error stack, in one text.
std::string stackText()
{
    std::string text;
    for (int i = 0; i < ErrMsg_Count(); i++) {
        text += ErrMsg_Text(i);
        for (const char* p : {"Account Name", "Failure text", "Failed service"})
            if (const char* v = ErrMsg_Parameter(i, p))
                text += std::string(" ") + p + "=" + v;
        text += "\n";
    }
    return text;
}

TEST(ImapService, InstallRegistersTheTypeOnceAndRemovalKeepsIt)
{
    const std::string ws = SharedRoot()->workspace();
    ASSERT_EQ(Imap_InstallService(ws.c_str(), "mailuser", "pa55word"), 0) << stackText();
    ScmConfig config;
    ASSERT_EQ(Scm_QueryConfig(IMAP_SERVICE_NAME, &config), 1);
    EXPECT_EQ(config.displayName, "Quillon Mail IMAP Server");
    EXPECT_EQ(config.account, ".\\mailuser");
    EXPECT_EQ(config.startType, SCM_START_AUTO);
    EXPECT_EQ(config.dependencies, (std::vector<std::string>{"Quillon Mail"}));
    EXPECT_EQ(clientTypes(), "IMAP: Internet Message Access Protocol\r\n");

    // A second install fails on the existing service and never posts the
    // password.
    EXPECT_EQ(Imap_InstallService(ws.c_str(), "mailuser", "pa55word"), -1);
    std::string stack = stackText();
    EXPECT_NE(stack.find("Can't create service Account Name=.\\mailuser"), std::string::npos) << stack;
    EXPECT_EQ(stack.find("pa55word"), std::string::npos);
    ErrMsg_Clear();

    EXPECT_EQ(Imap_RemoveService(), 0);
    EXPECT_EQ(Scm_Exists(IMAP_SERVICE_NAME), 0);
    EXPECT_EQ(clientTypes(), "IMAP: Internet Message Access Protocol\r\n");
    EXPECT_EQ(Imap_RemoveService(), -1);
    EXPECT_NE(stackText().find("Can't open service"), std::string::npos);
    ErrMsg_Clear();

    // A name with a domain part is used as it is; the type stays listed once.
    ASSERT_EQ(Imap_InstallService(ws.c_str(), "CORP\\mailuser", "pa55word"), 0);
    ASSERT_EQ(Scm_QueryConfig(IMAP_SERVICE_NAME, &config), 1);
    EXPECT_EQ(config.account, "CORP\\mailuser");
    EXPECT_EQ(clientTypes(), "IMAP: Internet Message Access Protocol\r\n");
    EXPECT_EQ(Imap_RemoveService(), 0);
}

TEST(ImapChallenge, CarriesProcessTimeAndACounterUpTo999)
{
    ASSERT_EQ(Sock_Init(nullptr), 0);
    std::regex form("<([0-9]+)\\.([0-9]+)\\.([0-9]+)@[^>]*>");
    int previous = -1;
    bool wrapped = false;
    for (int i = 0; i < 1001; i++) {
        char challenge[IMAP_CHALLENGESIZE];
        Imap_MakeChallenge(challenge);
        std::cmatch m;
        ASSERT_TRUE(std::regex_match(challenge, m, form)) << challenge;
        EXPECT_EQ(std::stol(m[1].str()), static_cast<long>(getpid()));
        int n = std::stoi(m[3].str());
        EXPECT_LE(n, 999);
        if (previous >= 0 && n != previous + 1) {
            EXPECT_EQ(previous, 999);
            EXPECT_EQ(n, 0);
            wrapped = true;
        }
        previous = n;
    }
    EXPECT_TRUE(wrapped);
}

TEST(ImapPosts, EachIsWrittenToTheErrorsLog)
{
    errno = EPIPE;
    Imap_PostClientWriteFailure();
    Imap_PostFolderDirectoryError("Projects/2024");
    Imap_PostMessageObjectError("D0000042.822");
    EXPECT_EQ(ErrMsg_Count(), 0);
    bool client = false, folder = false, message = false;
    for (auto& r : ParseLogRecords(ErrorsText())) {
        client |= r["Error"] == "IMAP client communications failure" && r["Failed service"] == "write";
        folder |= r["Error"] == "Unable to create folder directory" && r["Name"] == "Projects/2024";
        message |= r["Error"] == "Unable to create message object" && r["Name"] == "D0000042.822";
    }
    EXPECT_TRUE(client);
    EXPECT_TRUE(folder);
    EXPECT_TRUE(message);
}

} // namespace
