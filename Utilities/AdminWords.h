// The words that begin a command of the administration protocol.  The
// server's command table holds each of them (a check in its own file keeps
// the two in step), and a client that sends lines ahead of a reply uses them
// to know which lines the server would run as commands if the reply were a
// refusal.
#pragma once

#include <string_view>

inline constexpr std::string_view ADMIN_COMMAND_WORDS[] = {
    "VERSION", "LOGOUT", "CREATE", "DELETE", "REMOVE", "LOOKUP", "LOGIN", "WRITE", "PROXY",
    "RESET",   "QUIT",   "SHOW",   "READ",   "HELP",   "TEST",   "ADD",   "SET",
};

// Whether word is one of them, as the server spells it in its table.
constexpr bool AdminWords_IsCommand(std::string_view word)
{
    for (std::string_view known : ADMIN_COMMAND_WORDS)
        if (known == word)
            return true;
    return false;
}
