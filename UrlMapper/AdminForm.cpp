#include "AdminForm.h"

#include "ErrMsg.h"
#include "Mapper.h"
#include "Secret.h"
#include "Str.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

const char* const LOST = "Administration connection to Quillon Mail server was unexpectedly termintated.";
const char* const BAD_CHARACTER = "Invalid character in form field";
const char* const BAD_ATTRIBUTE = "Invalid attribute name in form field";
const char* const BAD_METHOD = "Password method must be one of MD5 or Clear";
const char* const NO_MAILBOX = "Mailbox name must be given.";
const char* const NO_MATCH = "Password and confirmation does not match.";
const size_t CHUNK = 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

void setError(MapperRequest* r, const char* text)
{
    Mapper_SetOutput(r, "ErrorMessage", text);
}

void clearResults(MapperRequest* r)
{
    setError(r, "");
    Mapper_SetOutput(r, "Value", "");
}

bool same(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// A text that goes into a command line must not start another one.
bool unsafe(const char* text)
{
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// True (with the error set) when one of the named inputs can't go into a
// command line.
bool refuseUnsafe(MapperRequest* r, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (unsafe(Mapper_GetInput(r, name))) {
            setError(r, BAD_CHARACTER);
            return true;
        }
    }
    return false;
}

// The method's spelling in a password value, or null for an unknown one.
const char* methodName(const char* method)
{
    if (strcasecmp(method, "Clear") == 0)
        return "Clear";
    if (strcasecmp(method, "MD5") == 0)
        return "MD5";
    return nullptr;
}

// The non-empty lines of a text (split at CR and LF).
std::vector<std::string> valueLines(const char* text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char* p = text != nullptr ? text : "";; p++) {
        if (*p == '\r' || *p == '\n' || *p == '\0') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
            if (*p == '\0')
                return lines;
        } else {
            line.push_back(*p);
        }
    }
}

// The form's attribute list, decoded once more: words separated by blanks
// and control characters, or (lines) one name per line.
std::vector<std::string> attributeNames(MapperRequest* r, bool lines)
{
    std::vector<std::string> names;
    const char* raw = Mapper_GetInput(r, "attributes");
    if (raw == nullptr)
        return names;
    char* text = Http_UrlDecode(raw, static_cast<int>(std::strlen(raw)));
    if (text == nullptr) {
        ErrMsg_Clear();
        return names;
    }
    if (lines) {
        names = valueLines(text);
    } else {
        std::string word;
        for (const char* p = text;; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c <= ' ' || c == 127) {
                if (!word.empty())
                    names.push_back(word);
                word.clear();
                if (c == '\0')
                    break;
            } else {
                word.push_back(static_cast<char>(c));
            }
        }
    }
    Str_Free(&text);
    return names;
}

// Whether the dialogue takes a text as one attribute's name: not ".",
// which would end the dialogue, nor blanks alone, which the server answers
// with its prompt again, and without ":" (where a value starts) or a line
// end.  Sent anyway, such a name leaves the dialogue and the connection
// waiting on each other.
bool isAttributeName(const std::string& name)
{
    if (name.find_first_of(":\r\n") != std::string::npos)
        return false;
    size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    size_t last = name.find_last_not_of(" \t");
    return name.compare(first, last + 1 - first, ".") != 0;
}

// True (with the error set) when the form's attribute list holds a name
// that can't be sent as one.
bool refuseNames(MapperRequest* r, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (!isAttributeName(name)) {
            setError(r, BAD_ATTRIBUTE);
            return true;
        }
    }
    return false;
}

// The inputs named in the attribute list, in the order of the inputs:
// false (with the error set) when the list holds a name that can't be
// sent.
bool listedInputs(MapperRequest* r, std::vector<const HttpVarNode*>* listed)
{
    std::vector<std::string> names = attributeNames(r, false);
    if (refuseNames(r, names))
        return false;
    for (const HttpVarNode* n = r->input.first; n != nullptr; n = n->next)
        for (const std::string& name : names)
            if (same(name, n->name)) {
                listed->push_back(n);
                break;
            }
    return true;
}

bool isListed(const std::vector<const HttpVarNode*>& listed, const char* name)
{
    for (const HttpVarNode* n : listed)
        if (strcasecmp(n->name, name) == 0)
            return true;
    return false;
}

// The checks of a password change before anything is sent: the
// confirmation (compared here, never sent) and the method.  True when the
// form may go on; *method is the method to send with a password, null when
// no password is to be sent.
bool checkPassword(MapperRequest* r, const std::vector<const HttpVarNode*>& listed, const char** method)
{
    *method = nullptr;
    const char* password = Mapper_Input(r, "Password");
    bool withPassword = isListed(listed, "Password") && password[0] != '\0';
    if (isListed(listed, "ConfirmPassword") && password[0] != '\0' &&
        std::strcmp(password, Mapper_Input(r, "ConfirmPassword")) != 0) {
        setError(r, NO_MATCH);
        return false;
    }
    if (!withPassword)
        return true;
    *method = methodName(Mapper_Input(r, "Method"));
    if (*method == nullptr) {
        setError(r, BAD_METHOD);
        return false;
    }
    return true;
}

AdminConnection* take(MapperRequest* r)
{
    char error[ADMINCONN_LINESIZE];
    AdminConnection* c = AdminSession_TakeConnection(r->session, error);
    if (c == nullptr)
        Mapper_Unanswered(r, error);
    return c;
}

// A connection for a command on the object, or null with the error set.
AdminConnection* takeFor(MapperRequest* r, const char* object)
{
    if (unsafe(object)) {
        setError(r, BAD_CHARACTER);
        return nullptr;
    }
    return take(r);
}

void giveBack(MapperRequest* r, AdminConnection* c)
{
    AdminSession_ReturnConnection(r->session, c);
}

// A lost connection leaves the pool; a refusal is shown and the connection,
// its dialogue ended, goes back to the pool.
void reportFailure(MapperRequest* r, AdminConnection* c, int result)
{
    if (result < 0) {
        AdminSession_DropConnection(r->session, c);
        Mapper_Unanswered(r, LOST);
        return;
    }
    setError(r, c->line);
    if (c->mode == ADMINCONN_SENDING && AdminConn_EndDialogue(c) < 0) {
        AdminSession_DropConnection(r->session, c);
        return;
    }
    giveBack(r, c);
}

// The end of a form's commands: the connection goes back to the pool and
// the form succeeded, or the failure is reported.
void finish(MapperRequest* r, AdminConnection* c, int result)
{
    if (result != 1) {
        reportFailure(r, c, result);
        return;
    }
    giveBack(r, c);
    setError(r, "");
}

// A whole dialogue of "<name>: <value>" lines after "<verb> <word> <name>"
// (the name alone for an empty value).
int sendDialogue(AdminConnection* c, const char* verb, const char* word, const char* object, const Pairs& lines)
{
    int rc = AdminConn_StartDialogue(c, "%s %s %s", verb, word, object);
    for (auto it = lines.begin(); rc == 1 && it != lines.end(); ++it)
        rc = it->second.empty() ? AdminConn_Command(c, "%s", it->first.c_str())
                                : AdminConn_Command(c, "%s: %s", it->first.c_str(), it->second.c_str());
    if (rc == 1)
        rc = AdminConn_EndDialogue(c);
    return rc;
}

// The values of one attribute as the server has them: 1, or the failure.
int currentValues(AdminConnection* c, const char* word, const char* object, const char* attribute,
                  std::vector<std::string>* values)
{
    int rc = AdminConn_StartDialogue(c, "show %s %s", word, object);
    if (rc != 1)
        return rc;
    char v[ADMINCONN_LINESIZE];
    rc = AdminConn_Query(c, attribute, 0, v);
    while (rc == 1) {
        values->push_back(v);
        rc = AdminConn_NextLine(c, v);
    }
    if (rc < 0 || c->line[0] != '+')
        return rc;
    return AdminConn_EndDialogue(c);
}

bool lessIgnoringCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Sets an attribute to exactly its wanted values: one "set" dialogue with
// a line for each value (the name alone when there is none), which the
// server writes in one change at its end.  1, or the failure.
int setValues(AdminConnection* c, const char* word, const char* object, const char* attribute, const char* text)
{
    Pairs lines;
    for (const std::string& value : valueLines(text))
        lines.emplace_back(attribute, value);
    if (lines.empty())
        lines.emplace_back(attribute, "");
    return sendDialogue(c, "set", word, object, lines);
}

// Adds the wanted values that the attribute lacks (compared ignoring
// case): 1, or the failure.
int addValues(AdminConnection* c, const char* word, const char* object, const char* attribute, const char* text)
{
    std::vector<std::string> wanted = valueLines(text), current;
    int rc = currentValues(c, word, object, attribute, &current);
    if (rc != 1)
        return rc;
    std::stable_sort(wanted.begin(), wanted.end(), lessIgnoringCase);
    std::stable_sort(current.begin(), current.end(), lessIgnoringCase);
    Pairs toAdd;
    size_t i = 0, j = 0;
    while (j < wanted.size()) {
        int order = i == current.size() ? 1 : strcasecmp(current[i].c_str(), wanted[j].c_str());
        if (order == 0) {
            i++;
            j++;
        } else if (order < 0) {
            i++;
        } else {
            toAdd.emplace_back(attribute, wanted[j++]);
        }
    }
    if (toAdd.empty())
        return 1;
    return sendDialogue(c, "add", word, object, toAdd);
}

// The name of the form's object: the input named like the object word;
// none for the server.
const char* objectName(MapperRequest* r, const char* word)
{
    return std::strcmp(word, "server") == 0 ? "" : Mapper_Input(r, word);
}

void setOrAdd(MapperRequest* r, const char* word, bool removal)
{
    clearResults(r);
    const char* object = objectName(r, word);
    if (unsafe(object) || refuseUnsafe(r, {"Method", "Password"})) {
        setError(r, BAD_CHARACTER);
        return;
    }
    std::vector<const HttpVarNode*> listed;
    const char* method = nullptr;
    if (!listedInputs(r, &listed) || !checkPassword(r, listed, &method))
        return;
    AdminConnection* c = take(r);
    if (c == nullptr)
        return;
    int rc = 1;
    for (auto it = listed.begin(); rc == 1 && it != listed.end(); ++it) {
        const HttpVarNode* n = *it;
        if (strcasecmp(n->name, "ConfirmPassword") == 0) {
            continue;
        } else if (strcasecmp(n->name, "Password") == 0) {
            // A password can't be read back: it is replaced, and only when given.
            if (method == nullptr)
                continue;
            rc = AdminConn_StartDialogue(c, "set %s %s", word, object);
            if (rc == 1)
                rc = AdminConn_Command(c, "Password: %s: %s", method, n->value);
            if (rc == 1)
                rc = AdminConn_EndDialogue(c);
        } else if (removal) {
            rc = setValues(c, word, object, n->name, n->value);
        } else {
            rc = addValues(c, word, object, n->name, n->value);
        }
    }
    finish(r, c, rc);
}

// Sends "<verb> <word> <object>" and reports its outcome.
void simpleCommand(MapperRequest* r, const char* verb, const char* word, const char* object)
{
    AdminConnection* c = take(r);
    if (c == nullptr)
        return;
    int rc = AdminConn_Command(c, "%s %s %s", verb, word, object);
    finish(r, c, rc);
}

// Streams end by handing the connection back (or dropping it) and leaving
// the last chunk.
void endStream(MapperRequest* r, bool keep)
{
    AdminConnection* c = Mapper_TakeStreamConnection(r);
    if (c == nullptr)
        return;
    if (keep)
        giveBack(r, c);
    else
        AdminSession_DropConnection(r->session, c);
}

// The lost connection of a stream: it is already closed.
void streamLost(MapperRequest* r)
{
    endStream(r, false);
    Mapper_Unanswered(r, LOST);
}

// The later passes of a show: the chunks collected by the first, one at a
// time; the last one completes the command.
void showRest(MapperRequest* r)
{
    MapperStream& s = r->stream;
    const std::string& chunk = s.chunks[s.position++];
    if (s.position < s.chunks.size())
        Mapper_HandOut(r, chunk, showRest);
    else
        Mapper_SetOutput(r, "Value", chunk.c_str());
}

// A show: the command and every attribute are asked at once (in one
// exchange where the names allow it) and the dialogue ended, so that
// the connection goes back to the pool before the page goes on (a page
// that shows each attribute with a call of its own needs a connection for
// each while it walks the list).  The values are then handed out in chunks
// of CHUNK bytes or more, the last one holding the rest.
void showPass(MapperRequest* r)
{
    MapperStream& s = r->stream;
    AdminConnection* c = s.connection;
    std::vector<std::string> asked;
    for (const std::string& name : s.names)
        if (!same(name, "Superior"))
            asked.push_back(name);
    std::vector<AdminQueryAnswer> answers;
    int rc = AdminConn_Show(c, s.word.c_str(), s.object.c_str(), asked, &answers);
    Mapper_TakeStreamConnection(r);
    if (rc != 1) {
        bool sent = c->line[0] != '\0';
        reportFailure(r, c, rc);
        if (!sent)
            setError(r, BAD_CHARACTER);
        return;
    }
    giveBack(r, c);
    s.chunks.clear();
    std::string text;
    auto add = [&](const std::string& item) {
        if (!text.empty())
            text.push_back('\n');
        text += item;
        if (text.size() >= CHUNK)
            s.chunks.push_back(std::move(text)), text.clear();
    };
    size_t next = 0;
    for (const std::string& name : s.names) {
        if (same(name, "Superior")) {
            size_t at = s.object.find(s.word == "domain" ? '.' : '@');
            if (at != std::string::npos && at + 1 < s.object.size())
                add(s.object.substr(at + 1));
            continue;
        }
        const AdminQueryAnswer& answer = answers[next++];
        if (answer.result != 1)
            setError(r, answer.refusal.c_str()); // this one can't be shown; the others can
        for (const std::string& value : answer.values)
            add(value);
    }
    s.chunks.push_back(std::move(text));
    s.position = 0;
    showRest(r);
}

// A test pass: one report line.
void testPass(MapperRequest* r)
{
    MapperStream& s = r->stream;
    AdminConnection* c = s.connection;
    std::string line;
    int rc = AdminConn_ReadPart(c, &line);
    if (rc == 0) {
        Mapper_HandOut(r, "", testPass);
    } else if (rc == 2) {
        Mapper_HandOut(r, s.flag ? line : "", testPass);
    } else if (rc < 0) {
        streamLost(r);
        Mapper_SetOutput(r, "Value", "");
    } else {
        rc = AdminConn_ReadReply(c);
        if (rc < 0) {
            streamLost(r);
            Mapper_SetOutput(r, "Value", "");
            return;
        }
        Mapper_SetOutput(r, "Value", !s.flag && rc == 0 ? c->line : "");
        endStream(r, true);
    }
}

// A read-log pass: one record, or an empty chunk while the log is quiet
// and the form asked to go on for ever.
void logPass(MapperRequest* r)
{
    MapperStream& s = r->stream;
    std::string record;
    int rc = AdminConn_ReadBlock(s.connection, &record);
    if (rc == 1) {
        Mapper_HandOut(r, record, logPass);
    } else if (rc == 0 && s.flag) {
        Mapper_HandOut(r, "", logPass);
    } else {
        endStream(r, false); // the server goes on sending: the connection ends
        Mapper_SetOutput(r, "Value", "");
    }
}

// Starts a streamed command: the command's reply must be positive, then
// the first pass runs at once.
void startStream(MapperRequest* r, AdminConnection* c, int rc, MapperStreamFn pass)
{
    if (rc != 1) {
        reportFailure(r, c, rc);
        return;
    }
    Mapper_SetStreamConnection(r, c);
    pass(r);
}

} // namespace

void AdminForm_Login(MapperRequest* r)
{
    static const struct {
        const char* name;
        const char* missing;
    } required[] = {
        {"ProxyAddress", "Login ProxyAddress not provided."}, {"Username", "Login Username not provided."},
        {"Hostname", "Login Hostname not provided."},         {"Password", "Login Password not provided."},
        {"Method", "Login Method (Clear/MD5) not provided."},
    };
    for (const auto& field : required) {
        if (Mapper_Input(r, field.name)[0] == '\0') {
            setError(r, field.missing);
            return;
        }
    }
    const char* method = Mapper_Input(r, "Method");
    if (methodName(method) == nullptr) {
        setError(r, "Login Method must be one of MD5 or Clear");
        return;
    }
    if (refuseUnsafe(r, {"ProxyAddress", "Username", "Hostname", "Password", "Method"}))
        return;
    char id[ADMINSESSION_IDSIZE], error[ADMINCONN_LINESIZE];
    if (AdminSession_Create(Mapper_Input(r, "Username"), Mapper_Input(r, "Password"), Mapper_Input(r, "Hostname"),
                            method, Mapper_Input(r, "ProxyAddress"), id, error) < 0) {
        setError(r, error);
        return;
    }
    setError(r, "");
    Mapper_SetOutput(r, "Sid", id);
}

void AdminForm_CreateMailbox(MapperRequest* r)
{
    const char* mailbox = Mapper_Input(r, "Mailbox");
    if (mailbox[0] == '\0') {
        setError(r, NO_MAILBOX);
        return;
    }
    if (refuseUnsafe(r, {"Mailbox", "Superior", "Method", "Password"}))
        return;
    std::vector<const HttpVarNode*> listed;
    const char* method = nullptr;
    if (!listedInputs(r, &listed) || !checkPassword(r, listed, &method))
        return;
    const char* superior = Mapper_Input(r, "Superior");
    std::string name = mailbox;
    if (superior[0] != '\0')
        name += std::string("@") + superior;

    Pairs lines;
    bool withUsernames = false;
    for (const HttpVarNode* n : listed) {
        if (strcasecmp(n->name, "ConfirmPassword") == 0)
            continue;
        if (strcasecmp(n->name, "Password") == 0) {
            if (method != nullptr)
                lines.emplace_back("Password", std::string(method) + ": " + n->value);
            continue;
        }
        // An empty field leaves the mailbox its own name as user name.
        std::vector<std::string> values = valueLines(n->value);
        if (strcasecmp(n->name, "Usernames") == 0 && !values.empty())
            withUsernames = true;
        for (const std::string& line : values)
            lines.emplace_back(n->name, line);
    }
    if (!withUsernames)
        lines.emplace_back("Usernames", name);

    AdminConnection* c = take(r);
    if (c == nullptr)
        return;
    int rc = AdminConn_Command(c, "create mailbox %s", name.c_str());
    if (rc == 1)
        rc = sendDialogue(c, "add", "mailbox", name.c_str(), lines);
    for (auto& line : lines)
        Secret_Wipe(line.second.data(), line.second.size());
    finish(r, c, rc);
}

void AdminForm_DeleteMailbox(MapperRequest* r)
{
    const char* mailbox = Mapper_Input(r, "Mailbox");
    if (mailbox[0] == '\0') {
        setError(r, NO_MAILBOX);
        return;
    }
    if (!refuseUnsafe(r, {"Mailbox"}))
        simpleCommand(r, "delete", "mailbox", mailbox);
}

void AdminForm_DeleteMessage(MapperRequest* r)
{
    if (!refuseUnsafe(r, {"Message"}))
        simpleCommand(r, "delete", "message", Mapper_Input(r, "Message"));
}

void AdminForm_Reset(MapperRequest* r, const char* word)
{
    clearResults(r);
    const char* object = Mapper_Input(r, word);
    if (object[0] == '\0')
        return;
    if (!refuseUnsafe(r, {word}))
        simpleCommand(r, "reset", word, object);
}

void AdminForm_Set(MapperRequest* r, const char* word)
{
    setOrAdd(r, word, true);
}

void AdminForm_Add(MapperRequest* r, const char* word)
{
    setOrAdd(r, word, false);
}

void AdminForm_Remove(MapperRequest* r, const char* word)
{
    clearResults(r);
    const char* object = objectName(r, word);
    std::vector<const HttpVarNode*> listed;
    if (!listedInputs(r, &listed))
        return;
    Pairs lines;
    for (const HttpVarNode* n : listed) {
        if (strcasecmp(n->name, "ConfirmPassword") == 0)
            continue;
        for (const std::string& line : valueLines(n->value))
            lines.emplace_back(n->name, line);
    }
    AdminConnection* c = takeFor(r, object);
    if (c == nullptr)
        return;
    int rc = sendDialogue(c, "remove", word, object, lines);
    finish(r, c, rc);
}

void AdminForm_Show(MapperRequest* r, const char* word)
{
    clearResults(r);
    std::vector<std::string> names = attributeNames(r, true);
    if (names.empty() || refuseNames(r, names))
        return;
    const char* object = objectName(r, word);
    AdminConnection* c = takeFor(r, object);
    if (c == nullptr)
        return;
    r->stream.word = word;
    r->stream.object = object;
    r->stream.names = std::move(names);
    r->stream.position = 0;
    Mapper_SetStreamConnection(r, c);
    showPass(r);
}

void AdminForm_Test(MapperRequest* r, const char* word)
{
    clearResults(r);
    const char* object = objectName(r, word);
    AdminConnection* c = takeFor(r, object);
    if (c == nullptr)
        return;
    r->stream.flag = Mapper_Input(r, "verbose")[0] == '1';
    startStream(r, c, AdminConn_Command(c, "test %s %s", word, object), testPass);
}

void AdminForm_ReadLog(MapperRequest* r)
{
    clearResults(r);
    const char* log = Mapper_Input(r, "Log");
    if (log[0] == '\0' || refuseUnsafe(r, {"Log", "MaximumAge"}))
        return;
    AdminConnection* c = take(r);
    if (c == nullptr)
        return;
    r->stream.flag = std::strcmp(Mapper_Input(r, "Forever"), "1") == 0;
    startStream(r, c, AdminConn_Command(c, "read log %s %s", log, Mapper_Input(r, "MaximumAge")), logPass);
}

void AdminForm_EndStream(MapperRequest* r)
{
    r->stream.handler = nullptr;
    endStream(r, false);
}
