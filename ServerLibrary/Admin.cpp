/*
 * Runs the administration line protocol: it greets an accepted connection, reads one command line
 * at a time, parses it into command, object and operand, and answers on the same channel. An
 * AdminSession is handed through the handlers, and its state steers everything: logged out and
 * logged in pick one of two dispatchers, while failed or ended stops the loop. Commands that both
 * states share are tried first, then those of the state; object commands go through a table that
 * names the needed privilege and the handler. Write failures are recorded in the state rather than
 * returned, so code that changes the state around a reply must respect that order. The listener
 * hands the serving function, a peer check and a busy reply to the general listener code.
 */
#include "Admin.h"

#include "AdminCmd.h"
#include "AdminInternal.h"
#include "AdminWords.h"
#include "Delivery.h"
#include "Listener.h"
#include "Modules.h"
#include "qlmutil.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

using namespace admin;

namespace {

// Replies of the session.
const char* const REPLY_EMPTY = "+OK Command?  HELP for suggestions";
const char* const REPLY_UNKNOWN = "-InappropriateRequest Command not recognized";
// For a keyword that is known but not served in the present state, such as SHOW before a login or
// LOGIN after one; REPLY_UNKNOWN is for lines that match no keyword.
const char* const REPLY_SEQUENCE = "-InappropriateRequest Command out of sequence";
const char* const REPLY_OPERAND = "-InappropriateRequest Invalid operand";
// Answers WRITE LOG and LOOKUP before a login when the peer is not on this host; after a login,
// LOOKUP uses REPLY_NORIGHT instead.
const char* const REPLY_REMOTE = "-InappropriateRequest Remote users must log in first";
const char* const REPLY_NORIGHT = "-NoRight No privilege for attempted operation";
const char* const REPLY_FAILED = "#ObjectAccessFailed See Errors log for details";

struct Keyword {
    const char* word;
    int value;
    unsigned objects; // commands: the objects they accept, as bits
};

// The object codes run from 0 to ADMIN_LOG (10), so each fits an unsigned mask; a code of 32 or
// more would make the shift undefined. ADMIN_MAILBOX is 6 and gives 64, ADMIN_MESSAGE is 3 and
// gives 8, so DELETE accepts the mask 72.
constexpr unsigned bit(int object)
{
    return 1u << object;
}

// A mask of 0 means that the parser looks for no object at all, so in "LOOKUP log" the word "log"
// stays the operand. A new command needs its enum value, a row here, its word in AdminWords.h and
// a branch in a dispatcher or a row in objectCommands.
constexpr Keyword commands[] = {
    {"VERSION", ADMIN_VERSION, 0},
    {"LOGOUT", ADMIN_LOGOUT, 0},
    {"CREATE", ADMIN_CREATE, bit(ADMIN_MAILBOX)},
    {"DELETE", ADMIN_DELETE, bit(ADMIN_MAILBOX) | bit(ADMIN_MESSAGE)},
    {"REMOVE", ADMIN_REMOVE, bit(ADMIN_MAILBOX) | bit(ADMIN_DOMAIN) | bit(ADMIN_LOG) | bit(ADMIN_SERVER)},
    {"LOOKUP", ADMIN_LOOKUP, 0},
    {"LOGIN", ADMIN_LOGIN, bit(ADMIN_CLEAR) | bit(ADMIN_MD5)},
    {"WRITE", ADMIN_WRITE, bit(ADMIN_LOG)},
    {"PROXY", ADMIN_PROXY, bit(ADMIN_ADDRESS) | bit(ADMIN_HOSTNAME)},
    {"RESET", ADMIN_RESET, bit(ADMIN_MESSAGE) | bit(ADMIN_DOMAIN) | bit(ADMIN_MAILBOX)},
    {"QUIT", ADMIN_QUIT, 0},
    {"SHOW", ADMIN_SHOW,
     bit(ADMIN_MAILBOX) | bit(ADMIN_DOMAIN) | bit(ADMIN_LOG) | bit(ADMIN_SERVER) | bit(ADMIN_ENVIRONMENT) |
         bit(ADMIN_MESSAGE)},
    {"READ", ADMIN_READ, bit(ADMIN_MESSAGE) | bit(ADMIN_LOG)},
    {"HELP", ADMIN_HELP, 0},
    {"TEST", ADMIN_TEST, bit(ADMIN_SERVER) | bit(ADMIN_DOMAIN)},
    {"ADD", ADMIN_ADD, bit(ADMIN_MAILBOX) | bit(ADMIN_DOMAIN) | bit(ADMIN_LOG) | bit(ADMIN_SERVER)},
    {"SET", ADMIN_SET, bit(ADMIN_MAILBOX) | bit(ADMIN_DOMAIN) | bit(ADMIN_LOG) | bit(ADMIN_SERVER)},
};

// A client that sends lines ahead of a reply must know every command word.
constexpr bool everyCommandWordIsKnown()
{
    for (const Keyword& k : commands)
        if (!AdminWords_IsCommand(k.word))
            return false;
    // The loop proves that each word here is known there; the equal counts catch a word that was
    // added to the other list alone. Both run at compile time through the static_assert, so a
    // mismatch stops the build.
    return std::size(commands) == std::size(ADMIN_COMMAND_WORDS);
}
static_assert(everyCommandWordIsKnown(), "a command word is missing from AdminWords.h");

// The third field is not read for objects; it is there because matchKeyword takes both tables as
// Keyword arrays.
const Keyword objects[] = {
    {"ENVIRONMENT", ADMIN_ENVIRONMENT, 0},
    {"HOSTNAME", ADMIN_HOSTNAME, 0},
    {"MESSAGE", ADMIN_MESSAGE, 0},
    {"ADDRESS", ADMIN_ADDRESS, 0},
    {"DOMAIN", ADMIN_DOMAIN, 0},
    {"MAILBOX", ADMIN_MAILBOX, 0},
    {"SERVER", ADMIN_SERVER, 0},
    {"CLEAR", ADMIN_CLEAR, 0},
    {"MD5", ADMIN_MD5, 0},
    {"LOG", ADMIN_LOG, 0},
};

// The keyword that text begins with (in any case), or null.
template <size_t N> const Keyword* matchKeyword(const Keyword (&table)[N], const char* text)
{
    // Only the keyword's own length is compared, so no separator has to follow: "HELPME" matches
    // HELP. The first hit wins, hence a word that is the beginning of another would have to stand
    // after the longer one. A text shorter than the keyword fails at its terminating NUL.
    for (const Keyword& k : table)
        if (strncasecmp(text, k.word, std::strlen(k.word)) == 0)
            return &k;
    return nullptr;
}

// The object commands of a logged-in session, each handed to its handler.
// ADMIN_NOOBJECT as object stands for every object.  `needs` is a privilege
// that the session must hold before the handler is called.  A command
// without a handler is answered like an unknown command.
struct ObjectCommand {
    int command;
    int object;
    // Privilege bits, all of which must be held; 0 lets every logged-in session through to the
    // handler.
    int needs;
    AdminHandler handler;
};

// Searched from the top, and the first fitting row decides. Rows with ADMIN_NOOBJECT also take a
// command given without an object, so the handler must cope with object 0. A command that has a
// row here never reaches the switch in dispatchLoggedIn.
const ObjectCommand objectCommands[] = {
    {ADMIN_CREATE, ADMIN_MAILBOX, 0, Admin_ObjectCommand},
    {ADMIN_DELETE, ADMIN_MAILBOX, 0, Admin_ObjectCommand},
    {ADMIN_DELETE, ADMIN_MESSAGE, 0, Admin_ObjectCommand},
    {ADMIN_RESET, ADMIN_MESSAGE, 0, Admin_ObjectCommand},
    {ADMIN_RESET, ADMIN_DOMAIN, 0, Admin_ObjectCommand},
    {ADMIN_RESET, ADMIN_MAILBOX, 0, Admin_ObjectCommand},
    {ADMIN_ADD, ADMIN_NOOBJECT, 0, Admin_ObjectCommand},
    {ADMIN_REMOVE, ADMIN_NOOBJECT, 0, Admin_ObjectCommand},
    {ADMIN_SET, ADMIN_NOOBJECT, 0, Admin_ObjectCommand},
    {ADMIN_SHOW, ADMIN_NOOBJECT, 0, Admin_ObjectCommand},
    {ADMIN_TEST, ADMIN_SERVER, ADMIN_PRIV_MONITOR, Admin_ObjectCommand},
    {ADMIN_TEST, ADMIN_DOMAIN, ADMIN_PRIV_MONITOR, Admin_ObjectCommand},
};

// Separates a command that the table does not serve, which goes on to the switch, from one that it
// serves with other objects, which dispatchObjectCommand has to refuse itself.
bool hasObjectCommands(int command)
{
    for (const ObjectCommand& c : objectCommands)
        if (c.command == command)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The session.

void reply(AdminSession* s, const char* text)
{
    // Failure is sticky: after one failed write, later replies are skipped and the loop in
    // Admin_ServeConnection ends. Callers need not test each reply, but must not overwrite
    // ADMIN_FAILED afterwards.
    if (s->state != ADMIN_FAILED && BufIo_WriteLine(s->channel, text) < 0)
        s->state = ADMIN_FAILED;
}

void reply(AdminSession* s, const std::string& text)
{
    reply(s, text.c_str());
}

// A failure at the server: the error stack goes to "Errors".
void replyFailure(AdminSession* s, const char* text)
{
    Log_PostError();
    reply(s, text);
}

// Whether the real peer is one of the host's addresses: 1 or 0; below 0
// the failure has been answered.
int localPeer(AdminSession* s)
{
    // Tests the address as accepted, not the one claimed with PROXY, so a claim cannot change the
    // outcome. Callers handle 0 and 1 and stay silent below 0, since a second reply would put the
    // client one answer out of step.
    int r = Inbound_IsLocalPeer(s->peerAddress);
    if (r < 0)
        replyFailure(s, REPLY_FAILED);
    return r;
}

void doVersion(AdminSession* s, const char* operand)
{
    // Starting at -1 lets one test refuse both a text without a number and a negative number.
    // "VERSION 0" is too low, 1 and 2 are accepted and 3 is too high; "2x" counts as 2, because
    // sscanf stops after the digits. The answer changes nothing in the session.
    int version = -1;
    if (std::sscanf(operand, "%d", &version) != 1 || version < 0)
        reply(s, REPLY_OPERAND);
    else if (version == 0)
        reply(s, "<TooLow Your client must be updated to use this server");
    else if (version <= 2)
        reply(s, "+OK That version is acceptable");
    else
        reply(s, ">TooHigh This server must be updated for your client to use it");
}

void doProxy(AdminSession* s, int object, const char* operand)
{
    int local = localPeer(s);
    if (local < 0)
        return;
    if (local == 0) {
        reply(s, "-InappropriateRequest Remote users cannot claim proxy");
    } else if (object == ADMIN_ADDRESS) {
        // Copied into the session, because operand points into the line buffer of the current
        // round. The claim is passed on by a later LOGIN and stays until another PROXY ADDRESS
        // replaces it.
        s->proxyAddress = operand;
        reply(s, "+OK That address will be logged");
    } else if (object == ADMIN_HOSTNAME) {
        s->proxyHostName = operand;
        reply(s, "+OK That hostname will be logged");
    } else {
        reply(s, REPLY_OPERAND);
    }
}

void doLookup(AdminSession* s, const char* operand)
{
    // Only the mailbox name is sent back; the other two buffers are there because lookupUser takes
    // them.
    char mailbox[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
    int r = lookupUser(operand, mailbox, directory, redirection);
    if (r < 0)
        replyFailure(s, REPLY_FAILED);
    else if (r == 0)
        reply(s, "-NoSuchObject Username does not exist");
    else
        reply(s, std::string("+OK ") + mailbox);
}

void doHelp(AdminSession* s)
{
    // The help depends on where the peer is as well as on the login. Admin_Help writes to the
    // channel directly instead of through reply, so its failure has to be carried into the state
    // here.
    int local = localPeer(s);
    if (local >= 0 && Admin_Help(s->state == ADMIN_LOGGEDIN, local, s->channel) < 0)
        s->state = ADMIN_FAILED;
}

void doLogin(AdminSession* s, int object, const char* operand)
{
    char loginName[ADMIN_LINESIZE], mailboxName[ADMIN_LINESIZE];
    int privileges = 0;
    const char* proxy = s->proxyAddress.c_str();
    // Below 0 is a failure at the server, 0 a refusal and above 0 a login. The first two leave the
    // state alone, so the client may try again on the same connection with the same challenge.
    int r = Admin_Login(s->channel, operand, object, s->challenge.c_str(), s->peerAddress, proxy,
                        s->proxyHostName.c_str(), loginName, mailboxName, &privileges);
    if (r < 0) {
        replyFailure(s, "#ObjectAccessFailed Login failed due to problem at server system");
    } else if (r == 0) {
        reply(s, "-NoSubscription Login refused");
    } else {
        s->loginName = loginName;
        s->mailboxName = mailboxName;
        s->privileges = privileges;
        // Set before the "+OK" reply: if that write fails, reply turns the state into
        // ADMIN_FAILED. Set after it, this line would hide the failure.
        s->state = ADMIN_LOGGEDIN;
        ErrMsg_PostContext("User name", loginName);
        ErrMsg_PostContext("Administrator name", mailboxName);
        // Replaces the read time-out that holds while nobody is logged in; LOGOUT puts that one
        // back.
        Sock_SetTimeout(s->channel, -1, -1);
        reply(s, std::string("+OK ") + mailboxName);
    }
}

// WRITE LOG with the given privileges; the session ends unless the log
// could not be opened.
void doWriteLog(AdminSession* s, const char* operand, int privileges)
{
    // Both a served stream (1) and a refusal that was already answered (0) end the session. Only a
    // log that could not be opened leaves the state unchanged, so further commands are read.
    if (Admin_WriteLog(operand, s->channel, privileges) < 0)
        replyFailure(s, REPLY_FAILED);
    else
        s->state = ADMIN_ENDED;
}

void doQuit(AdminSession* s)
{
    reply(s, "+OK Administration server signing off");
    // Without this test a failed farewell would be counted as a normal end, and
    // Admin_ServeConnection would return 0 instead of -1.
    if (s->state != ADMIN_FAILED)
        s->state = ADMIN_ENDED;
}

// Commands that both states answer alike; false when command is not one.
bool dispatchCommon(AdminSession* s, int command, int object, const char* operand)
{
    // Runs before the switches of both dispatchers, so a command listed here cannot be given a
    // different meaning in one state only. True means that the command was handled, even if its
    // answer was a refusal.
    switch (command) {
    case ADMIN_EMPTY:
        reply(s, REPLY_EMPTY);
        return true;
    case ADMIN_UNKNOWN:
        reply(s, REPLY_UNKNOWN);
        return true;
    case ADMIN_VERSION:
        doVersion(s, operand);
        return true;
    case ADMIN_QUIT:
        doQuit(s);
        return true;
    case ADMIN_PROXY:
        doProxy(s, object, operand);
        return true;
    case ADMIN_HELP:
        doHelp(s);
        return true;
    default:
        return false;
    }
}

void dispatchLoggedOut(AdminSession* s, int command, int object, const char* operand)
{
    if (dispatchCommon(s, command, object, operand))
        return;
    switch (command) {
    case ADMIN_LOGIN:
        doLogin(s, object, operand);
        break;
    case ADMIN_WRITE: {
        if (object != ADMIN_LOG) {
            reply(s, REPLY_OPERAND);
            break;
        }
        int local = localPeer(s);
        // No branch for a negative value: localPeer has then already sent the failure reply.
        if (local == 0)
            reply(s, REPLY_REMOTE);
        else if (local > 0)
            doWriteLog(s, operand, ADMIN_PRIV_WRITELOG);
        break;
    }
    case ADMIN_LOOKUP: {
        int local = localPeer(s);
        if (local == 0)
            reply(s, REPLY_REMOTE);
        else if (local > 0)
            doLookup(s, operand);
        break;
    }
    default:
        // Reached by LOGOUT, READ and the object commands, which all need a login.
        reply(s, REPLY_SEQUENCE);
        break;
    }
}

void dispatchObjectCommand(AdminSession* s, int command, int object, const char* operand)
{
    for (const ObjectCommand& c : objectCommands) {
        // A row fits when the command is equal and its object is either the wildcard or the one
        // parsed. "RESET LOG x" fits none: the parser does not accept LOG for RESET and leaves the
        // object at 0, so the reply after the loop is sent.
        if (c.command != command || (c.object != ADMIN_NOOBJECT && c.object != object))
            continue;
        // Every needed bit must be present. TEST needs 2: privileges of 10 give 10 & 2 = 2 and
        // pass, privileges of 4 give 0 and are refused. The test comes before the handler is
        // looked at, so a session without the right learns nothing more.
        if ((s->privileges & c.needs) != c.needs)
            reply(s, REPLY_NORIGHT);
        else if (c.handler == nullptr)
            reply(s, REPLY_UNKNOWN);
        else if (c.handler(s, command, object, operand) < 0)
            replyFailure(s, REPLY_FAILED);
        return;
    }
    reply(s, command == ADMIN_DELETE ? "-InappropriateRequest Not yet implemented" : REPLY_OPERAND);
}

void dispatchLoggedIn(AdminSession* s, int command, int object, const char* operand)
{
    if (dispatchCommon(s, command, object, operand))
        return;
    if (hasObjectCommands(command)) {
        dispatchObjectCommand(s, command, object, operand);
        return;
    }
    switch (command) {
    case ADMIN_LOGIN:
        reply(s, REPLY_SEQUENCE);
        break;
    case ADMIN_LOGOUT:
        reply(s, "+OK Logged out");
        // Keeps a failed "+OK" write from being overwritten, which would send the loop on to read
        // from a broken channel. The names and privileges of the login stay in the session; the
        // logged-out dispatcher does not read the privileges, and the next login overwrites them
        // all.
        if (s->state != ADMIN_FAILED)
            s->state = ADMIN_LOGGEDOUT;
        Sock_SetTimeout(s->channel, ADMIN_LOGIN_TIMEOUT, -1);
        break;
    case ADMIN_READ: {
        if (object != ADMIN_LOG) {
            reply(s, REPLY_OPERAND);
            break;
        }
        // Above 0 the log stream has used up the connection, so the session ends. At 0 the refusal
        // has been answered already and the session goes on without a second reply.
        int r = Admin_ReadLog(operand, s->channel, s->privileges);
        if (r < 0)
            replyFailure(s, "#ObjectAccessFailed Command failed due to problem at server system");
        else if (r > 0)
            s->state = ADMIN_ENDED;
        break;
    }
    case ADMIN_WRITE:
        if (object == ADMIN_LOG)
            doWriteLog(s, operand, s->privileges);
        else
            reply(s, REPLY_OPERAND);
        break;
    case ADMIN_LOOKUP: {
        // The monitor privilege is enough from anywhere and spares the peer test; without it the
        // peer must be on this host.
        if (s->privileges & ADMIN_PRIV_MONITOR) {
            doLookup(s, operand);
            break;
        }
        int local = localPeer(s);
        if (local > 0)
            doLookup(s, operand);
        else if (local == 0)
            reply(s, REPLY_NORIGHT);
        break;
    }
    default:
        reply(s, REPLY_SEQUENCE);
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------

int Admin_ParseObject(const char* text, int* object)
{
    // Returned offsets count from the start of text, including the separators skipped here, so a
    // caller can add them to its own position. When no keyword matches, the offset is 0 and the
    // skipped separators are not counted.
    size_t start = skipSeparators(text, 0);
    const Keyword* k = matchKeyword(objects, text + start);
    if (k == nullptr) {
        *object = ADMIN_NOOBJECT;
        return 0;
    }
    *object = k->value;
    return static_cast<int>(skipSeparators(text, start + std::strlen(k->word)));
}

// For "LOGIN MD5 bob x" the word LOGIN ends at 5 and the operand starts at 6; Admin_ParseObject
// finds MD5 there and returns 4, so the result is 10, the position of "bob". Both outputs are set
// on every path.
int Admin_ParseCommand(const char* line, int* command, int* object)
{
    *object = ADMIN_NOOBJECT;
    size_t start = skipSeparators(line, 0);
    if (line[start] == '\0') {
        *command = ADMIN_EMPTY;
        return static_cast<int>(start);
    }
    const Keyword* k = matchKeyword(commands, line + start);
    if (k == nullptr) {
        *command = ADMIN_UNKNOWN;
        return static_cast<int>(start);
    }
    *command = k->value;
    size_t operand = skipSeparators(line, start + std::strlen(k->word));
    if (k->objects == 0)
        return static_cast<int>(operand);
    int found = ADMIN_NOOBJECT;
    int offset = Admin_ParseObject(line + operand, &found);
    // An object keyword that the command does not accept is treated as plain text: "WRITE MAILBOX
    // x" gives ADMIN_NOOBJECT and the operand "MAILBOX x". Whether a missing object is an error is
    // left to the dispatchers.
    if (found == ADMIN_NOOBJECT || (k->objects & bit(found)) == 0)
        return static_cast<int>(operand); // no object: the operand follows the command
    *object = found;
    return static_cast<int>(operand) + offset;
}

int Admin_Help(int loggedIn, int localPeer, BufIo** channel)
{
    // Says who is shown a line. A remote peer that has not logged in gets only the ALWAYS and
    // LOGGEDOUT lines; a local one also gets LOCAL and LOCAL_OR_LOGGEDIN.
    enum { ALWAYS, LOCAL, LOGGEDOUT, LOGGEDIN, LOCAL_OR_LOGGEDIN };
    // Sent in this order, so the "+OK" line has to stay first and the lone "." last, both shown
    // always: the client reads up to that dot. No line in between may consist of a single dot.
    static const struct {
        int shown;
        const char* line;
    } lines[] = {
        {ALWAYS, "+OK Help text ends with '.'"},
        {ALWAYS, ""},
        {ALWAYS, "----Request a specific version of the protocol"},
        {ALWAYS, "Version <Number>"},
        {ALWAYS, ""},
        {LOCAL, "----Report that this connection is on behalf of another address"},
        {LOCAL, "Proxy Address <IpAaddress>"},
        {LOCAL, "Proxy Hostname <Hostname>"},
        {LOCAL, ""},
        {LOGGEDOUT, "----Log in as a specific administrator"},
        {LOGGEDOUT, "Login MD5 <AdministratorName> <Md5Digest>"},
        {LOGGEDOUT, "Login Clear <AdministratorName> <Password>"},
        {LOGGEDOUT, ""},
        {LOGGEDIN, "----Log out without disconnecting"},
        {LOGGEDIN, "Logout"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Create a mailbox"},
        {LOGGEDIN, "Create Mailbox <Name>[@<SuperiorName>]..."},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Delete a mailbox"},
        {LOGGEDIN, "Delete Mailbox <Name>[@<SuperiorName>]..."},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Non-deliver a message"},
        {LOGGEDIN, "Delete Message <FileIdentifier>"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Add values to attributes"},
        {LOGGEDIN, "Add Mailbox <Name>[@<SuperiorName>]..."},
        {LOGGEDIN, "Add Domain <Name>"},
        {LOGGEDIN, "Add Log <Name>"},
        {LOGGEDIN, "Add Server"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Remove values or attributes"},
        {LOGGEDIN, "Remove Mailbox <Name>[@<SuperiorName>]..."},
        {LOGGEDIN, "Remove Domain <Name>"},
        {LOGGEDIN, "Remove Log <Name>"},
        {LOGGEDIN, "Remove Server"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Assign or replace attribute values"},
        {LOGGEDIN, "Set Mailbox <Name>[@<SuperiorName>]..."},
        {LOGGEDIN, "Set Domain <Name>"},
        {LOGGEDIN, "Set Log <Name>"},
        {LOGGEDIN, "Set Server"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Show attribute values"},
        {LOGGEDIN, "Show Mailbox <Name>[@<SuperiorName>]..."},
        {LOGGEDIN, "Show Domain <Name>"},
        {LOGGEDIN, "Show Log <Name>"},
        {LOGGEDIN, "Show Server"},
        {LOGGEDIN, "Show Environment"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Retrieve the header and top n lines of the body of a message"},
        {LOGGEDIN, "Read Message <FileIdentifier> [<n>]"},
        {LOGGEDIN, ""},
        {LOGGEDIN, "----Read log data.  No further commands will be accepted."},
        {LOGGEDIN, "Read Log <LogName>[<MaximumAgeInSeconds>]"},
        {LOGGEDIN, ""},
        {LOCAL_OR_LOGGEDIN, "----Write log data.  No further commands will be accepted."},
        {LOCAL_OR_LOGGEDIN, "Write Log <LogName>"},
        {LOCAL_OR_LOGGEDIN, ""},
        {ALWAYS, "----Get help"},
        {ALWAYS, "Help"},
        {ALWAYS, ""},
        {ALWAYS, "----Disconnect from the server"},
        {ALWAYS, "Quit"},
        {ALWAYS, "."},
    };
    for (const auto& l : lines) {
        bool shown = l.shown == ALWAYS || (l.shown == LOCAL && localPeer) || (l.shown == LOGGEDOUT && !loggedIn) ||
                     (l.shown == LOGGEDIN && loggedIn) || (l.shown == LOCAL_OR_LOGGEDIN && (localPeer || loggedIn));
        // The first failed write stops the text; the client may then have part of it without the
        // closing dot, and doHelp marks the session as failed.
        if (shown && BufIo_WriteLine(channel, l.line) < 0)
            return -1;
    }
    return 0;
}

int Admin_ServeConnection(BufIo** channel, const char* peerAddress)
{
    // The peer's name is looked up only for a record that names it (a
    // refused login): the session itself never uses it.
    AdminSession session{channel, peerAddress, ADMIN_LOGGEDOUT, "", "", "", "", "", 0};
    AdminSession* s = &session;
    char challenge[ADMIN_LINESIZE];
    Admin_MakeChallenge(challenge);
    // Has to be the same text that the greeting sends, because doLogin hands it to Admin_Login to
    // check the client's answer. It is made once and serves every login on this connection.
    s->challenge = challenge;
    // Until a login, an idle connection is closed after the read time-out.
    Sock_SetTimeout(channel, ADMIN_LOGIN_TIMEOUT, -1);
    reply(s, std::string("+OK ") + Version_Name() + " Admin " + challenge);

    // The state is tested anew for each line, so a login or logout takes effect with the very next
    // command, even one the client sent ahead.
    while (s->state == ADMIN_LOGGEDOUT || s->state == ADMIN_LOGGEDIN) {
        // Replies to lines sent ahead are collected and flushed once no further line is waiting.
        // Without the flush before a blocking read, the client could wait for a reply while the
        // server waits for a command.
        if (!BufIo_LineBuffered(channel) && BufIo_Flush(channel) < 0) {
            s->state = ADMIN_FAILED;
            break;
        }
        char line[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
        int r = BufIo_ReadLine(channel, line, end);
        // An empty line also has length 0, but its line end is not empty; it goes on to the parser
        // and is answered as ADMIN_EMPTY.
        if (r == 0 && end[0] == '\0') { // a channel at its end
            ErrMsg_PostMessage("Peer has closed network connection");
            r = -1;
        }
        if (r < 0) {
            s->state = ADMIN_FAILED;
            break;
        }
        int command = ADMIN_EMPTY, object = ADMIN_NOOBJECT;
        // The operand points into line, which lives for this round only; a handler that wants to
        // keep it must copy it.
        const char* operand = line + Admin_ParseCommand(line, &command, &object);
        if (s->state == ADMIN_LOGGEDOUT)
            dispatchLoggedOut(s, command, object, operand);
        else
            dispatchLoggedIn(s, command, object, operand);
    }

    // Fixed before the final flush and the disconnect, so trouble in either cannot turn a normal
    // end into a failure. On a failed session neither step clears the error messages, which remain
    // for the caller.
    int result = s->state == ADMIN_ENDED ? 0 : -1;
    if (result == 0 && BufIo_Flush(channel) < 0)
        ErrMsg_Clear(); // the session had ended; nothing more was due
    // Runs on every way out of the loop, so the channel is disconnected here after a failure too.
    if (Sock_Disconnect(channel) < 0 && result == 0)
        ErrMsg_Clear();
    return result;
}

namespace {

// A connection the server cannot take now: a failure at the server in the
// greeting's place, before the close.
void adminBusy(BufIo** channel)
{
    // The result is ignored: no session exists whose state could record it, and the connection is
    // closed next in either case.
    BufIo_WriteLine(channel, "#ServerResourceUnavailable Too many connections - try again later");
}

} // namespace

void Admin_Listener()
{
    // Failures to add either client type are logged only; the listener starts regardless.
    if (List_Add(Home(), "_ClientTypes.dat", "POP3: Post Office Protocol") < 0)
        Log_PostError();
    if (List_Add(Home(), "_ClientTypes.dat", "List: manually maintained mailing list") < 0)
        Log_PostError();
    // Static, so the settings outlive any single call and stay valid for code that holds the
    // pointer. The values are given by position and must follow the field order of ListenerSpec.
    static ListenerSpec settings = {
        nullptr,
        "nwd-mbadmin",
        1655,
        "Can't listen for administration connections: will try again later",
        "Administration Receiver",
        "Can't create receiver",
        Admin_ServeConnection,
        Admin_IsAllowedPeer,
        adminBusy,
    };
    Listener_Run(&settings);
}
