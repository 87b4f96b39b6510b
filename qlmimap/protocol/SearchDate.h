// The dates of SEARCH: an RFC 822 or INTERNALDATE text parsed into its
// fields, and a message's date compared with a criterion's over the fields
// the criterion gives.
#pragma once

#include <ctime>

// A parsed date of a criterion or a message: fields not given are -1.
struct SearchDate {
    struct tm fields;
    int zone; // minutes east of UTC
    int hasZone;
};

// Parses an RFC 822 or INTERNALDATE text: 1, or 0 when it is no date.
int SearchDate_Parse(const char* text, SearchDate* date);
// Compares a message date with a criterion date over the fields the
// criterion gives: -1 earlier, 0 same, 1 later.
int SearchDate_Compare(const SearchDate* message, const SearchDate* criterion);
