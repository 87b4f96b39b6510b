#include "Progman.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

TEST(Progman, ParsesCommandTexts)
{
    std::vector<ProgmanCommand> c;
    ASSERT_EQ(Progman_Parse("[CreateGroup(G 1)][ShowGroup(G 1, 6)]", &c), 0);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].name, "CreateGroup");
    EXPECT_EQ(c[0].args, std::vector<std::string>{"G 1"});
    EXPECT_EQ(c[1].args, (std::vector<std::string>{"G 1", "6"}));
    ASSERT_EQ(Progman_Parse("[AddItem (\"/a b/x\" -c,\"T, (1)\",,0,-1,-1,,,0)]", &c), 0);
    EXPECT_EQ(c[0].args, (std::vector<std::string>{"\"/a b/x\" -c", "\"T, (1)\"", "", "0", "-1", "-1", "", "", "0"}));
    EXPECT_EQ(Progman_Unquote(c[0].args[1]), "T, (1)");
    for (const char* bad : {"", "CreateGroup(x)", "[CreateGroup(x)", "[CreateGroup(\"x)]", "[A(b(c))]", "[()]"})
        EXPECT_EQ(Progman_Parse(bad, &c), -1) << bad;
}

TEST(Progman, GroupsAndItemsAreFoldersAndFiles)
{
    TempRoot root;
    ProgmanConversation conv;
    EXPECT_EQ(Progman_IsRunning(), 0);
    EXPECT_EQ(conv.Execute("[CreateGroup(G)]"), 0);
    ASSERT_EQ(Progman_Start(), 0);
    EXPECT_EQ(conv.Execute("[AddItem (/bin/true,\"T\",,0,-1,-1,,,0)]"), 0); // no group yet
    ASSERT_EQ(conv.Execute("[CreateGroup(G)][ShowGroup(G, 6)]"), 1);
    ASSERT_EQ(conv.Execute("[AddItem (/bin/echo 100%,\"Echo\",,0,-1,-1,,,0)]"), 1);
    EXPECT_NE(ReadFile(root.path() + "/progman/G/Echo.desktop").find("Exec=/bin/echo 100%%\n"), std::string::npos);
    for (const char* bad : {"[CreateGroup(..)]", "[CreateGroup(.hidden)]", "[CreateGroup(a/b)]",
                            "[AddItem (/bin/true,\"../x\",,0,-1,-1,,,0)]"})
        EXPECT_EQ(conv.Execute(bad), 0) << bad;
    ASSERT_EQ(conv.Execute("[DeleteGroup(G)]"), 1);
    EXPECT_FALSE(FileExists(root.path() + "/progman/G"));
}
