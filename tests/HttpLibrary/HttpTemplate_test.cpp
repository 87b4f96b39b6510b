#include "HttpPages.h"
#include "HttpRequest.h"
#include "HttpTemplate.h"
#include "SharedWorkspace.h"

#include "../Utilities/MemChannel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

QLM_SHARED_WORKSPACE();

namespace {

// Renders a page with the variables of a query; the text that reached the
// connection.
std::string render(const std::string& text, const char* query = "")
{
    HttpPage("t.htm", text);
    MemChannel channel;
    HttpRequest request;
    request.connection = channel.open();
    request.uri = "/t.htm";
    HttpVar_ParseQuery(query, &request.variables);
    Http_ProcessTemplate(&request, "t.htm");
    HttpVar_FreeAll(&request.variables);
    BufIo_Close(&request.connection);
    return channel.output;
}

// A page's text, the query of its variables and the text it renders to.
struct Case {
    const char* text;
    const char* query;
    const char* expected;
};

TEST(HttpTemplate, FunctionsInsertValues)
{
    const Case cases[] = {
        {"Hi $value(name)!\n", "Name=Ann", "Hi Ann!\n"},
        {"Hi $value(name)!\n", "", "Hi !\n"},
        {"[$value(Url)]", "", "[/t.htm]"},
        {"$value(Variables)", "b=1&a=2", "b\na\n"},
        {"open $value(name\n", "name=x", "open $value(name\n"},
        {"$VALUE(v)", "v=%3Cb%3E%22%26", "&lt;b&gt;&quot;&amp;"},
        // A value is data: what it holds is never expanded.
        {"$value(v)", "v=%24value%28x%29&x=secret", "$value(x)"},
        {"$value($value(which))", "which=b&b=ok", "ok"},
        {"$url(a b&c)", "", "a+b%26c"},
        {"$pass(a%0Ab%0Ac)", "a=1&b=&c=x%20y", "a=1&c=x+y"},
        {"$pass(%G1)", "", "$pass(%G1)"},
        {"$directory(/d/*.txt)", "", "a.txt\nb.TXT"},
        {"$directory(/d/b*)", "", "b.TXT\nbee"},
        {"$directory(/../d/*)", "", "$directory(/../d/*)"},
        {"$inline(nomapper)", "", ""},
        {"$loopindex(0)", "", ""},
        {"$value(a(b)c)", "a(b)c=nested", "nested"},
        {"$value(x) costs $5 ($value(y))", "x=it&y=z", "it costs $5 (z)"},
    };
    HttpPage("d/a.txt", "1");
    HttpPage("d/b.TXT", "1");
    HttpPage("d/bee", "1");
    HttpPage("d/.hidden.txt", "1");
    for (const Case& c : cases)
        EXPECT_EQ(render(c.text, c.query), c.expected) << c.text;
}

TEST(HttpTemplate, NestingStopsAtEightLevels)
{
    std::string seven = "x";
    for (int i = 0; i < 7; i++)
        seven = "$url(" + seven + ")";
    EXPECT_EQ(render(seven), "x");
    // Eight deep fails: "$" alone is written and scanning goes on after it,
    // where the seven inner levels still expand.
    EXPECT_EQ(render("$url(" + seven + ")"), "$url(x)");
}

// Directives of every kind, each with what it renders to.
std::vector<Case> directiveCases()
{
    return {
        {"<!--#loop from=\"1\" to=\"3\" -->[$loopindex(0)]<!--#/loop -->.", "", "[1][2][3]."},
        {"<!--#loop from=\"3\" to=\"1\" -->x<!--#/loop -->.", "", "."},
        {"<!--#loop from=\"3\" to=\"1\" step=\"-1\" -->$loopindex(0)<!--#/loop -->", "", "321"},
        {"<!--#loop over=\"a%0Ab%0A%0Ac\" omit=\"b\" -->$loopindex(0);<!--#/loop -->", "", "a;c;"},
        {"<!--#loop over=\"$value(list)\" -->($loopindex(0))<!--#/loop -->", "list=x%0Ay", "(x)(y)"},
        {"<!--#loop from=\"1\" to=\"2\" -->head<!--#loopbody -->$loopindex(0)"
         "<!--#/loopbody -->tail<!--#/loop -->",
         "", "head12tail"},
        {"<!--#loop from=\"1\" to=\"2\" --><!--#loop from=\"5\" to=\"6\" -->"
         "$loopindex(1)$loopindex(0) <!--#/loop --><!--#/loop -->",
         "", "15 16 25 26 "},
        {"<!--#loop while=\"$value(more)\" -->once<!--#/loop -->", "", ""},
        {"<!--#if arg=\"$value(v)\" -->yes<!--#else -->no<!--#/if -->", "v=1", "yes"},
        {"<!--#if arg=\"$value(v)\" -->yes<!--#else -->no<!--#/if -->", "", "no"},
        {"<!--#if same arg=\"x\" arg=\"X\" -->same<!--#else -->differ<!--#/if -->", "", "same"},
        {"<!--#if same arg=\"x\" arg=\"y\" -->same<!--#/if -->!", "", "!"},
        {"<!--#if arg=\"\" --><!--#if arg=\"1\" -->a<!--#else -->b<!--#/if -->c<!--#/if -->d", "", "d"},
        {"<!--#else -->x", "", "<!--#else -->x"},
        {"<!--#if arg=\"1\" -->a<!--#/loop -->b<!--#/if -->", "", "ab"},
        {"<!--#bogus -->, <!--#loop to=\"1\" -->", "", "<!--#bogus -->, <!--#loop to=\"1\" -->"},
        {"<!--#if\n arg=\"1\"\n-->multi<!--#/if -->", "", "multi"},
        {"<!--#if arg=\"%41\\\"%%\" -->ok<!--#/if -->", "", "ok"},
        {"<!--#include file=\"inc.htm\" -->after", "", "included\nafter"},
        {"<!--#include file=\"../secret.htm\" -->after", "", "after"},
        {"<!--#include file=\"missing.htm\" -->after", "", "after"},
    };
}

TEST(HttpTemplate, LoopsAndConditions)
{
    HttpPage("inc.htm", "included\n");
    for (const Case& c : directiveCases())
        EXPECT_EQ(render(c.text, c.query), c.expected) << c.text;
}

// A page too large to be kept is read as it comes, its directives read
// where they stand: it renders as a kept one does.
TEST(HttpTemplate, PagesReadAsTheyComeRenderAsKeptOnes)
{
    std::string unshown = "<!--#if arg=\"\" -->";
    while (unshown.size() <= (1u << 20))
        unshown += "<!--#loop from=\"1\" to=\"2\" -->never<!--#/loop --> shown\n";
    unshown += "<!--#/if -->";
    HttpPage("inc.htm", "included\n");
    for (const Case& c : directiveCases())
        EXPECT_EQ(render(c.text + unshown, c.query), c.expected) << c.text;
}

TEST(HttpTemplate, LongLinesEndOnlyTheirFile)
{
    HttpPage("long.htm", "before\n" + std::string(1100, 'x') + "\nnever\n");
    EXPECT_EQ(render("a\n<!--#include file=\"long.htm\" -->b\n"), "a\nbefore\nb\n");
    std::string fits(1022, 'y');
    EXPECT_EQ(render(fits + "\nz"), fits + "\nz");
}

TEST(HttpTemplate, IncludesAndLoopsAreBounded)
{
    // The page and fifteen copies of the self-including file are open at
    // most.
    HttpPage("self.htm", "A\n<!--#include file=\"self.htm\" -->B\n");
    std::string as, bs;
    for (int i = 0; i < HTTP_TEMPLATEFILES - 1; i++) {
        as += "A\n";
        bs += "B\n";
    }
    EXPECT_EQ(render("<!--#include file=\"self.htm\" -->"), as + bs);

    // A file makes ten includes at most.
    std::string many;
    for (int i = 0; i < 12; i++)
        many += "<!--#include file=\"inc.htm\" -->";
    HttpPage("inc.htm", "i");
    EXPECT_EQ(render(many), std::string(HTTP_INCLUDES, 'i'));

    EXPECT_EQ(render("<!--#loop from=\"1\" to=\"2\" step=\"0\" -->.<!--#/loop -->"), std::string(HTTP_LOOPPASSES, '.'));
}

} // namespace

namespace {

// Sets a file's modification time to seconds before now.
void setAge(const std::string& path, int seconds)
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Renders the page kept.htm as it is.
std::string renderKept()
{
    MemChannel channel;
    HttpRequest request;
    request.connection = channel.open();
    request.uri = "/kept.htm";
    HttpVar_ParseQuery("v=1", &request.variables);
    Http_ProcessTemplate(&request, "kept.htm");
    HttpVar_FreeAll(&request.variables);
    BufIo_Close(&request.connection);
    return channel.output;
}

} // namespace

// A page's lines are read once and kept while its file stays the same; a
// change of its size, its modification time or its inode is a new page,
// and so is every change of a file changed within the last two seconds
// (whose time may not have moved).
TEST(HttpTemplate, KeptPagesFollowTheirFile)
{
    const std::string path = SharedRoot()->workspace() + "/Http/kept.htm";
    const std::string other = path + ".new";
    // The file as it was when read, then changed in place behind an
    // unchanged size, time and inode: the kept lines are still shown.
    HttpPage("kept.htm", "one $value(v)\n");
    setAge(path, 100);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(renderKept(), "one 1\n");
    HttpPage("kept.htm", "two $value(v)\n");
    struct timespec same[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
    struct stat now;
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, st.st_ino);
    EXPECT_EQ(renderKept(), "one 1\n");

    // Another time; another size (same time and inode); another inode
    // (same size and time).
    setAge(path, 50);
    EXPECT_EQ(renderKept(), "two 1\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    HttpPage("kept.htm", "three $value(v)\n");
    struct timespec kept[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), kept, 0), 0);
    EXPECT_EQ(renderKept(), "three 1\n");
    WriteFile(other, "thre3 $value(v)\n");
    ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), kept, 0), 0);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(renderKept(), "thre3 1\n");

    // Changed within the last second: every change shows, even one that
    // keeps its size, inode and time.
    setAge(path, 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec recent[2] = {st.st_mtim, st.st_mtim};
    for (const char* text : {"four $value(v)\n", "fiv5 $value(v)\n", "six6 $value(v)\n"}) {
        HttpPage("kept.htm", text);
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), recent, 0), 0);
        std::string expected = text;
        EXPECT_EQ(renderKept(), expected.replace(expected.find("$value(v)"), 9, "1"));
    }
    // An include is kept the same way, and the line too long still ends
    // its file.
    HttpPage("kept.htm", "a<!--#include file=\"part.htm\" -->b\n");
    HttpPage("part.htm", "p1\n" + std::string(1100, 'x') + "\np2\n");
    setAge(path, 100);
    setAge(SharedRoot()->workspace() + "/Http/part.htm", 100);
    EXPECT_EQ(renderKept(), "ap1\nb\n");
    EXPECT_EQ(renderKept(), "ap1\nb\n");
}
