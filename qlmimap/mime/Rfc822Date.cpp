// RFC 822 dates, also in the hyphenated forms "1-Feb-1994" and
// "17-Jul-1996 02:44:25 -0700": the date, the zone and a rebuilt text.
#include "HeaderParser.h"

#include "Alloc.h"
#include "TextBuffer.h"
#include "TextToken.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

const char* const dayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const monthNames[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

bool digits(const char* text, size_t least, size_t most)
{
    size_t n = std::strlen(text);
    if (n < least || n > most)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The rebuilt text; every piece is short, so it always fits.
void add(HeaderValue* v, const char* text)
{
    size_t have = std::strlen(v->text), n = std::strlen(text);
    if (have + n < sizeof v->text)
        std::memcpy(v->text + have, text, n + 1);
}

// Reads one token in hyphen mode; a token longer than most characters (or
// the field's end, or a token the reader refused) fails with 1003.
int number(TextBuffer* b, TextToken* t, size_t least, size_t most)
{
    int r = t->read(b, static_cast<int>(most) + 1, '-');
    if (r == TEXT_SYNTAX)
        return r;
    return r == TEXT_OK && digits(t->text, least, most) ? TEXT_OK : TEXT_SYNTAX;
}

void skipHyphen(TextBuffer* b, TextToken* t)
{
    t->read(b, 2, '-');
    if (!t->is('-'))
        t->putBack(b);
}

// The zone token and what follows it.
void parseZone(TextBuffer* b, TextToken* t, HeaderValue* v)
{
    int sign = t->text[0] == '-' ? -1 : t->text[0] == '+' ? 1 : 0;
    if (sign != 0) {
        char zone[6] = {t->text[0], '\0'};
        if (t->text[1] != '\0') {
            std::strncat(zone, t->text + 1, 4);
            if (!digits(t->text + 1, 4, 4))
                return;
        } else {
            // In hyphen mode the minus sign comes as a token of its own.
            if (t->read(b, 6, '-') != TEXT_OK || !digits(t->text, 4, 4))
                return;
            std::strncat(zone, t->text, 4);
        }
        int value = std::atoi(zone + 1);
        v->zone = sign * (value / 100 * 60 + value % 100);
        add(v, " ");
        add(v, zone);
        return;
    }
    if (std::isalnum(static_cast<unsigned char>(t->text[0]))) {
        // A named zone: it and the rest of the field are passed over.
        while (t->read(b, TEXTTOKEN_SIZE, '-') == TEXT_OK && !t->lineEnd()) {
        }
        return;
    }
    t->putBack(b);
}

int parse(TextBuffer* b, TextToken* t, HeaderValue* v)
{
    struct tm& d = v->date;

    // Day name, when a comma follows it.
    TextPosition start;
    TextBuffer_Mark(b, &start);
    int r = t->read(b, 4, '-');
    if (r != TEXT_OK)
        return r;
    if (t->lineEnd())
        return TEXT_SYNTAX;
    char name[4];
    std::strcpy(name, t->text);
    t->read(b, 2, '-');
    if (t->is(',')) {
        int day = -1;
        for (int i = 0; i < 7; i++)
            if (strcasecmp(name, dayNames[i]) == 0)
                day = i;
        if (day < 0)
            return TEXT_SYNTAX;
        d.tm_wday = day;
        add(v, name);
        add(v, ", ");
    } else {
        TextBuffer_Restore(b, &start);
    }

    // Day, month and year, with or without hyphens between them.
    if ((r = number(b, t, 1, 2)) != TEXT_OK)
        return r;
    d.tm_mday = std::atoi(t->text);
    add(v, t->text);
    add(v, " ");
    skipHyphen(b, t);
    if ((r = t->read(b, 4, '-')) != TEXT_OK)
        return TEXT_SYNTAX;
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strcasecmp(t->text, monthNames[i]) == 0)
            month = i;
    if (month < 0)
        return TEXT_SYNTAX;
    d.tm_mon = month;
    add(v, t->text);
    add(v, " ");
    skipHyphen(b, t);
    if ((r = number(b, t, 1, 4)) != TEXT_OK)
        return r;
    int year = std::atoi(t->text);
    if (year == 0 || (year >= 101 && year <= 1970))
        return TEXT_OVERFLOW;
    d.tm_year = year > 1899 ? year - 1900 : year;
    add(v, t->text);
    add(v, " ");

    // Time: hours and minutes, seconds when given, then the zone.
    if ((r = t->read(b, 3, '-')) != TEXT_OK || t->lineEnd())
        return r == TEXT_OVERFLOW ? TEXT_SYNTAX : r;
    if (!digits(t->text, 1, 2))
        return TEXT_SYNTAX;
    d.tm_hour = std::atoi(t->text);
    add(v, t->text);
    add(v, ":");
    t->read(b, 2, '-');
    if (!t->is(':'))
        return TEXT_SYNTAX;
    if ((r = number(b, t, 2, 2)) != TEXT_OK)
        return r;
    d.tm_min = std::atoi(t->text);
    add(v, t->text);
    if (t->read(b, TEXTTOKEN_SIZE, '-') != TEXT_OK || t->lineEnd())
        return TEXT_OK;
    if (t->is(':')) {
        if ((r = number(b, t, 2, 2)) != TEXT_OK)
            return r;
        d.tm_sec = std::atoi(t->text);
        add(v, ":");
        add(v, t->text);
        if (t->read(b, TEXTTOKEN_SIZE, '-') != TEXT_OK || t->lineEnd())
            return TEXT_OK;
    }
    parseZone(b, t, v);
    return TEXT_OK;
}

} // namespace

int Rfc822_ParseDate(TextBuffer* buffer, HeaderValue* value)
{
    value->text[0] = '\0';
    value->zone = 0;
    TextToken* t = Alloc_Check(new (std::nothrow) TextToken);
    int r = parse(buffer, t, value);
    delete t;
    return r;
}
