// The service accounts step and the access lists, over the accounts stand-in.
#include "Accounts.h"
#include "Exceptions.h"
#include "FakeUi.h"
#include "InstallApp.h"
#include "NtUser.h"
#include "Partner.h"
#include "PathName.h"
#include "Registry.h"
#include "Resources.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Members are built in this order and destroyed in reverse, so root and ui exist before app and
// outlive it.
class ServiceAccounts : public ::testing::Test {
protected:
    TempRoot root;
    FakeUi ui;
    CInstallApp app;
    adlcPropSet props;
    std::string computer, product, mail;

    void SetUp() override
    {
        AfxResources().Load(CPathName(ProgramPath()).GetDir() + "/cqnuires");
        // The computer name comes from this value, cut at the first dot and in capitals:
        // mailhost.example.test gives MAILHOST. It must be set before the name is asked for below,
        // because both account names end in it.
        ASSERT_EQ(Reg_SetString("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "Hostname",
                                "mailhost.example.test"),
                  0);
        computer = Accounts_ComputerName();
        product = AfxResources().LoadString(44001) + "-" + computer;
        mail = "qlmail-" + computer;
    }
    // Rights are stored by SID, so the name is looked up first. A failed lookup is recorded with
    // EXPECT, as the ASSERT macros cannot be used in a function that returns a value.
    std::vector<std::string> RightsOf(const std::string& name)
    {
        std::string sid, domain;
        EXPECT_EQ(Accounts_LookupName(name.c_str(), &sid, &domain), ACCT_OK);
        std::vector<std::string> rights;
        Accounts_Rights(sid.c_str(), &rights);
        return rights;
    }
};

TEST_F(ServiceAccounts, BothAccountsAreMadeWithTheirRightsAndASecondRunGivesNewPasswords)
{
    // The step returns 1 when both accounts are ready and 0 when it gave up.
    ASSERT_EQ(CreateServiceAccounts(app, props), 1);
    EXPECT_EQ(computer, "MAILHOST");
    AccountUser u;
    ASSERT_EQ(Accounts_GetUser(product.c_str(), &u), ACCT_OK);
    EXPECT_EQ(u.comment, "Calderic Lumetra Account for MAILHOST");
    EXPECT_EQ(u.flags, 0x10201u);
    ASSERT_EQ(Accounts_GetUser(mail.c_str(), &u), ACCT_OK);
    EXPECT_EQ(u.comment, "Quillon Mail SMTP and POP3 account for MAILHOST");
    EXPECT_EQ(u.flags, 0x10201u);
    EXPECT_EQ(RightsOf(product), std::vector<std::string>{"SeServiceLogonRight"});
    EXPECT_EQ(RightsOf(mail), std::vector<std::string>{"SeServiceLogonRight"});
    std::string sid, domain;
    ASSERT_EQ(Accounts_LookupName(product.c_str(), &sid, &domain), ACCT_OK);
    std::vector<std::string> admins;
    ASSERT_EQ(Accounts_GroupMembers("Administrators", &admins), ACCT_OK);
    // Group members are listed as SIDs. Only the product account becomes an administrator; the
    // mail account gets the logon right and nothing more.
    EXPECT_EQ(admins, std::vector<std::string>{sid});

    EXPECT_EQ(app.m_productAccount, domain + "\\" + product);
    EXPECT_EQ(app.m_mailAccount, domain + "\\" + mail);
    ASSERT_EQ(app.m_productPassword.size(), 14u);
    EXPECT_NE(app.m_productPassword, app.m_mailPassword);
    EXPECT_EQ(Accounts_CheckPassword(product.c_str(), app.m_productPassword.c_str()), ACCT_OK);
    EXPECT_EQ(Accounts_CheckPassword(mail.c_str(), app.m_mailPassword.c_str()), ACCT_OK);
    char* text = nullptr;
    // GetAttr hands over a string that the caller releases with adlFree, so it is freed before
    // text is used again.
    props.GetAttr(0x120003, &text);
    EXPECT_STREQ(text, app.m_productAccount.c_str());
    adlFree(text);
    props.GetAttr(0x120004, &text);
    // A null pointer must end the test here, since building a std::string from it is undefined.
    ASSERT_NE(text, nullptr);
    // The property may hold the password in some form, but not as readable text.
    EXPECT_EQ(std::string(text).find(app.m_productPassword), std::string::npos);
    adlFree(text);

    // Again: the accounts stay, with new passwords; membership and right
    // are not doubled.
    const std::string oldProduct = app.m_productPassword, oldMail = app.m_mailPassword;
    // The old passwords were copied first because this call overwrites them in app.
    ASSERT_EQ(CreateServiceAccounts(app, props), 1);
    std::vector<AccountUser> users;
    ASSERT_EQ(Accounts_ListUsers(&users), ACCT_OK);
    EXPECT_EQ(users.size(), 2u);
    EXPECT_NE(app.m_productPassword, oldProduct);
    EXPECT_NE(app.m_mailPassword, oldMail);
    EXPECT_EQ(Accounts_CheckPassword(product.c_str(), app.m_productPassword.c_str()), ACCT_OK);
    EXPECT_EQ(Accounts_CheckPassword(mail.c_str(), app.m_mailPassword.c_str()), ACCT_OK);
    // The new password must replace the old one, not just work beside it.
    EXPECT_EQ(Accounts_CheckPassword(mail.c_str(), oldMail.c_str()), ACCT_INVALID_PASSWORD);
    ASSERT_EQ(Accounts_GroupMembers("Administrators", &admins), ACCT_OK);
    EXPECT_EQ(admins.size(), 1u);
    EXPECT_EQ(RightsOf(mail).size(), 1u);
    EXPECT_TRUE(ui.messages.empty());
    // The status texts of both runs are still in ui, and the present mail password must not appear
    // in them.
    for (const std::string& s : ui.statuses)
        EXPECT_EQ(s.find(app.m_mailPassword), std::string::npos);
}

// The product account is handled first, so its failure also means that the mail account is not
// made and no product password is kept in app.
TEST_F(ServiceAccounts, ARefusedPasswordFailsTheStepWith47310)
{
    // A new account refused its password, then an existing one refused its
    // new password: both end the step with the message.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        // The message of the first pass would otherwise be counted again in the second.
        ui.messages.clear();
        if (existing) {
            // This must come before the refusal is armed, or the refusal would hit this call
            // instead of the step. It also succeeds only if the first pass left no half-made
            // account.
            ASSERT_EQ(Accounts_AddUser(AccountUser{product, "", 0, false}, "old"), ACCT_OK);
        }
        // One refusal is enough, because the step stops at the first failure and does not try
        // again.
        ASSERT_EQ(Accounts_RefusePasswords(1), ACCT_OK);
        EXPECT_EQ(CreateServiceAccounts(app, props), 0);
        ASSERT_EQ(ui.messages.size(), 1u);
        std::string full = Accounts_ComputerName() + "\\" + product;
        EXPECT_EQ(ui.messages[0], FormatResource(47310, full.c_str(), 2203));
        EXPECT_TRUE(app.m_productPassword.empty());
        AccountUser u;
        EXPECT_EQ(Accounts_GetUser(mail.c_str(), &u), ACCT_USER_NOT_FOUND);
    }
}

TEST_F(ServiceAccounts, MembershipTwiceCountsAsDoneAndUnknownGroupsFail)
{
    ASSERT_EQ(Accounts_AddUser(AccountUser{"svc", "", 0, false}, "pw"), ACCT_OK);
    // A dot as the domain means this computer: the full name gets the computer name, and no
    // controller is needed.
    CNtUser user("svc", ".");
    EXPECT_EQ(user.FullName(), Accounts_ComputerName() + "\\svc");
    EXPECT_TRUE(user.Controller().empty());
    EXPECT_EQ(user.AddToGroup(nullptr, "Administrators"), 0);
    // Group names match in any case, so this is a second attempt on the same group. AddToGroup
    // turns the "already a member" result into 0, while the direct call below still returns it.
    EXPECT_EQ(user.AddToGroup(nullptr, "administrators"), 0);
    std::string sid;
    ASSERT_EQ(user.LookupSid(&sid), 0);
    EXPECT_EQ(Accounts_AddGroupMember("Administrators", sid.c_str()), ACCT_MEMBER_IN_ALIAS);
    // Other errors are passed on unchanged.
    EXPECT_EQ(user.AddToGroup(nullptr, "Operators"), ACCT_GROUP_NOT_FOUND);
    // The domain part counts: svc exists on this computer but is not found under another domain,
    // while the dot form finds it.
    EXPECT_FALSE(CNtUser("OTHERDOMAIN\\svc").Exists());
    EXPECT_TRUE(CNtUser(".\\svc").Exists());
}

TEST_F(ServiceAccounts, FileAccessIsRecordedAndThePathLeftToItsOwner)
{
    std::string dir = root.file("secured");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/f", "x");
    chmod((dir + "/f").c_str(), 0644);
    std::vector<std::string> sids = {ACCT_ADMINISTRATORS_SID, "S-1-5-21-1-1001"};
    // The folder and the file get the same inheritance flag, and both calls must succeed.
    for (const std::string& path : {dir, dir + "/f"})
        EXPECT_EQ(SetFileAccess(path, GENERIC_ALL_ACCESS, OBJECT_CONTAINER_INHERIT, sids, false), 1);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Group and others lose their access while the owner's bits stay: 0755 becomes 0700 here and
    // 0644 becomes 0600 for the file. The mask removes the file type bits that stat also returns.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((dir + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<AccountAce> list;
    ASSERT_EQ(Accounts_GetAccessList(dir.c_str(), &list), ACCT_OK);
    ASSERT_EQ(list.size(), 2u);
    // Entries keep the order of the SIDs passed in, so the second one is at index 1.
    EXPECT_EQ(list[1].sid, "S-1-5-21-1-1001");
    EXPECT_EQ(list[1].mask, 0x10000000u);
    EXPECT_EQ(list[1].flags, 3u);
    // Merging keeps the present entries first; without, the list is new.
    EXPECT_EQ(SetFileAccess(dir, GENERIC_ALL_ACCESS, 3, {"S-1-5-21-2-1002"}, true), 1);
    ASSERT_EQ(Accounts_GetAccessList(dir.c_str(), &list), ACCT_OK);
    // Two entries were there and one is merged in, which makes 3. The vector is used again without
    // clearing, as Accounts_GetAccessList replaces its contents.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(SetFileAccess(dir, GENERIC_ALL_ACCESS, 3, {"S-1-5-21-2-1002"}, false), 1);
    ASSERT_EQ(Accounts_GetAccessList(dir.c_str(), &list), ACCT_OK);
    EXPECT_EQ(list.size(), 1u);
    // A path that does not exist gives 0, not an exception.
    EXPECT_EQ(SetFileAccess(root.file("missing"), GENERIC_ALL_ACCESS, 3, sids, false), 0);
}

} // namespace
