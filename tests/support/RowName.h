// Names for the rows of a parameterised case's table: the row's number and
// the letters and digits of its text, so that a failure says which row it
// was (GoogleTest would name it by the raw bytes of its parameter).
//
//     INSTANTIATE_TEST_SUITE_P(Table, Dates, testing::Values(...),
//                              QLM_ROW_NAMES(DateCase, text));
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>

// "Row07_14_Oct_97_10_20_EST": the index keeps names unique, the words of
// the text (at most about 40 characters of them) tell the row.
inline std::string RowName(size_t index, const char* text)
{
    char number[24];
    std::snprintf(number, sizeof number, "Row%02zu", index);
    std::string name = number;
    const size_t longest = name.size() + 40;
    bool gap = true;
    for (const char* p = text != nullptr ? text : ""; *p != '\0' && name.size() < longest; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) == 0) {
            gap = true;
            continue;
        }
        if (gap)
            name += '_';
        name += static_cast<char>(c);
        gap = false;
    }
    return name;
}

#define QLM_ROW_NAMES(Type, member)                                                                                    \
    [](const ::testing::TestParamInfo<Type>& row) { return RowName(row.index, row.param.member); }
