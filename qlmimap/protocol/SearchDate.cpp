// The dates of SEARCH: a criterion's or a message's date parsed, and two
// compared.
#include "SearchDate.h"

#include "HeaderParser.h"
#include "SearchKey.h"
#include "TextBuffer.h"

#include <cstring>
#include <ctime>

namespace {

// Only a signed word of five characters after the last blank counts: "+0200" passes, "GMT" and
// "+02" do not.
bool hasTrailingZone(const char* text)
{
    const char* last = std::strrchr(text, ' ');
    if (last == nullptr)
        return false;
    last++;
    return (last[0] == '+' || last[0] == '-') && std::strlen(last) == 5;
}

long long secondsOf(const struct tm& t)
{
    // timegm normalizes the fields it is given, so it works on a copy.
    struct tm copy = t;
    return static_cast<long long>(timegm(&copy));
}

} // namespace

int SearchDate_Parse(const char* text, SearchDate* date)
{
    TextBuffer* buffer = TextBuffer_Construct(SEARCH_CHUNKSIZE);
    TextBuffer_Append(buffer, text, std::strlen(text));
    HeaderValue* value = HeaderValue_Construct(HEADER_DATE);
    int r = Rfc822_ParseDate(buffer, value);
    // tm_year counts from 1900, so an earlier year is refused just like a field left at -1.
    bool ok = r == TEXT_OK && value->date.tm_mday > 0 && value->date.tm_mon >= 0 && value->date.tm_year >= 0;
    if (ok) {
        date->fields = value->date;
        date->zone = value->zone;
        date->hasZone = value->date.tm_hour >= 0 && hasTrailingZone(value->text);
    }
    HeaderValue_Delete(&value);
    TextBuffer_Delete(&buffer);
    return ok ? 1 : 0;
}

int SearchDate_Compare(const SearchDate* message, const SearchDate* criterion)
{
    struct tm a = message->fields, b = criterion->fields;
    int* fa[] = {&a.tm_sec, &a.tm_min, &a.tm_hour};
    int* fb[] = {&b.tm_sec, &b.tm_min, &b.tm_hour};
    // A criterion without a time of day zeroes both sides: a message of 14:30 on the 5th then
    // equals the criterion "the 5th". A time missing only in the message counts as 0.
    for (int i = 0; i < 3; i++) {
        if (*fb[i] < 0)
            *fa[i] = *fb[i] = 0;
        else if (*fa[i] < 0)
            *fa[i] = 0;
    }
    long long x = secondsOf(a), y = secondsOf(b);
    // 12:00 at +0200 (zone 120) becomes 10:00 UTC; without a criterion zone the written local
    // times are compared.
    if (criterion->hasZone) {
        x -= static_cast<long long>(message->zone) * 60;
        y -= static_cast<long long>(criterion->zone) * 60;
    }
    return x < y ? -1 : x > y ? 1 : 0;
}
