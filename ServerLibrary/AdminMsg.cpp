// The parts of a message file that SHOW MESSAGE gives.

#include "AdminCmd.h"

#include "qlmutil.h"

#include <cstring>
#include <string>

namespace {

enum Part {
    PART_NONE,
    PART_TEXT,
    PART_REPORTTARGET,
    PART_RECIPIENTS,
    PART_HEADER,
    PART_HEADERFIELDS,
    PART_BODY,
    PART_FIELD, // "Header-" and a field name
};

// Where the reader stands in the file.
enum State { STATE_START, STATE_ENVELOPE, STATE_HEADER, STATE_BODY, STATE_BAD };

// What a line of the file is.
enum Role { ROLE_OTHER, ROLE_MAIL, ROLE_RCPT, ROLE_DATA, ROLE_HEADER, ROLE_SEPARATOR, ROLE_BODY };

const char* const MAIL_PREFIX = "MAIL FROM:";
const char* const RCPT_PREFIX = "RCPT TO:";
const char* const FIELD_PREFIX = "Header-";

Part partOf(const char* name)
{
    static const struct {
        const char* name;
        Part part;
    } parts[] = {
        {"Text", PART_TEXT},     {"ReportTarget", PART_REPORTTARGET}, {"Recipients", PART_RECIPIENTS},
        {"Header", PART_HEADER}, {"HeaderFields", PART_HEADERFIELDS}, {"Body", PART_BODY},
    };
    for (const auto& p : parts)
        if (strcasecmp(p.name, name) == 0)
            return p.part;
    if (strncasecmp(name, FIELD_PREFIX, std::strlen(FIELD_PREFIX)) == 0)
        return PART_FIELD;
    return PART_NONE;
}

bool startsWith(const char* text, int length, const char* prefix)
{
    int n = static_cast<int>(std::strlen(prefix));
    return length >= n && strncasecmp(text, prefix, static_cast<size_t>(n)) == 0;
}

// Classifies the line that begins with a piece and moves the state on.
Role classify(State* state, const char* piece, int length, bool whole)
{
    switch (*state) {
    case STATE_START:
        if (length > 9 && startsWith(piece, length, MAIL_PREFIX)) {
            *state = STATE_ENVELOPE;
            return ROLE_MAIL;
        }
        break;
    case STATE_ENVELOPE:
        if (length > 7 && startsWith(piece, length, RCPT_PREFIX))
            return ROLE_RCPT;
        if (whole && length == 4 && strncasecmp(piece, "DATA", 4) == 0) {
            *state = STATE_HEADER;
            return ROLE_DATA;
        }
        break;
    case STATE_HEADER:
        if (whole && length == 0) {
            *state = STATE_BODY;
            return ROLE_SEPARATOR;
        }
        return ROLE_HEADER;
    case STATE_BODY:
        return ROLE_BODY;
    case STATE_BAD:
        return ROLE_OTHER;
    }
    *state = STATE_BAD;
    return ROLE_OTHER;
}

struct Writer {
    BufIo** channel;
    int* lines;
    bool open = false; // a line has been started and not ended

    int text(const char* data, int length)
    {
        open = true;
        return BufIo_Write(channel, data, length) < 0 ? -1 : 0;
    }
    int endLine()
    {
        open = false;
        ++*lines;
        return BufIo_Write(channel, "\r\n", 2) < 0 ? -1 : 0;
    }
};

} // namespace

int Admin_ReadMessageAttribute(BufIo** channel, BufIo** message, const char* name, int maximum, int* lines)
{
    Part part = partOf(name);
    if (part == PART_NONE)
        return 0;
    std::string field;
    if (part == PART_FIELD)
        field = std::string(name + std::strlen(FIELD_PREFIX)) + ":";

    Writer out{channel, lines};
    State state = STATE_START;
    Role role = ROLE_OTHER;
    bool lineStart = true; // the next piece begins a line
    bool selected = false; // the pieces of the current line are written
    bool inField = false;  // PART_FIELD: the current field matches
    std::string listed;    // PART_HEADERFIELDS: the name listed last
    bool listedAny = false;
    for (;;) {
        if (maximum > 0 && *lines >= maximum)
            break;
        char piece[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
        int r = BufIo_ReadLine(message, piece, end);
        if (r < 0)
            return -1;
        // At the end of the file a last line without line end comes with
        // the result 0.
        int length = r > 0 ? r : static_cast<int>(std::strlen(piece));
        bool whole = end[0] != '\0';
        if (length == 0 && !whole)
            break;
        bool start = lineStart;
        lineStart = whole;
        const char* text = piece;
        int textLength = length;
        if (start) {
            // A whole line "." ends the message (a shorter piece than a
            // full one without line end only comes at the end of the file).
            if (length == 1 && piece[0] == '.')
                break;
            role = classify(&state, piece, length, whole);
            bool fieldStart = role == ROLE_HEADER && piece[0] != ' ' && piece[0] != '\t';
            switch (part) {
            case PART_TEXT:
                selected = true;
                break;
            case PART_REPORTTARGET:
                selected = role == ROLE_MAIL;
                text += std::strlen(MAIL_PREFIX);
                break;
            case PART_RECIPIENTS:
                selected = role == ROLE_RCPT;
                text += std::strlen(RCPT_PREFIX);
                break;
            case PART_HEADER:
                selected = role == ROLE_HEADER;
                break;
            case PART_BODY:
                selected = role == ROLE_BODY;
                break;
            case PART_FIELD:
                if (fieldStart)
                    inField = startsWith(piece, length, field.c_str());
                selected = role == ROLE_HEADER && inField;
                break;
            case PART_HEADERFIELDS: {
                selected = false;
                const char* colon =
                    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a search in a counted piece, not a string
                    fieldStart ? static_cast<const char*>(std::memchr(piece, ':', length)) : nullptr;
                if (colon == nullptr)
                    break;
                std::string fieldName(piece, static_cast<size_t>(colon - piece));
                if (listedAny && strcasecmp(fieldName.c_str(), listed.c_str()) == 0)
                    break;
                listed = fieldName;
                listedAny = true;
                if (out.text(fieldName.data(), static_cast<int>(fieldName.size())) < 0 || out.endLine() < 0)
                    return -2;
                break;
            }
            case PART_NONE:
                break;
            }
            if (selected && text != piece)
                textLength = length - static_cast<int>(text - piece);
        }
        if (!selected)
            continue;
        if (out.text(text, textLength) < 0 || (whole && out.endLine() < 0))
            return -2;
    }
    // A last line of the file without its line end still ends here, so that
    // the listing's "." stands on a line of its own.
    if (out.open && out.endLine() < 0)
        return -2;
    return 0;
}
