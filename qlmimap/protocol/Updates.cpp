/*
 * Turns folder events, status counts and folder listings into IMAP response text on a
 * ResponseWriter. The folder store drives ResponseReport through the FolderReport interface, and
 * each event becomes one or more untagged lines, flag changes passing through
 * Imap_WriteFlagsFetch. The listing functions instead hand FolderList a callback that formats one
 * entry per call. The writer is the only state a report holds, so lines leave in the order of the
 * calls, and write errors are learned by asking Failed rather than from each call.
 */
#include "Updates.h"

#include "Args.h"
#include "FolderList.h"
#include "FolderName.h"
#include "Mbx.h"

#include <string>

// A uid of 0 means that none is to be reported. For sequence 3 and uid 17 the line is "* 3 FETCH
// (FLAGS (...) UID 17)"; with uid 0 it ends after the flags.
void Imap_WriteFlagsFetch(ResponseWriter* writer, uint32_t sequence, FlagWord word, uint32_t uid)
{
    char flags[FLAGLIST_BUDGET];
    int budget = sizeof flags;
    FlagWord_Format(word, flags, &budget, 0);
    if (uid != 0)
        Response_Printf(writer, 0, "* %u FETCH (FLAGS %s UID %u)\r\n", sequence, flags, uid);
    else
        Response_Printf(writer, 0, "* %u FETCH (FLAGS %s)\r\n", sequence, flags);
}

// Sends the data of a newly opened folder. The UNSEEN line is left out when firstUnseen is 0,
// which can't be a message number because IMAP counts from 1.
void ResponseReport::Opened(const FolderOpening& opening)
{
    Response_Printf(writer_, 0, "* %u EXISTS\r\n", opening.exists);
    Response_Printf(writer_, 0, "* %u RECENT\r\n", opening.recent);
    // Every status response carries a text after its code, and SELECT and
    // EXAMINE send PERMANENTFLAGS and UIDNEXT (RFC 3501 §6.3.1, §7.1).
    if (opening.firstUnseen != 0)
        Response_Printf(writer_, 0, "* OK [UNSEEN %u] First unseen\r\n", opening.firstUnseen);
    Response_Printf(writer_, 0, "* OK [UIDVALIDITY %u] UIDs valid\r\n", opening.uidValidity);
    Response_Printf(writer_, 0, "* OK [UIDNEXT %u] Predicted next UID\r\n", opening.uidNext);
    char flags[FLAGLIST_BUDGET];
    int budget = sizeof flags;
    FlagWord_Format(opening.flags, flags, &budget, 0);
    Response_Printf(writer_, 0, "* FLAGS %s\r\n", flags);
    // The formatter gets the budget by pointer and may change it, so the full size is set again
    // before the buffer is reused.
    budget = sizeof flags;
    FlagWord_Format(opening.permanentFlags, flags, &budget, 0);
    Response_Printf(writer_, 0, "* OK [PERMANENTFLAGS %s] %s\r\n", flags,
                    opening.readWrite ? "Flags permitted" : "Read-only folder");
}

void ResponseReport::Exists(uint32_t count)
{
    Response_Printf(writer_, 0, "* %u EXISTS\r\n", count);
}

void ResponseReport::Recent(uint32_t count)
{
    Response_Printf(writer_, 0, "* %u RECENT\r\n", count);
}

void ResponseReport::Expunged(uint32_t sequence)
{
    Response_Printf(writer_, 0, "* %u EXPUNGE\r\n", sequence);
}

void ResponseReport::Flags(uint32_t sequence, FlagWord word, uint32_t uid)
{
    Imap_WriteFlagsFetch(writer_, sequence, word, uid);
}

bool ResponseReport::Failed() const
{
    return Response_Failed(writer_) != 0;
}

// Hold, Held and Release act on the writer's one spool: start it, ask its size, send it.
void ResponseReport::Hold()
{
    Response_StartSpool(writer_);
}

long long ResponseReport::Held() const
{
    return Response_SpoolSize(writer_, nullptr);
}

void ResponseReport::Release()
{
    Response_SendSpool(writer_);
}

// The counts are fetched before any text is written, so a failure leaves the output untouched.
// Only the parenthesised group is written, without CRLF; the caller supplies the rest of the line.
int Status_Write(FolderView* view, int items, ResponseWriter* writer, int* code)
{
    FolderStatus status;
    if (Mbx_Status(view, &status, code) < 0)
        return -1;
    std::string text = "(";
    // Text longer than the opening "(" means an item came before, so a blank is needed. MESSAGES 5
    // and UNSEEN 2 give "(MESSAGES 5 UNSEEN 2)"; no items give "()".
    auto add = [&](const char* word, uint32_t value) {
        if (text.size() > 1)
            text += " ";
        text += word;
        text += " ";
        text += std::to_string(value);
    };
    if (items & STATUS_MESSAGES)
        add("MESSAGES", status.messages);
    if (items & STATUS_RECENT)
        add("RECENT", status.recent);
    if (items & STATUS_UIDNEXT)
        add("UIDNEXT", status.uidNext);
    if (items & STATUS_UIDVALIDITY)
        add("UIDVALIDITY", status.uidValidity);
    if (items & STATUS_UNSEEN)
        add("UNSEEN", status.unseen);
    text += ")";
    Response_WriteText(writer, text.c_str(), 0);
    return 0;
}

namespace {

// The kind must bring its own trailing blank, as the name is appended directly to it.
void writeName(ResponseWriter* writer, const char* kind, const char* fullName, const std::string& display)
{
    std::string line = kind;
    FolderName_Quote(fullName, &line, display.c_str());
    line += "\r\n";
    Response_WriteText(writer, line.c_str(), 0);
}

} // namespace

void Imap_ListFolders(FolderList* list, const char* reference, const char* pattern, ResponseWriter* writer,
                      const char* referencePrefix, const char* patternPrefix)
{
    // The callback captures the writer parameter by reference, so it is valid only until this
    // function returns.
    FolderList_List(list, reference, pattern, referencePrefix, patternPrefix,
                    [&](const char* fullName, const std::string& display) {
                        writeName(writer, "* LIST () \"/\" ", fullName, display);
                    });
}

void Imap_FindFolders(FolderList* list, const char* pattern, ResponseWriter* writer, const char* patternPrefix)
{
    FolderList_FindMailboxes(list, pattern, patternPrefix, [&](const char* fullName, const std::string& display) {
        writeName(writer, "* MAILBOX ", fullName, display);
    });
}

// Takes no pattern and keeps deleted entries, marked Del=Y. An empty directory is shown as
// Dir=null.
void Imap_DumpFolders(FolderList* list, ResponseWriter* writer)
{
    FolderList_Dump(list, [&](const FolderEntry& e) {
        std::string line = "*";
        line += e.deleted ? " Del=Y," : " Del=N,";
        line += " au=" + std::to_string(e.au) + ",";
        line += " ru=" + std::to_string(e.ru) + ",";
        line += e.directory.empty() ? std::string(" Dir=null, ") : " Dir=" + e.directory + ", ";
        FolderName_Quote(e.fullName.c_str(), &line, "");
        line += " (";
        FolderName_Quote(e.leafName.c_str(), &line, "");
        line += ")\r\n";
        Response_WriteText(writer, line.c_str(), 0);
    });
}
