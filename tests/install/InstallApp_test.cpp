/*
 * Checks CInstallApp without a window or a real copy: how it splits its command line, derives its
 * paths, looks for the next diskette and starts the uninstaller on exit. FakePrompt takes the
 * place of the diskette question and counts refusals. The tests that touch files first make a
 * TempRoot, and the uninstall test sees its result through a file that a small script writes from
 * another process.
 */
#include "InstallApp.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class FakePrompt : public IDiskPrompt {
public:
    std::vector<std::string> texts;
    int refused = 0;
    // Without an answer set by the test the question is declined, so a search that should succeed
    // on its own fails if it comes to ask.
    std::function<bool()> answer = [] { return false; };
    bool Ask(const std::string& text, const std::string&, int) override
    {
        texts.push_back(text);
        return answer();
    }
    void Refused() override { refused++; }
};

} // namespace

TEST(InstallApp, CommandLine)
{
    struct Case {
        const char* line;
        std::map<std::string, std::string> options;
    };
    // An option starts at a slash that opens a word, so the slashes inside /srv/dist stay in the
    // value. One colon after the letter is dropped and later ones are kept. Words without a slash
    // are numbered from #0, a lone slash counts for nothing, a repeated option keeps its last
    // value, and the letter's case is preserved.
    const Case cases[] = {
        {"/D:/mnt/cd:x /T:123 /U /B", {{"D", "/mnt/cd:x"}, {"T", "123"}, {"U", ""}, {"B", ""}}},
        {"/D/srv/dist", {{"D", "/srv/dist"}}},
        {"/d:/srv", {{"d", "/srv"}}},
        {"one / two /X:1 /X:2", {{"#0", "one"}, {"#1", "two"}, {"X", "2"}}},
        {"  /A:answers.txt  ", {{"A", "answers.txt"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        CInstallApp app;
        app.ParseCommandLine(c.line);
        EXPECT_EQ(app.Options(), c.options) << c.line;
    }
    CInstallApp app;
    // Set before parsing because /D moves the profile along: the name install.ini stays and its
    // folder becomes the new source folder.
    app.m_profilePath = CPathName("/opt/bin/install.ini");
    app.ParseCommandLine("/D:/mnt/a:b /T:77 /B");
    EXPECT_EQ(app.m_sourceDirectory.Str(), "/mnt/a:b/");
    EXPECT_EQ(app.m_profilePath.Str(), "/mnt/a:b/install.ini");
    EXPECT_EQ(app.m_notifyThread, 77u);
    EXPECT_TRUE(app.m_unattended);
    EXPECT_FALSE(app.m_uninstall);
    app.ParseCommandLine("/d:/elsewhere"); // unknown: the folder stays
    EXPECT_EQ(app.m_sourceDirectory.Str(), "/mnt/a:b/");
}

TEST(InstallApp, StartsWithItsTextsAndPaths)
{
    TempRoot root;
    CInstallApp app;
    ASSERT_TRUE(app.InitInstance("/D:" + root.path() + "/dist"));
    EXPECT_EQ(app.m_productTitle, "Quillon Mail Setup");
    EXPECT_EQ(app.m_programGroupName, "Quillon Mail");
    EXPECT_EQ(app.m_sourceDirectory.Str(), root.path() + "/dist/");
    EXPECT_EQ(app.m_profilePath.GetDir(), root.path() + "/dist");
    EXPECT_EQ(app.m_profilePath.GetExt(), "ini");
    EXPECT_EQ(app.m_logPath.Str(), root.path() + "/windir/tarn.log");
    EXPECT_EQ(app.m_helpFilePath.Str(), root.path() + "/dist/cqmain.hlp>table");
    EXPECT_TRUE(app.m_writeLog);
    EXPECT_EQ(app.m_installMode, 0);

    app.SetVersionInfo("old", nullptr, "4.0.0.9", nullptr, 1);
    // A null leaves the earlier value alone, so the two calls add up to one full set of texts and
    // versions.
    app.SetVersionInfo(nullptr, "new", nullptr, "4.0.1.0", 1);
    std::string a, b, c, d;
    app.GetVersionInfo(&a, &b, &c, &d);
    EXPECT_EQ(std::vector<std::string>({a, b, c, d}), std::vector<std::string>({"old", "new", "4.0.0.9", "4.0.1.0"}));
    EXPECT_EQ(app.m_installMode, 1);
    EXPECT_EQ(app.ExitInstance(), 0);
}

TEST(InstallApp, PromptForDisk)
{
    TempRoot root;
    CPathName(root.path() + "/cd/disk01").CreateDirectoryPath(true);
    CPathName(root.path() + "/cd/disk02").CreateDirectoryPath(true);
    WriteFile(root.path() + "/cd/disk01/core.a1", "x");
    WriteFile(root.path() + "/cd/disk02/core.a2", "x");
    CInstallApp app;
    FakePrompt prompt;
    app.SetDiskPrompt(&prompt);
    // Ends in a slash and in the number 01, from which the search for diskette 2 derives disk02.
    // Finding the file there changes the source folder, so the prompts below name disk02.
    app.m_sourceDirectory = CPathName(root.path() + "/cd/disk01/");
    EXPECT_EQ(app.PromptForDisk("core.a1", 1), 1);
    // The copy of the next diskette is found in the folder ending 02.
    EXPECT_EQ(app.PromptForDisk("core.a2", 2), 1);
    EXPECT_EQ(app.m_sourceDirectory.Str(), root.path() + "/cd/disk02/");
    EXPECT_TRUE(prompt.texts.empty());

    // Otherwise the prompt, with the label when the profile has one.
    CDiskette label{"MAIL 3", ""};
    app.m_diskettes.Set(3, label);
    EXPECT_EQ(app.PromptForDisk("core.a3", 3), 0);
    EXPECT_EQ(app.PromptForDisk("core.a4", 4), 0);
    ASSERT_EQ(prompt.texts.size(), 2u);
    EXPECT_EQ(prompt.texts[0], "Please insert the diskette labelled 'MAIL 3' in drive " + root.path() + "/cd/disk02:");
    EXPECT_EQ(prompt.texts[1], "Please insert diskette 4 in drive " + root.path() + "/cd/disk02:");

    // OK counts only once the file is there.
    int asked = 0;
    prompt.answer = [&] {
        // The first OK comes while the file is missing, so it is refused and asked again. The
        // second creates the file before it answers, which ends the loop with two questions and
        // one refusal.
        if (++asked == 2)
            WriteFile(root.path() + "/cd/disk02/core.a5", "x");
        return true;
    };
    EXPECT_EQ(app.PromptForDisk("core.a5", 5), 1);
    EXPECT_EQ(prompt.refused, 1);
    EXPECT_EQ(asked, 2);
}

TEST(InstallApp, UninstallStartsTheUninstallerAtTheEnd)
{
    TempRoot root;
    std::string system = root.path() + "/windir/system";
    CPathName(system + "/").CreateDirectoryPath(true);
    // The script writes its own path and arguments to a temporary file and then renames it. The
    // final name thus appears with its content complete, and the wait below cannot read half a
    // line.
    WriteFile(system + "/_ozkinst", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$QLM_ROOT/args.tmp\"\n"
                                    "mv \"$QLM_ROOT/args.tmp\" \"$QLM_ROOT/args\"\n");
    chmod((system + "/_ozkinst").c_str(), 0755);
    CInstallApp app;
    ASSERT_TRUE(app.InitInstance("/U"));
    EXPECT_TRUE(app.m_uninstall);
    app.ExitInstance();
    // The uninstaller runs on its own after ExitInstance returns, so the test polls for its file,
    // for about 5 seconds at most.
    for (int i = 0; i < 500 && !FileExists(root.file("args")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CPathName ini(ProgramPath());
    ini.SetExt("ini");
    EXPECT_EQ(ReadFile(root.file("args")), system + "/_ozkinst|/U|/PP:" + ini.Str() + "|");
}
