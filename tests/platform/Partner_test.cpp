/*
 * Exercises the partner library's helpers for paths, folders, configuration files, passwords, host
 * names, attributes and distinguished names, then loads a version library at run time. Paths are
 * built from folders held in the registry, so these are set before the calls that need them.
 * Strings and objects that the helpers allocate are given back through the matching free
 * functions.
 */
#include "Partner.h"
#include "Registry.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

TEST(Partner, PathsFoldersAndConfiguration)
{
    TempRoot root;
    std::string p;
    // No folder is in the registry yet, so there is nothing to build on.
    EXPECT_EQ(glBuildPath(&p, "CQROOT", "\\bin", "x", 0), -1);
    // The backslash at the end is deliberate: the path built from it must have forward slashes and
    // no doubled one.
    ASSERT_EQ(Reg_SetString(PARTNER_KEY, "CQROOT", (root.path() + "/lum\\").c_str()), 0);
    ASSERT_EQ(Reg_SetString(PARTNER_KEY, "CQSPOOL", (root.path() + "/spool").c_str()), 0);
    // CQEXEC has no value of its own here and the path comes from CQROOT, while CQLOG below comes
    // from CQSPOOL.
    ASSERT_EQ(glBuildPath(&p, "CQEXEC", "\\bin", "cqconf", 0), 0);
    EXPECT_EQ(p, root.path() + "/lum/bin/cqconf");
    ASSERT_EQ(glBuildPath(&p, "CQLOG", "\\log", "", 0), 0);
    EXPECT_EQ(p, root.path() + "/spool/log");

    // Missing parents are made too, which is why the next call finds lum/conf in place.
    EXPECT_EQ(glDirectoryCreate((root.path() + "/lum/conf/filters").c_str()), 0);
    EXPECT_EQ(glDirectoryCreate((root.path() + "/lum/conf").c_str()), GL_DIRECTORY_EXISTS);

    WriteFile(root.path() + "/lum/conf/_admin.cfg", "# admin\nPort=4000\nName=x=y\n");
    EXPECT_EQ(cfgNTCfg2Reg(0, (root.path() + "/lum/conf/_admin.cfg").c_str()), 0);
    std::string v;
    // The file's place below CQROOT gives the key, here conf\_admin.cfg.
    ASSERT_EQ(Reg_GetString(PARTNER_KEY "\\conf\\_admin.cfg", "Port", &v), 1);
    EXPECT_EQ(v, "4000");
    EXPECT_NE(cfgNTCfg2Reg(0, (root.path() + "/none.cfg").c_str()), 0);
}

TEST(Partner, PasswordsHostsAndProperties)
{
    std::string a = laEncryptPasswd("secret"), b = laEncryptPasswd("secret");
    EXPECT_EQ(a.find("secret"), std::string::npos);
    EXPECT_NE(a, b); // salted
    for (const char* good : {"mail", "mail.example.com", "a-1.b", "[10.0.0.1]"})
        EXPECT_TRUE(glHostFormatVerify(good)) << good;
    // Labels may not be empty or begin or end with a hyphen, and an address needs four parts and
    // both brackets.
    for (const char* bad : {"", "-a", "a-", "a..b", "a_b", "a b", "[10.0.0]", "[mail]", "10.0.0.1]"})
        EXPECT_FALSE(glHostFormatVerify(bad)) << bad;

    adlcSetup setup;
    char* text = nullptr;
    EXPECT_EQ(setup.GetAttr(0x120005, &text), -1);
    EXPECT_EQ(text, nullptr);
    setup.SetAttr(0x120005, "Enterprise");
    setup.SetAttr(0x220002, 86400L);
    ASSERT_EQ(setup.GetAttr(0x120005, &text), 0);
    EXPECT_STREQ(text, "Enterprise");
    // GetAttr hands out an allocated string that the caller must release.
    adlFree(text);
    setup.SetPostmasterPassword("pw");
    EXPECT_EQ(setup.PostmasterPasswordForm().find("pw"), std::string::npos);

    glDN* dn = glDNAlloc();
    glDNAddAVA(dn, "o", 0, "Acme, Inc", 0);
    glDNAddAVA(dn, "cn", 0, "mail", 0);
    char* s = glDNAllocStr(dn);
    // The comma inside the value is escaped, since a bare one separates the parts; these stay in
    // the order they were added.
    EXPECT_STREQ(s, "o=Acme\\, Inc,cn=mail");
    glDNFreeStr(s);
    glDNFree(dn);
}

TEST(Partner, VersionLibraryLoadsByName)
{
    char exe[4096];
    // readlink writes no zero byte, so one place is held back for the terminator set below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/'));
    // The library is expected beside the test program, whatever the working directory is.
    void* lib = dlopen((dir + "/lumetra.dll").c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto version =
        reinterpret_cast<int (*)(uint16_t*, uint16_t*, uint16_t*, uint16_t*)>(dlsym(lib, "GetVersionNumber"));
    auto description = reinterpret_cast<int (*)(char*, int)>(dlsym(lib, "GetProductDescription"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(description, nullptr);
    uint16_t a, b, c, d;
    EXPECT_EQ(version(&a, &b, &c, &d), 1);
    EXPECT_EQ(a, 4);
    char buf[128];
    EXPECT_EQ(description(buf, sizeof buf), 1);
    EXPECT_GT(std::string(buf).size(), 0u);
    // Both function pointers lead into the library and must not be called after this.
    dlclose(lib);
}
