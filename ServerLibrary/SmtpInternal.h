// Text helpers the SMTP receiver's session and its relay policy share when
// they read a command's argument.  Only the receiver's own files include it.
#pragma once

#include <string>

namespace smtptext {

inline bool blankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// Cuts every trailing ">", blank and TAB.
inline void cutTrailing(std::string* text)
{
    while (!text->empty() && (text->back() == '>' || blankOrTab(text->back())))
        text->pop_back();
}

} // namespace smtptext
