#include "CommandTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// A UID form differs from its plain form in its mode only: it is allowed
// where the plain form is, told what the plain form is told (expunges
// included) and logged as the plain form is.
TEST(ImapCommandTable, UidFormsFollowTheirPlainForms)
{
    std::set<std::string> uidForms;
    for (const ImapCommand& row : ImapCommand_Table()) {
        if (!row.uidForm)
            continue;
        SCOPED_TRACE(row.name);
        const ImapCommand* plain = ImapCommand_Lookup(row.code, 0);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string(row.name), std::string("UID ") + plain->name);
        EXPECT_EQ(row.handler, plain->handler);
        EXPECT_EQ(row.states, plain->states);
        EXPECT_EQ(row.updates, plain->updates);
        EXPECT_EQ(row.log, plain->log);
        EXPECT_EQ(ImapCommand_Lookup(row.code, 1), &row);
        uidForms.insert(plain->name);
    }
    EXPECT_EQ(uidForms, (std::set<std::string>{"COPY", "EXPUNGE", "FETCH", "SEARCH", "STORE"}));
}

// Every code the reader can return names one row, found by its word in
// any case; a UID form is no command word of its own.
TEST(ImapCommandTable, EachCommandWordNamesOneRow)
{
    for (int code = CMD_CAPABILITY; code <= CMD_XFETCH; code++) {
        SCOPED_TRACE(code);
        const ImapCommand* row = ImapCommand_Lookup(code, 0);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(Imap_CommandFromKeyword(row->name), code);
        std::string lower;
        for (const char* c = row->name; *c != '\0'; c++)
            lower += static_cast<char>(*c - 'A' + 'a');
        EXPECT_EQ(Imap_CommandFromKeyword(lower.c_str()), code);
        EXPECT_NE(row->states, 0U);
    }
    int plain = 0;
    for (const ImapCommand& row : ImapCommand_Table())
        plain += row.uidForm ? 0 : 1;
    EXPECT_EQ(plain, CMD_XFETCH - CMD_CAPABILITY + 1);
    for (const char* word : {"UID FETCH", "", "FETCHX", "FETC", "XYZZY"})
        EXPECT_EQ(Imap_CommandFromKeyword(word), CMD_UNKNOWN) << word;
}

} // namespace
