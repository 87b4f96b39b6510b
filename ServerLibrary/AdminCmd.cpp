/*
 * Carries out the administration commands that act on whole objects, from a mailbox's creation to
 * a domain's retry. Admin_ObjectCommand takes the channel, names and privileges from the session
 * and picks the handler by command and object; attribute commands go on to the dialogue in
 * Admin_EditAttributes. A handler returns 0 once the client has its answer, even a refusal, and -1
 * when the channel failed or an error was left for the caller. Creating or deleting a mailbox is
 * recorded in the operations log and followed by Delivery_Refresh, in that order, before the
 * success reply.
 */
#include "AdminCmd.h"

#include "Delivery.h"

#include "Lockout.h"
#include "Mailbox.h"
#include "Retry.h"
#include "Router.h"
#include "SelfTest.h"
#include "Target.h"
#include "qlmutil.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const REPLY_NORIGHT = ADMIN_REPLY_NORIGHT;
const char* const REPLY_OPERAND = ADMIN_REPLY_OPERAND;
const char* const REPLY_NOMESSAGE = ADMIN_REPLY_NOMESSAGE;
const char* const REPLY_NOMAILBOX = "-NoSuchObject Mailbox does not exist";

const char* const OPERATIONS_LOG = "AdministrationOperations";

// Checking that a mailbox is missing and creating it is one step for the
// threads of this process.
std::mutex createLock;

bool isAdministrator(int privileges)
{
    return (privileges & ADMIN_PRIV_ADMINISTRATION) != 0;
}

// The start of a command that needs the Administration privilege and the
// name of an object: 1 when both are there, else the refusal's result (0
// answered, -1 the channel failed).
int startAdministering(BufIo** channel, int privileges, int object, const char* name, const char* invalid)
{
    // The privilege is tested before the name, so a session without it gets the same reply
    // whatever name it gives.
    if (!isAdministrator(privileges))
        return Admin_Reply(channel, REPLY_NORIGHT);
    // The caller chooses this reply: DELETE MAILBOX answers a bad name like a missing mailbox, the
    // others as a bad operand.
    if (name[0] == '\0' || !Admin_IsValidName(object, name))
        return Admin_Reply(channel, invalid);
    // Admin_Reply gives only 0 or -1, so 1 can't be mistaken for a refusal's result; callers go on
    // only above 0.
    return 1;
}

// The message file of a DELETE or RESET MESSAGE operand: 1 open (outputs
// set), 0 answered "no such message", -1 posted.  ownDirectory, when not
// null, takes the place of the identifier's directory.
int locateMessage(const char* operand, const char* ownDirectory, char* directory, char* file, BufIo** message)
{
    int r = Admin_ParseFileIdentifier(operand, directory, file);
    if (r <= 0)
        return r;
    // The operand is parsed in full even then, but only its file name counts: an identifier that
    // names another mailbox is looked up in the session's own directory. The directory buffer must
    // hold STORE_PATHSIZE.
    if (ownDirectory != nullptr)
        Str_Copy(directory, STORE_PATHSIZE, ownDirectory);
    return Admin_OpenMessage(directory, file, message);
}

// Whether the messages of a directory are at their final destination
// ("FinalDestination" beginning "1"); a read failure goes to "Errors" and
// counts as not final.
bool isFinalDestination(const char* directory)
{
    char value[ATTR_BUFSIZE];
    int r = Attr_Read(directory, CONFIG_FILE, "FinalDestination", 1, value);
    if (r < 0) {
        Log_PostError();
        return false;
    }
    // Without the attribute r is 0 and value is not looked at. "1" is final; "0" or a missing
    // attribute is not, and DELETE MESSAGE then non-delivers the message before deleting it.
    return r > 0 && value[0] == '1';
}

bool isDeadLetters(const char* identifier)
{
    // Case is ignored and either separator is accepted. 19 is the full length of both prefixes (9
    // + 1 + 9), so it must change along with the text.
    return strncasecmp(identifier, "Mailboxes/DeadLette", 19) == 0 ||
           strncasecmp(identifier, "Mailboxes\\DeadLette", 19) == 0;
}

// The names found by a directory scan (files or sub-directories), or -1.
int scanNames(const char* directory, bool files, std::vector<std::string>* names)
{
    // The null cursor starts the scan, and each further call carries it on. The scan's 0 after the
    // last name becomes this function's success; after -1 the vector may hold part of the names.
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    for (;;) {
        int r = files ? Store_ScanFiles(directory, STORE_SCAN_PREFIX, nullptr, name, nullptr, &cursor)
                      : Store_ScanDirectories(directory, STORE_SCAN_PREFIX, nullptr, name, &cursor);
        if (r <= 0)
            return r;
        names->emplace_back(name);
    }
}

// Deletes a folder tree of a mailbox, trying three times with 2 s between
// tries.  0, or -1 posted after the third failure.
int deleteTree(const std::string& path)
{
    // Tries 1 and 2 are each followed by the pause and try 3 is not, so a deletion that fails for
    // good holds the session for at least 4 s.
    for (int attempt = 1;; attempt++) {
        if (Store_DeleteDirectory(path.c_str()) == 0) {
            // The failed tries left their errors posted; they are dropped so that a success
            // doesn't carry them along.
            if (attempt > 1)
                ErrMsg_Clear();
            return 0;
        }
        if (attempt == 3)
            return -1;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void postMailboxFailure(const char* service, const char* text, const char* mailbox, const char* name, const char* value)
{
    SysErr(service, text);
    ErrMsg_PostParameter("Mailbox name", mailbox);
    ErrMsg_PostParameter(name, value);
}

} // namespace

// ---------------------------------------------------------------------------

int Admin_Reply(BufIo** channel, const char* text)
{
    // Anything that isn't a failure becomes 0, so handlers can return this result directly as
    // "answered".
    return BufIo_WriteLine(channel, text) < 0 ? -1 : 0;
}

// Puts a second "." before a value that begins with one: ".x" goes out as "..x", and a value "."
// as "..", which the client can't take for the line that ends the listing.
int Admin_ReplyValue(BufIo** channel, const char* text)
{
    if (text[0] == '.' && BufIo_WriteText(channel, ".") < 0)
        return -1;
    return Admin_Reply(channel, text);
}

// Logging is done as far as it can be: a failure to open or finish the record is cleared, and the
// operation it describes still counts as done.
void Admin_LogOperation(std::initializer_list<AdminField> fields)
{
    LogWrite* write = nullptr;
    if (Log_StartWrite(OPERATIONS_LOG, &write) < 0) {
        ErrMsg_Clear();
        return;
    }
    // A null value leaves its field out of the record. Attribute changes rely on this to keep
    // passwords out of the log.
    for (const AdminField& f : fields)
        if (f.value != nullptr)
            Log_WriteField(write, f.name, f.value);
    if (Log_EndWrite(&write) < 0)
        ErrMsg_Clear();
}

// ---------------------------------------------------------------------------
// Mailboxes.

int Admin_CreateMailbox(const char* operand, BufIo** channel, const char* mailboxName, int privileges)
{
    int start = startAdministering(channel, privileges, ADMIN_MAILBOX, operand, REPLY_OPERAND);
    if (start <= 0)
        return start;
    // Held until the function returns, so both lookups and the creation happen under it. Without
    // it two sessions could both find the name free.
    std::lock_guard<std::mutex> guard(createLock);
    char superior[STORE_PATHSIZE], directory[STORE_PATHSIZE];
    // With 1 the call gives the directory of the superior mailbox, with 0 below that of the
    // mailbox itself. The superior must exist already, so a hierarchy is created from the top
    // down.
    if (Mailbox_NameDirectory(operand, 1, superior) < 0)
        return -1;
    int r = Store_FindDirectory(superior);
    if (r < 0)
        return -1;
    if (r == 0)
        return Admin_Reply(channel, "-NoSuchObject Superior mailbox does not exist");
    if (Mailbox_NameDirectory(operand, 0, directory) < 0)
        return -1;
    r = Store_FindDirectory(directory);
    if (r < 0)
        return -1;
    if (r > 0)
        return Admin_Reply(channel, "-WrongObjectState Mailbox already exists");
    if (Store_CreateDirectory(directory) < 0)
        return -1;
    Admin_LogOperation({{"Event", "Mailbox created"}, {"Administrator name", mailboxName}, {"Mailbox name", operand}});
    Delivery_Refresh();
    return Admin_Reply(channel, "+OK Mailbox created");
}

int Admin_DeleteMailbox(const char* operand, BufIo** channel, const char* mailboxName, int privileges)
{
    // (The empty name would be "Mailboxes" itself.)
    int start = startAdministering(channel, privileges, ADMIN_MAILBOX, operand, REPLY_NOMAILBOX);
    if (start <= 0)
        return start;
    char directory[STORE_PATHSIZE];
    if (Mailbox_NameDirectory(operand, 0, directory) < 0)
        return -1;
    int r = Store_FindDirectory(directory);
    if (r < 0)
        return -1;
    if (r == 0)
        return Admin_Reply(channel, REPLY_NOMAILBOX);

    std::vector<std::string> trees;
    if (scanNames(directory, false, &trees) < 0)
        return -1;
    // All names are checked before anything is deleted, so a refusal leaves the mailbox whole:
    // with "@Sent" and "Sales" below it, "Sales" refuses the command while "@Sent" is still there.
    for (const std::string& name : trees)
        if (name[0] != '@')
            return Admin_Reply(channel, "-WrongObjectState Mailbox has subordinate mailboxes");
    // What is left below the mailbox are its folder trees ("@folders").
    for (const std::string& name : trees)
        if (deleteTree(Store_JoinPath(directory, name.c_str())) < 0)
            return -1;

    std::vector<std::string> files;
    if (scanNames(directory, true, &files) < 0)
        return -1;
    // Nothing is rolled back from here on. A failure leaves the earlier deletions done, which is
    // why each file gets its own record as it goes; the command can be given again for the rest.
    for (const std::string& name : files) {
        std::string path = Store_JoinPath(directory, name.c_str());
        // A file that has vanished since the scan (ENOENT) is as good as deleted and doesn't stop
        // the command.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            postMailboxFailure("remove", "Can't delete file in mailbox", operand, "Filename", path.c_str());
            return -1;
        }
        Admin_LogOperation({{"Event", "Mailbox file deleted"},
                            {"Administrator name", mailboxName},
                            {"Mailbox name", operand},
                            {"Filename", path.c_str()}});
    }
    // rmdir removes only an empty directory, so a file that arrived after the scan makes the
    // command fail instead of being lost.
    if (rmdir(directory) != 0) {
        postMailboxFailure("rmdir", "Can't delete mailbox directory", operand, "Directory", directory);
        return -1;
    }
    Admin_LogOperation({{"Event", "Mailbox deleted"}, {"Administrator name", mailboxName}, {"Mailbox name", operand}});
    Delivery_Refresh();
    return Admin_Reply(channel, "+OK Mailbox deleted");
}

int Admin_ResetMailbox(const char* operand, BufIo** channel, const char* mailboxName, int privileges)
{
    int start = startAdministering(channel, privileges, ADMIN_MAILBOX, operand, REPLY_OPERAND);
    if (start <= 0)
        return start;
    // Every lockout is tried even when an earlier one can't be cleared; the failure is remembered
    // and reported at the end.
    int result = 0;
    for (const char* prefix : {"Pop3", "Administration"})
        if (Lockout_Clear(prefix, nullptr, operand) < 0)
            result = -1;
    char directory[STORE_PATHSIZE];
    // Instance 0 with a null value deletes the attribute, the same call that REMOVE makes when no
    // value is given.
    if (Mailbox_NameDirectory(operand, 0, directory) < 0 ||
        Attr_Write(directory, CONFIG_FILE, "ImapLockedOutUntil", 0, nullptr) < 0)
        result = -1;
    if (result < 0)
        return -1;
    return Admin_Reply(channel, "+OK Mailbox has been reset");
}

// ---------------------------------------------------------------------------
// Messages.

int Admin_DeleteMessage(const char* operand, BufIo** channel, const char* loginName, const char* mailboxName,
                        int privileges)
{
    if (!isAdministrator(privileges))
        return Admin_Reply(channel, REPLY_NORIGHT);
    char directory[STORE_PATHSIZE], file[STORE_NAMESIZE];
    BufIo* message = nullptr;
    int r = locateMessage(operand, nullptr, directory, file, &message);
    if (r < 0)
        return -1;
    if (r == 0)
        return Admin_Reply(channel, REPLY_NOMESSAGE);
    std::string path = Store_JoinPath(directory, file);

    // A message still on its way is non-delivered first, with the operator named in the reason;
    // dead letters and messages at their final destination are just deleted. This must come before
    // the deletion: if it fails, the file is closed and stays, and the command can be repeated.
    if (!isDeadLetters(operand) && !isFinalDestination(directory)) {
        std::string reason = std::string("Message was deleted by operator <") + loginName + "@" + Sock_HostName() + ">";
        if (Router_NonDeliverMessage(path.c_str(), reason.c_str(), &message, nullptr) < 0) {
            Store_CloseFile(&message);
            return -1;
        }
    }
    if (Store_DeleteFile(&message) < 0)
        return -1;
    Admin_LogOperation({{"Event", "Message deleted by administrator"},
                        {"Administrator name", mailboxName},
                        {"Filename", path.c_str()}});
    return Admin_Reply(channel, "+OK Message deleted");
}

int Admin_ResetMessage(const char* operand, BufIo** channel, const char* loginName, const char* mailboxName,
                       int privileges)
{
    // Without the Administration privilege only the administrator's own
    // mailbox counts.
    char own[STORE_PATHSIZE];
    bool mine = !isAdministrator(privileges);
    // own is filled only when mine is set, and is passed to locateMessage only then.
    if (mine && Admin_OwnDirectory(mailboxName, own) < 0)
        return -1;
    char directory[STORE_PATHSIZE], file[STORE_NAMESIZE];
    BufIo* message = nullptr;
    int r = locateMessage(operand, mine ? own : nullptr, directory, file, &message);
    if (r < 0)
        return -1;
    if (r == 0)
        return Admin_Reply(channel, REPLY_NOMESSAGE);
    std::string path = Store_JoinPath(directory, file);
    if (Rfc821_ReprocessMessage(path.c_str(), loginName, &message) < 0) {
        Store_CloseFile(&message);
        return -1;
    }
    // The message has already been handed over for reprocessing, so a failed deletion only goes to
    // "Errors". Reporting the command as failed would invite a repeat and a second copy.
    if (Store_DeleteFile(&message) < 0)
        Log_PostError();
    Admin_LogOperation(
        {{"Event", "Message sent for reprocessing"}, {"Administrator name", mailboxName}, {"Filename", path.c_str()}});
    return Admin_Reply(channel, "+OK Message sent for reprocessing");
}

// ---------------------------------------------------------------------------
// Domains and tests.

int Admin_ResetDomain(const char* operand, BufIo** channel, const char* mailboxName, int privileges)
{
    int start = startAdministering(channel, privileges, ADMIN_DOMAIN, operand, REPLY_OPERAND);
    if (start <= 0)
        return start;
    // A success recorded for the target deletes its retry state, so that
    // the sender examines the target at its next scan.
    char directory[STORE_PATHSIZE];
    // Only the success of the first call matters: an operand that gives no directory name fails
    // before the retry state is touched.
    if (Target_NameDirectory(operand, 1, directory) < 0 || Retry_RecordOutcome(operand, 0) < 0)
        return -1;
    return Admin_Reply(channel, "+OK Domain will be retried");
}

int Admin_Test(int object, const char* operand, BufIo** channel)
{
    if (object != ADMIN_SERVER && object != ADMIN_DOMAIN)
        return Admin_Reply(channel, REPLY_OPERAND);
    if (Admin_Reply(channel, "+OK Test report ends with '.'") < 0)
        return -1;
    // The result is kept until the "." has ended the report, so the client always sees the report
    // closed before the verdict. A failed test is still an answered command and returns 0.
    int result = object == ADMIN_SERVER ? SelfTest_Run(channel) : SelfTest_Domain(operand, channel);
    if (Admin_Reply(channel, ".") < 0)
        return -1;
    return Admin_Reply(channel, result >= 0 ? "+OK All tests passed" : "#ObjectAccessFailed At least one test failed");
}

// ---------------------------------------------------------------------------

int Admin_ObjectCommand(AdminSession* session, int command, int object, const char* operand)
{
    BufIo** channel = session->channel;
    // These pointers borrow the session's strings, which must not change while the handler runs.
    const char* login = session->loginName.c_str();
    const char* mailbox = session->mailboxName.c_str();
    int privileges = session->privileges;
    // A command that doesn't fit its object, such as CREATE with a domain, leaves the switch and
    // gets the operand reply at the end. TEST and the attribute commands check the object
    // themselves.
    switch (command) {
    case ADMIN_CREATE:
        if (object == ADMIN_MAILBOX)
            return Admin_CreateMailbox(operand, channel, mailbox, privileges);
        break;
    case ADMIN_DELETE:
        if (object == ADMIN_MAILBOX)
            return Admin_DeleteMailbox(operand, channel, mailbox, privileges);
        if (object == ADMIN_MESSAGE)
            return Admin_DeleteMessage(operand, channel, login, mailbox, privileges);
        break;
    case ADMIN_RESET:
        if (object == ADMIN_MESSAGE)
            return Admin_ResetMessage(operand, channel, login, mailbox, privileges);
        if (object == ADMIN_MAILBOX)
            return Admin_ResetMailbox(operand, channel, mailbox, privileges);
        if (object == ADMIN_DOMAIN)
            return Admin_ResetDomain(operand, channel, mailbox, privileges);
        break;
    case ADMIN_TEST:
        return Admin_Test(object, operand, channel);
    case ADMIN_ADD:
    case ADMIN_REMOVE:
    case ADMIN_SET:
    case ADMIN_SHOW:
        return Admin_EditAttributes(command, object, operand, channel, mailbox, privileges);
    default:
        break;
    }
    return Admin_Reply(channel, REPLY_OPERAND);
}
