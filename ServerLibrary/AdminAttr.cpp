// The attribute dialogue of ADD, REMOVE, SET and SHOW.  ADD and REMOVE
// change the files line by line; a SET dialogue gathers its lines and, at
// its ".", replaces each attribute it names by all the values its lines
// gave, in one rewrite of the attribute's file: an attribute never holds
// half of a SET, and of two SETs at once the last one wins whole.

#include "AdminCmd.h"

#include "Catalogue.h"
#include "Delivery.h"
#include "VolAttr.h"
#include "qlmutil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const REPLY_NORIGHT = ADMIN_REPLY_NORIGHT;
const char* const REPLY_OPERAND = ADMIN_REPLY_OPERAND;
const char* const REPLY_NOMESSAGE = ADMIN_REPLY_NOMESSAGE;
const char* const REPLY_FAILED = ADMIN_REPLY_FAILED;
const char* const REPLY_NONWRITABLE = "-InappropriateRequest Non-writable attribute";
const char* const REPLY_NONREADABLE = "-InappropriateRequest Non-readable attribute";
const char* const REPLY_VALUES = "+OK Values end with '.'";
const char* const REPLY_NAMES = "+OK Attribute names end with '.'";

const char* const SEPARATORS = " \t\r\n";

// What a line of the dialogue came to: answered (the prompt follows),
// answered with an error (which stands as the prompt), or a channel failure.
enum { LINE_DONE = 0, LINE_REFUSED = 1, LINE_FAILED = -1 };

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

// One line of a SET as its change record gives it.
struct SetLine {
    std::string name; // as typed
    std::string value;
    bool hasValue;
    bool withValue; // the record carries "Attribute value"
};

// The SET of one attribute, gathered over the dialogue: its lines together
// make the attribute's new values, written at the dialogue's end in one
// rewrite.
struct PendingSet {
    std::string name;   // as it is written
    AttributeSpec info; // the kind decides the file
    std::vector<std::string> values;
    std::vector<SetLine> lines;
    bool refused = false; // a line's value was refused: the attribute stays as it is
};

struct Dialogue {
    int command;
    int object;
    const char* operand;
    BufIo** channel;
    const char* mailboxName;
    bool own;                        // the session acts as the mailbox's own login
    bool usersChanged;               // MAILBOX: its user list was changed
    char directory[STORE_PATHSIZE];  // the object's directory
    char file[STORE_NAMESIZE];       // MESSAGE: the message file
    time_t modified;                 // MESSAGE: its modification time
    std::vector<PendingSet> pending; // SET: what the dialogue's end writes
};

// One line of the dialogue, split.
struct Request {
    std::string name;  // as typed
    const char* value; // null: none
    std::string valueText;
    AttributeSpec info; // the catalogue's entry (or the default for the name)
    bool inTable;
    int maximum; // SHOW: most lines, 0 no limit
};

// A listing in progress: the value lines and their count.
struct Listing {
    BufIo** channel;
    int maximum;
    bool stuffed;
    int count = 0;
    bool channelFailed = false;

    // 1 more lines are wanted, 0 the maximum is reached, -1 the channel failed.
    int add(const char* text)
    {
        int r = stuffed ? Admin_ReplyValue(channel, text) : Admin_Reply(channel, text);
        if (r < 0) {
            channelFailed = true;
            return -1;
        }
        count++;
        return maximum > 0 && count >= maximum ? 0 : 1;
    }
};

// An error reply to a line: it stands as the next prompt.
int refuse(Dialogue& d, const char* text)
{
    return Admin_Reply(d.channel, text) < 0 ? LINE_FAILED : LINE_REFUSED;
}

// A failure at the server within the dialogue: to "Errors", then the reply.
int fail(Dialogue& d)
{
    Log_PostError();
    return refuse(d, REPLY_FAILED);
}

bool containsIgnoringCase(const std::string& text, const char* part)
{
    size_t n = std::strlen(part);
    for (size_t i = 0; i + n <= text.size(); i++)
        if (strncasecmp(text.c_str() + i, part, n) == 0)
            return true;
    return false;
}

// Secrets: no value of a name holding "Password" is shown or logged, and a
// confirmation of one is never stored.
bool isSecret(const std::string& name)
{
    return containsIgnoringCase(name, "Password");
}

bool isConfirmation(const std::string& name)
{
    return strcasecmp(name.c_str(), "ConfirmPassword") == 0;
}

// The kinds whose values may begin with "." and get another one in front.
bool isStuffed(int kind)
{
    return kind == CATALOGUE_ENVIRONMENT || kind == CATALOGUE_CONFIGURATION || kind == CATALOGUE_LIST ||
           kind == CATALOGUE_VOLATILE || kind == CATALOGUE_SUBOBJECTS || kind == CATALOGUE_NAMES;
}

const char* operationName(int command)
{
    switch (command) {
    case ADMIN_ADD:
        return "ADD";
    case ADMIN_REMOVE:
        return "REMOVE";
    default:
        return "SET";
    }
}

// The change record of a successful line: value null when the line had
// none.
void logChange(const Dialogue& d, const std::string& name, const char* value, bool withValue)
{
    const char* event = "Server attribute modified";
    const char* objectField = nullptr;
    switch (d.object) {
    case ADMIN_MAILBOX:
        event = "Mailbox attribute modified";
        objectField = "Mailbox name";
        break;
    case ADMIN_DOMAIN:
        event = "Domain attribute modified";
        objectField = "Domain name";
        break;
    case ADMIN_LOG:
        event = "Log attribute modified";
        objectField = "Log name";
        break;
    default:
        break;
    }
    const char* shown = withValue && !isSecret(name) ? (value != nullptr ? value : "") : nullptr;
    Admin_LogOperation({{"Event", event},
                        {objectField, objectField != nullptr ? d.operand : nullptr},
                        {"Administrator name", d.mailboxName},
                        {"Operation", operationName(d.command)},
                        {"Attribute name", name.c_str()},
                        {"Attribute value", shown}});
}

// Ends a listing: the line ".", and after a failure of the listing (result
// below 0, posted) the failure reply.
int finishListing(Dialogue& d, const Listing& l, int result)
{
    if (l.channelFailed || Admin_Reply(d.channel, ".") < 0)
        return LINE_FAILED;
    if (result < 0)
        return fail(d);
    return LINE_DONE;
}

// ---------------------------------------------------------------------------
// SHOW by kind.  Each lister gives 0 when done, -1 when listing failed
// (posted) or the channel failed (Listing::channelFailed).

int listNames(Dialogue& d, Listing& l)
{
    std::set<std::string, CaseLess> seen;
    for (const AttributeSpec* a = Catalogue_Table(d.object); a->name != nullptr; a++) {
        seen.insert(a->name);
        int r = l.add(a->name);
        if (r <= 0)
            return r;
    }
    if (d.object == ADMIN_ENVIRONMENT || d.object == ADMIN_MESSAGE)
        return 0;
    char name[ATTR_BUFSIZE];
    for (int n = 1;; n++) {
        int r = Attr_Read(d.directory, CONFIG_FILE, nullptr, n, name);
        if (r <= 0)
            return r;
        if (!seen.insert(name).second)
            continue;
        r = l.add(name);
        if (r <= 0)
            return r;
    }
}

// SERVER: the table's settings that have a default and no value, whose
// SHOW gives the default.
int listDefaulted(Dialogue& d, Listing& l)
{
    for (const AttributeSpec* a = Catalogue_Table(d.object); a->name != nullptr; a++) {
        char fallback[ADMIN_DEFAULTSIZE];
        Admin_ServerDefault(a->name, fallback);
        if (a->kind != CATALOGUE_CONFIGURATION || fallback[0] == '\0')
            continue;
        int r = Attr_Read(d.directory, CONFIG_FILE, a->name, 1, nullptr);
        if (r < 0)
            return -1;
        if (r == 0 && l.add(a->name) <= 0)
            return l.channelFailed ? -1 : 0;
    }
    return 0;
}

int listEnvironment(Listing& l, const char* name)
{
    char value[ENVMT_BUFSIZE];
    for (int n = 1;; n++) {
        int r = Envmt_Read(name, n, value);
        if (r <= 0)
            return r;
        r = l.add(value);
        if (r <= 0)
            return r;
    }
}

std::string listFile(const AttributeSpec& info)
{
    return std::string("_") + info.name + ".dat";
}

int listEntries(Dialogue& d, Listing& l, const AttributeSpec& info)
{
    std::string file = listFile(info);
    ListCursor* cursor = nullptr;
    char entry[LIST_BUFSIZE];
    for (;;) {
        int r = List_Scan(d.directory, file.c_str(), LIST_EXACT, nullptr, entry, &cursor);
        if (r <= 0)
            return r;
        r = l.add(entry);
        if (r <= 0) {
            List_Scan(d.directory, file.c_str(), LIST_EXACT, nullptr, nullptr, &cursor);
            return r;
        }
    }
}

// Listings of a directory come sorted: sub-objects by name ignoring case,
// message files oldest first.
int listSubObjects(Dialogue& d, Listing& l)
{
    std::vector<std::string> names;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    for (;;) {
        int r = Store_ScanDirectories(d.directory, STORE_SCAN_PREFIX, nullptr, name, &cursor);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        if (name[0] != '@')
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        int order = strcasecmp(a.c_str(), b.c_str());
        return order != 0 ? order < 0 : a < b;
    });
    for (const std::string& sub : names) {
        std::string line = sub;
        if (d.operand[0] != '\0') {
            if (d.object == ADMIN_MAILBOX)
                line = line + "@" + d.operand;
            else if (d.object == ADMIN_DOMAIN)
                line = d.operand[0] == '[' ? std::string(d.operand) + "." + sub : line + "." + d.operand;
        }
        int r = l.add(line.c_str());
        if (r <= 0)
            return r;
    }
    return 0;
}

int listMessages(Dialogue& d, Listing& l)
{
    char directory[STORE_PATHSIZE];
    std::string prefix;
    if (d.object == ADMIN_SERVER) {
        prefix = "Router";
        std::snprintf(directory, sizeof directory, "%s/Router", d.directory);
    } else {
        Str_Copy(directory, sizeof directory, d.directory);
        size_t home = std::strlen(Home());
        prefix = std::strlen(d.directory) > home ? d.directory + home + 1 : "";
    }
    std::vector<std::pair<time_t, std::string>> files;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    time_t modified = 0;
    for (;;) {
        int r = Store_ScanFiles(directory, STORE_SCAN_PREFIX, ".821", name, &modified, &cursor);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        files.emplace_back(modified, name);
    }
    std::sort(files.begin(), files.end());
    for (const auto& [time, file] : files) {
        char date[TIMECNV_BUFSIZE];
        TimeCnv_TimeTToRfc821Time(time, date);
        std::string line = prefix + "/" + file + ": " + date;
        int r = l.add(line.c_str());
        if (r <= 0)
            return r;
    }
    return 0;
}

int listVolatile(Dialogue& d, Listing& l, const AttributeSpec& info)
{
    char value[VOLATTR_BUFSIZE];
    for (int n = 1;; n++) {
        int r = VolAttr_Read(d.directory, info.name, n, value);
        if (r <= 0)
            return r;
        r = l.add(value);
        if (r <= 0)
            return r;
    }
}

int listConfiguration(Dialogue& d, Listing& l, const Request& q)
{
    char value[ATTR_BUFSIZE];
    int found = 0;
    for (int n = 1;; n++) {
        int r = Attr_Read(d.directory, CONFIG_FILE, q.info.name, n, value);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        found++;
        r = l.add(value);
        if (r <= 0)
            return r;
    }
    if (found == 0 && d.object == ADMIN_SERVER) {
        char fallback[ADMIN_DEFAULTSIZE];
        Admin_ServerDefault(q.info.name, fallback);
        if (fallback[0] != '\0' && l.add(fallback) < 0)
            return -1;
    }
    return 0;
}

// "ImapLockedOutUntil" of a mailbox: its first instance, deleted instead of
// shown once its time has passed.
int listImapLockout(Dialogue& d, Listing& l, const Request& q)
{
    char value[ATTR_BUFSIZE];
    int r = Attr_Read(d.directory, CONFIG_FILE, q.info.name, 1, value);
    if (r <= 0)
        return r;
    if (TimeCnv_TimeTFromRfc821Time(value) <= time(nullptr)) {
        if (Attr_Write(d.directory, CONFIG_FILE, q.info.name, 0, nullptr) >= 0)
            return 0;
        Log_PostError();
    }
    return l.add(value) < 0 ? -1 : 0;
}

int showMessage(Dialogue& d, const Request& q)
{
    Listing l{d.channel, q.maximum, false};
    if (q.info.kind == CATALOGUE_FILETIME) {
        char date[TIMECNV_BUFSIZE];
        TimeCnv_TimeTToRfc821Time(d.modified, date);
        if (Admin_Reply(d.channel, REPLY_VALUES) < 0 || l.add(date) < 0)
            return LINE_FAILED;
        return finishListing(d, l, 0);
    }
    BufIo* message = nullptr;
    int r = Admin_OpenMessage(d.directory, d.file, &message);
    if (r < 0)
        return fail(d);
    if (r == 0)
        return refuse(d, REPLY_NOMESSAGE);
    if (Admin_Reply(d.channel, REPLY_VALUES) < 0) {
        Store_CloseFile(&message);
        return LINE_FAILED;
    }
    int lines = 0;
    r = Admin_ReadMessageAttribute(d.channel, &message, q.info.name, q.maximum, &lines);
    if (Store_CloseFile(&message) < 0 && r == 0)
        r = -1;
    if (r == -2)
        return LINE_FAILED;
    return finishListing(d, l, r);
}

int show(Dialogue& d, const Request& q)
{
    const AttributeSpec& info = q.info;
    if (d.object == ADMIN_MESSAGE && info.kind != CATALOGUE_NAMES)
        return showMessage(d, q);
    if (info.kind == CATALOGUE_CONFIGURATION && ((q.inTable && !(info.flags & CATALOGUE_READABLE)) || isSecret(q.name)))
        return refuse(d, REPLY_NONREADABLE);

    Listing l{d.channel, q.maximum, isStuffed(info.kind)};
    bool names = info.kind == CATALOGUE_NAMES || info.kind == CATALOGUE_DEFAULTED;
    if (Admin_Reply(d.channel, names ? REPLY_NAMES : REPLY_VALUES) < 0)
        return LINE_FAILED;
    int r;
    if (info.kind == CATALOGUE_NAMES)
        r = listNames(d, l);
    else if (info.kind == CATALOGUE_DEFAULTED)
        r = listDefaulted(d, l);
    else if (d.object == ADMIN_ENVIRONMENT)
        r = listEnvironment(l, info.name);
    else if (info.kind == CATALOGUE_LIST)
        r = listEntries(d, l, info);
    else if (info.kind == CATALOGUE_SUBOBJECTS)
        r = listSubObjects(d, l);
    else if (info.kind == CATALOGUE_MESSAGES)
        r = listMessages(d, l);
    else if (info.kind == CATALOGUE_VOLATILE)
        r = listVolatile(d, l, info);
    else if (d.object == ADMIN_MAILBOX && strcasecmp(info.name, "ImapLockedOutUntil") == 0)
        r = listImapLockout(d, l, q);
    else
        r = listConfiguration(d, l, q);
    return finishListing(d, l, r);
}

// ---------------------------------------------------------------------------
// Changes.

// What the dialogue's SET of the attribute gathers so far.
PendingSet& pendingOf(Dialogue& d, const Request& q, const char* name)
{
    for (PendingSet& candidate : d.pending)
        if (candidate.info.kind == q.info.kind && strcasecmp(candidate.name.c_str(), name) == 0)
            return candidate;
    d.pending.push_back(PendingSet{name, q.info, {}, {}});
    return d.pending.back();
}

// A SET line: its value joins what the dialogue sets the attribute to
// (the first line of a name replaces every value the attribute had; a
// line without a value leaves it none).
int gatherSet(Dialogue& d, const Request& q, const char* name, bool withValue)
{
    PendingSet* p = &pendingOf(d, q, name);
    if (q.value != nullptr)
        p->values.emplace_back(q.value);
    else
        p->values.clear();
    p->lines.push_back(SetLine{q.name, q.value != nullptr ? q.value : "", q.value != nullptr, withValue});
    return LINE_DONE;
}

// The dialogue's SETs, each attribute replaced whole in one rewrite: 0, or
// -1 posted (the attributes before the failed one are written).
int writePending(Dialogue& d)
{
    for (const PendingSet& p : d.pending) {
        if (p.refused)
            continue;
        std::vector<const char*> values;
        for (const std::string& v : p.values)
            values.push_back(v.c_str());
        int count = static_cast<int>(values.size());
        bool list = p.info.kind == CATALOGUE_LIST;
        int r = list ? List_Replace(d.directory, listFile(p.info).c_str(), values.data(), count)
                     : Attr_WriteValues(d.directory, CONFIG_FILE, p.name.c_str(), values.data(), count);
        if (r < 0)
            return -1;
        if (list && d.object == ADMIN_MAILBOX && strcasecmp(p.info.name, "Usernames") == 0)
            d.usersChanged = true;
        for (const SetLine& l : p.lines)
            logChange(d, l.name, l.hasValue ? l.value.c_str() : nullptr, l.withValue);
    }
    return 0;
}

int changeList(Dialogue& d, const Request& q)
{
    if (d.command == ADMIN_SET)
        return gatherSet(d, q, q.info.name, true);
    std::string file = listFile(q.info);
    int r = 0;
    if (d.command == ADMIN_ADD) {
        if (q.value != nullptr)
            r = List_Add(d.directory, file.c_str(), q.value);
    } else {
        r = List_Remove(d.directory, file.c_str(), q.value);
    }
    if (r < 0)
        return fail(d);
    if (d.object == ADMIN_MAILBOX && strcasecmp(q.info.name, "Usernames") == 0)
        d.usersChanged = true;
    logChange(d, q.name, q.value, true);
    return LINE_DONE;
}

// Deletes every instance of the attribute equal to value ignoring case.
int removeInstances(const char* directory, const char* name, const char* value)
{
    char current[ATTR_BUFSIZE];
    for (int n = 1;;) {
        int r = Attr_Read(directory, CONFIG_FILE, name, n, current);
        if (r <= 0)
            return r;
        if (strcasecmp(current, value) != 0) {
            n++;
            continue;
        }
        if (Attr_Write(directory, CONFIG_FILE, name, n, nullptr) < 0)
            return -1;
    }
}

int changeConfiguration(Dialogue& d, const Request& q)
{
    if (isConfirmation(q.name) && d.command != ADMIN_REMOVE)
        return refuse(d, REPLY_NONWRITABLE);
    const char* name = q.inTable ? q.info.name : q.name.c_str();
    bool withValue = !q.inTable || (q.info.flags & CATALOGUE_READABLE);
    if (d.command == ADMIN_SET)
        return gatherSet(d, q, name, withValue);
    int r = 0;
    if (d.command == ADMIN_ADD) {
        if (q.value != nullptr)
            r = Attr_Write(d.directory, CONFIG_FILE, name, -1, q.value);
    } else {
        r = q.value != nullptr ? removeInstances(d.directory, name, q.value)
                               : Attr_Write(d.directory, CONFIG_FILE, name, 0, nullptr);
    }
    if (r < 0)
        return fail(d);
    logChange(d, q.name, q.value, withValue);
    return LINE_DONE;
}

int change(Dialogue& d, const Request& q)
{
    if (d.object == ADMIN_ENVIRONMENT || d.object == ADMIN_MESSAGE)
        return refuse(d, REPLY_NONWRITABLE);
    // A value the attribute's readers could not take is not stored; for a
    // SET the attribute keeps all it had, as a SET is written whole or not
    // at all.  Any value may be removed.
    const char* refusal = nullptr;
    if (d.command != ADMIN_REMOVE && q.value != nullptr && Catalogue_CheckValue(q.info, q.value, &refusal) < 0)
        return fail(d);
    if (refusal != nullptr) {
        if (d.command == ADMIN_SET)
            pendingOf(d, q, q.info.name).refused = true;
        return refuse(d, refusal);
    }
    switch (q.info.kind) {
    case CATALOGUE_LIST:
        return changeList(d, q);
    case CATALOGUE_CONFIGURATION:
        return changeConfiguration(d, q);
    default:
        return refuse(d, REPLY_NONWRITABLE);
    }
}

// ---------------------------------------------------------------------------
// The dialogue.

void splitLine(const Dialogue& d, const char* line, Request* q)
{
    const char* p = line + std::strspn(line, SEPARATORS);
    const char* colon = std::strchr(p, ':');
    q->name = colon != nullptr ? std::string(p, colon) : std::string(p);
    q->value = nullptr;
    q->maximum = 0;
    if (colon != nullptr) {
        const char* v = colon + 1 + std::strspn(colon + 1, SEPARATORS);
        if (*v != '\0') {
            q->valueText = v;
            q->value = q->valueText.c_str();
        }
    }
    if (d.command == ADMIN_SHOW && q->value != nullptr &&
        (std::sscanf(q->value, "%d", &q->maximum) != 1 || q->maximum < 0))
        q->maximum = 0;
    q->inTable = Catalogue_Find(d.object, q->name.c_str(), &q->info) > 0;
    if (!q->inTable)
        q->info.name = q->name.c_str();
}

int handleLine(Dialogue& d, const char* line)
{
    Request q;
    splitLine(d, line, &q);
    if (d.own && d.object == ADMIN_MAILBOX) {
        unsigned need = d.command == ADMIN_SHOW ? CATALOGUE_OWNSHOW : CATALOGUE_OWNCHANGE;
        if (!(q.info.flags & need))
            return refuse(d, REPLY_NORIGHT);
    }
    if (q.name.empty())
        return LINE_DONE;
    if (d.command != ADMIN_SHOW && q.info.kind == CATALOGUE_NAMES)
        return refuse(d, REPLY_NONWRITABLE);
    return d.command == ADMIN_SHOW ? show(d, q) : change(d, q);
}

const char* promptOf(int command)
{
    switch (command) {
    case ADMIN_SHOW:
        return "+OK <Attribute>[: <MaxValues>]?  '.' to finish, 'Attributes' to list";
    case ADMIN_REMOVE:
        return "+OK <Attribute>[: <Value>]?  '.' to finish";
    default:
        return "+OK <Attribute>: <Value>?  '.' to finish";
    }
}

// Reads one line of the dialogue: 1 a line that fits one piece and holds
// no NUL, 0 a line refused for its form (the rest of it has been read), -1
// failure (posted).
int readLine(BufIo** channel, char* line)
{
    char end[BUFIO_ENDSIZE];
    int r = BufIo_ReadLine(channel, line, end);
    bool fits = true;
    for (;;) {
        if (r < 0)
            return -1;
        if (r == 0 && end[0] == '\0') {
            ErrMsg_PostMessage("Peer has closed network connection");
            return -1;
        }
        if (std::strlen(line) != static_cast<size_t>(r))
            fits = false;
        if (end[0] != '\0')
            return fits ? 1 : 0;
        // A line longer than one piece would be cut: its pieces are
        // dropped and the line refused.
        fits = false;
        char rest[BUFIO_LINESIZE];
        r = BufIo_ReadLine(channel, rest, end);
        line[0] = '\0';
    }
}

int dialogue(Dialogue& d)
{
    bool prompt = true;
    for (;;) {
        if (prompt && Admin_Reply(d.channel, promptOf(d.command)) < 0)
            return -1;
        prompt = true;
        if (!BufIo_LineBuffered(d.channel) && BufIo_Flush(d.channel) < 0)
            return -1;
        char line[BUFIO_LINESIZE];
        int r = readLine(d.channel, line);
        if (r < 0)
            return -1;
        if (r == 0) {
            if (Admin_Reply(d.channel, REPLY_OPERAND) < 0)
                return -1;
            prompt = false;
            continue;
        }
        if (std::strcmp(line, ".") == 0) {
            bool written = writePending(d) == 0;
            // SMTP, the router and POP3 know of the new names at once.
            if (d.usersChanged)
                Delivery_Refresh();
            if (!written) {
                Log_PostError();
                return Admin_Reply(d.channel, REPLY_FAILED);
            }
            return Admin_Reply(d.channel, "+OK Done");
        }
        r = handleLine(d, line);
        if (r < 0)
            return -1;
        prompt = r == LINE_DONE;
    }
}

bool sameDirectory(const char* mailboxName, const char* directory)
{
    char own[STORE_PATHSIZE];
    if (mailboxName[0] == '\0' || Admin_OwnDirectory(mailboxName, own) < 0) {
        ErrMsg_Clear();
        return false;
    }
    return std::strcmp(own, directory) == 0;
}

} // namespace

void Admin_ServerDefault(const char* name, char* text)
{
    text[0] = '\0';
    int value = 0;
    if (Settings_Default(name, &value) == 1)
        std::snprintf(text, ADMIN_DEFAULTSIZE, "%d", value);
}

int Admin_EditAttributes(int command, int object, const char* operand, BufIo** channel, const char* mailboxName,
                         int privileges)
{
    if (Catalogue_Table(object) == nullptr)
        return Admin_Reply(channel, REPLY_OPERAND);
    bool allowed = (privileges & ADMIN_PRIV_ADMINISTRATION) != 0 ||
                   (command == ADMIN_SHOW &&
                    (privileges & (object == ADMIN_MESSAGE ? ADMIN_PRIV_READALLMAIL : ADMIN_PRIV_MONITOR)) != 0);
    // Only a mailbox or a message can be the session's own: for every other
    // object the rights are settled before anything is looked up or made.
    if (!allowed && object != ADMIN_MAILBOX && object != ADMIN_MESSAGE)
        return Admin_Reply(channel, REPLY_NORIGHT);

    Dialogue d{command, object, operand, channel, mailboxName, false, false, "", "", 0, {}};
    int r;
    if (object == ADMIN_MESSAGE) {
        r = Admin_ParseFileIdentifier(operand, d.directory, d.file);
        if (r < 0)
            return -1;
        if (r == 0)
            return Admin_Reply(channel, REPLY_NOMESSAGE);
        if (!allowed) {
            d.own = true;
            if (Admin_OwnDirectory(mailboxName, d.directory) < 0)
                return -1;
        }
        r = Admin_MessageStatus(d.directory, d.file, &d.modified);
        if (r < 0) {
            Log_PostError();
            return Admin_Reply(channel, REPLY_FAILED);
        }
        if (r == 0)
            return Admin_Reply(channel, REPLY_NOMESSAGE);
    } else {
        r = Admin_FindObject(object, operand, d.directory);
        if (r < 0)
            return -1;
        if (r == 0)
            return Admin_Reply(channel,
                               object == ADMIN_MAILBOX && !allowed ? REPLY_NORIGHT : "-NoSuchObject Does not exist");
        if (!allowed) {
            d.own = operand[0] != '\0' && sameDirectory(mailboxName, d.directory);
            if (!d.own)
                return Admin_Reply(channel, REPLY_NORIGHT);
        }
    }
    return dialogue(d);
}
