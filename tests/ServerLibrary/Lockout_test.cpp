// The login lock-out with a clock the test moves by hand.
#include "Lockout.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include "SharedWorkspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE_WITH_LOCKOUT();

// Atomic because the workers of ParallelFailuresEachCount can read the clock from several threads
// at once.
std::atomic<time_t> fakeNow{0};
time_t fakeClock()
{
    return fakeNow.load();
}

const char* const P = "Administration";

class LockoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        // Starts from the real time again, which undoes the jumps an earlier test made.
        fakeNow = time(nullptr);
        Lockout_SetClock(fakeClock);
    }
    // Takes fakeClock out again, so that it serves only the tests of this fixture.
    void TearDown() override { Lockout_SetClock(nullptr); }

    // Records one failed login with a count window of 900 seconds, a limit of 3 failures and a
    // lock of 900 seconds. The result is 1 when this failure brings the lock, otherwise 0.
    static int attack(const char* address, const char* mailbox, const char* password)
    {
        return Lockout_RecordAttack(P, address, mailbox, password, 900, 3, 900);
    }

    // Builds the store path of an address and mailbox pair, the mailbox level lying under the
    // address. The brackets are added here, so the address is passed bare, and neither argument
    // may be null.
    static std::string pairKey(const char* address, const char* mailbox)
    {
        char key[STORE_PATHSIZE], level[STORE_PATHSIZE];
        Target_NameDirectory((std::string("[") + address + "]").c_str(), 0, key);
        Store_NameDirectory(key, mailbox, level);
        return level;
    }

    // Gives the stored count as text. After Lockout_Clear the tests expect "", not "0".
    static std::string count(const char* address, const char* mailbox)
    {
        char value[VOLATTR_BUFSIZE];
        VolAttr_Read(pairKey(address, mailbox).c_str(), "AdministrationNumberOfAttacks", 1, value);
        return value;
    }
};

TEST_F(LockoutTest, ThirdDifferentFailureLocksThatAddressOnly)
{
    EXPECT_EQ(attack("10.0.0.1", "Box", "one"), 0);
    EXPECT_EQ(attack("10.0.0.1", "Box", "two"), 0);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.0.1", "Box"), 0);
    EXPECT_EQ(attack("10.0.0.1", "Box", "three"), 1);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.0.1", "Box"), 1);
    // Brackets round the address and the case of the mailbox name make no difference to the
    // lookup.
    EXPECT_EQ(Lockout_IsLockedOut(P, "[10.0.0.1]", "box"), 1);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.0.2", "Box"), 0);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.0.1", "Other"), 0);
    // The lock belongs to one service as well: the same pair is still free for "Pop3".
    EXPECT_EQ(Lockout_IsLockedOut("Pop3", "10.0.0.1", "Box"), 0);
    EXPECT_EQ(Lockout_IsLockedOut(P, nullptr, nullptr), 0);
    EXPECT_EQ(attack(nullptr, nullptr, "x"), 0);
}

TEST_F(LockoutTest, TheSameWrongPasswordCountsOnce)
{
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(attack("10.0.1.1", "Same", "again"), 0);
    EXPECT_EQ(count("10.0.1.1", "Same"), "1");
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.1.1", "Same"), 0);
    // The store holds a salted digest, neither the password nor its 16-bit hash.
    char stored[VOLATTR_BUFSIZE];
    // An ASSERT, because the lines below read stored, which has no initial value.
    ASSERT_EQ(VolAttr_Read(pairKey("10.0.1.1", "Same").c_str(), "AdministrationAttackParameterHash", 1, stored), 1);
    std::string digest = stored;
    EXPECT_EQ(digest.size(), 32u);
    for (char c : digest)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));
    EXPECT_NE(digest, std::to_string(Name_Hash16("again")));
    // A missing password (MD5 logins) is always counted.
    EXPECT_EQ(attack("10.0.1.1", "Same", nullptr), 0);
    // "again" left the count at 1 and the first missing password made it 2, so this one is the
    // third failure and locks.
    EXPECT_EQ(attack("10.0.1.1", "Same", nullptr), 1);
}

TEST_F(LockoutTest, WindowRestartsTheCountAndLockEnds)
{
    EXPECT_EQ(attack("10.0.2.1", "Win", "a"), 0);
    EXPECT_EQ(attack("10.0.2.1", "Win", "b"), 0);
    // One second past the window: "a" and "b" no longer count, and "c" starts again at 1.
    fakeNow += 901;
    EXPECT_EQ(attack("10.0.2.1", "Win", "c"), 0);
    EXPECT_EQ(count("10.0.2.1", "Win"), "1");
    // Still inside the window that "c" opened (899 of 900 seconds), so "d" makes 2 and "e" makes
    // 3.
    fakeNow += 899;
    EXPECT_EQ(attack("10.0.2.1", "Win", "d"), 0);
    EXPECT_EQ(attack("10.0.2.1", "Win", "e"), 1);
    // The lock still holds at exactly 900 seconds and ends one second later.
    fakeNow += 900;
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.2.1", "Win"), 1);
    fakeNow += 1;
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.2.1", "Win"), 0);
    char key[STORE_PATHSIZE];
    Mailbox_NameDirectory("Win", 0, key);
    // Once the lock has ended, no lock time may be left with the mailbox.
    EXPECT_EQ(VolAttr_Read(key, "AdministrationLockedOutUntil", 1, nullptr), 0);
}

TEST_F(LockoutTest, ClearingAfterLoginKeepsTheLockAndMailboxClearLiftsIt)
{
    for (const char* pw : {"1", "2", "3"})
        attack("10.0.3.1", "Reset", pw);
    ASSERT_EQ(Lockout_IsLockedOut(P, "10.0.3.1", "Reset"), 1);
    // With an address given, only the count of the pair goes. With a null address, as below, the
    // lock of the mailbox goes too.
    EXPECT_EQ(Lockout_Clear(P, "10.0.3.1", "Reset"), 0);
    EXPECT_EQ(count("10.0.3.1", "Reset"), "");
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.3.1", "Reset"), 1);
    EXPECT_EQ(Lockout_Clear(P, nullptr, "Reset"), 0);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.3.1", "Reset"), 0);
}

TEST_F(LockoutTest, AddressAloneAndMailboxAlone)
{
    for (const char* pw : {"1", "2", "3"})
        attack("10.0.4.1", nullptr, pw);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.4.1", nullptr), 1);
    // Without a mailbox, clearing the address does lift its lock, unlike clearing a pair.
    EXPECT_EQ(Lockout_Clear(P, "10.0.4.1", nullptr), 0);
    EXPECT_EQ(Lockout_IsLockedOut(P, "10.0.4.1", nullptr), 0);
    for (const char* pw : {"1", "2", "3"})
        attack(nullptr, "Lonely", pw);
    EXPECT_EQ(Lockout_IsLockedOut(P, nullptr, "Lonely"), 1);
}

TEST_F(LockoutTest, ParallelFailuresEachCount)
{
    constexpr int threads = 8, each = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t] {
            ErrMsg_InitThread();
            for (int i = 0; i < each; i++) {
                // Each password is different, since a repeated one would not be counted again.
                std::string pw = "pw" + std::to_string(t) + "-" + std::to_string(i);
                // The limit is far above the 200 failures made here, so no lock comes in between.
                // An update lost between threads would show as a count below 200.
                Lockout_RecordAttack(P, "10.0.5.1", "Busy", pw.c_str(), 900, 100000, 900);
            }
            ErrMsg_ExitThread();
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(count("10.0.5.1", "Busy"), std::to_string(threads * each));
}

TEST(AddressBracket, Forms)
{
    char out[LOCKOUT_ADDRESSSIZE];
    Address_Bracket("127.0.0.1", out);
    EXPECT_STREQ(out, "[127.0.0.1]");
    Address_Bracket("[10.1.1.1]", out);
    EXPECT_STREQ(out, "[10.1.1.1]");
    std::string longOne(2000, '1');
    Address_Bracket(longOne.c_str(), out);
    // An overlong address is cut to fit the buffer, but the closing bracket is kept as the last
    // character before the terminating zero.
    EXPECT_EQ(std::strlen(out), static_cast<size_t>(LOCKOUT_ADDRESSSIZE - 1));
    EXPECT_EQ(out[LOCKOUT_ADDRESSSIZE - 2], ']');
}

} // namespace
