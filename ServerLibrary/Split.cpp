/*
 * Builds the new message files that one message's recipients call for and puts them in place at
 * the end. While recipients are sorted, outputs, a re-queue file and a report are opened and
 * collect their envelope lines; Split_WriteData then ends the envelopes, Split_WriteLine sends
 * each piece of text to the open files, and Split_Commit or Split_Abort finishes. The functions
 * work on the SplitSet behind the caller's pointer, which a failure frees. The first output may be
 * a mirror: its BufIo writes through a callback that compares the bytes with the source file, so
 * an unchanged message can be moved instead of copied.
 */
#include "Split.h"

#include "ErrMsg.h"
#include "Log.h"
#include "MsgFile.h"
#include "Name.h"
#include "Router.h"
#include "Sock.h"
#include "Store.h"
#include "Str.h"
#include "TimeCnv.h"
#include "Vm.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// An output that so far holds exactly the first bytes of the message file
// being split: what is written to it is compared with the file instead of
// being written, and its own file is made (with the bytes so far, read
// back from the message file) at the first byte that differs.
struct SplitMirror {
    // The address of the caller's own pointer, which must outlive the split: Store_MoveFile is
    // given it at commit, and publishMirror then looks whether it has become null.
    BufIo** source;
    long long offset = 0;  // bytes written so far, all equal to the source's
    // Once this is set the comparing stops for good: later bytes go here even if they would match
    // the source again.
    BufIo* copy = nullptr; // the output's own file, once made
    std::string directory; // where it is made
    std::string target;    // for a failure's text
    // Set before the output's BufIo is closed, so that a write made during the close neither
    // compares anything nor makes a file.
    bool discard = false;  // what is written goes nowhere
};

namespace {

bool given(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

// Text for a line of a report or a log value: CR, LF and other control
// characters but TAB become blanks, so that nothing read from outside can
// end a line.
std::string oneLine(const char* text)
{
    // Null counts as empty. Each control character gives its own blank, so CR LF becomes two.
    // Bytes from 0x80 up are kept, which needs the unsigned cast where char is signed.
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 32 && c != '\t')
            c = ' ';
    return s;
}

int write(BufIo** file, const std::string& text)
{
    return BufIo_Write(file, text.data(), static_cast<int>(text.size())) < 0 ? -1 : 0;
}

void pushAddress(SplitAddress** list, const char* address)
{
    auto* a = static_cast<SplitAddress*>(Vm_Alloc(sizeof(SplitAddress)));
    a->address = Str_Alloc(address);
    a->next = *list;
    *list = a;
}

void freeAddresses(SplitAddress** list)
{
    while (*list != nullptr) {
        SplitAddress* next = (*list)->next;
        Str_Free(&(*list)->address);
        Vm_Free(list);
        *list = next;
    }
}

void freeReport(SplitReport** report)
{
    SplitReport* r = *report;
    if (r == nullptr)
        return;
    while (r->recipients != nullptr) {
        SplitReported* next = r->recipients->next;
        Str_Free(&r->recipients->address);
        Str_Free(&r->recipients->term);
        Str_Free(&r->recipients->reason);
        Vm_Free(&r->recipients);
        r->recipients = next;
    }
    Str_Free(&r->reporter);
    Str_Free(&r->text);
    Vm_Free(report);
}

// Frees the state; its files must be closed or deleted already.
void freeSplit(SplitSet** split)
{
    SplitSet* s = *split;
    // A slot is counted only once its file or mirror is set up, so a slot whose file could not be
    // created owns nothing that would be missed here.
    for (int i = 0; i < s->outputCount; i++) {
        SplitOutput* o = &s->outputs[i];
        Str_Free(&o->target);
        Str_Free(&o->mailbox);
        Str_Free(&o->newReturnPath);
        freeAddresses(&o->addresses);
        delete o->mirror;
    }
    freeReport(&s->report);
    Str_Free(&s->returnPath);
    Vm_Free(split);
}

// Deletes a file of the split when it has one.  0, or -1 posted.
int deleteFile(BufIo** file)
{
    if (*file == nullptr)
        return 0;
    return Store_DeleteFile(file) < 0 ? -1 : 0;
}

// Discards the split after a failure and returns -1.
int fail(SplitSet** split)
{
    // This frees the set, so a caller's local copy of the pointer (the usual "s") dangles from
    // here on; callers therefore return at once with the result of fail.
    Split_Abort(split);
    return -1;
}

// Creates a message file in a directory of the workspace (relative) or in
// directory.  0, or -1 with "Can't split message" posted.
int createFile(const char* directory, const char* relative, const char* target, BufIo** file)
{
    char path[STORE_PATHSIZE];
    // A null directory selects the workspace form, used by the re-queue file and the report;
    // outputs and mirrors bring their own directory.
    if (directory == nullptr) {
        if (Name_WorkspaceDirectory(relative, path) < 0) {
            ErrMsg_PostMessage("Can't split message");
            ErrMsg_PostParameter("Target", target);
            return -1;
        }
        directory = path;
    }
    if (Store_CreateFile(directory, "821", file) < 0) {
        ErrMsg_PostMessage("Can't split message");
        ErrMsg_PostParameter("Target", target);
        return -1;
    }
    return 0;
}

} // namespace

namespace {

enum { MIRROR_CHUNK = 4096 };

// Compares n bytes with the source from the mirror's offset on, without moving the offset. It goes
// by chunks: 5000 bytes are checked as 4096 and then 904. A source that ends too early gives a
// short read, which counts as a difference.
bool sameAsSource(SplitMirror* m, const char* data, int n)
{
    char chunk[MIRROR_CHUNK];
    for (int done = 0; done < n;) {
        int want = n - done < MIRROR_CHUNK ? n - done : MIRROR_CHUNK;
        if (Store_ReadAt(m->source, m->offset + done, chunk, want) != want ||
            std::memcmp(chunk, data + done, static_cast<size_t>(want)) != 0)
            return false; // a failed read shows again as the copy is made
        done += want;
    }
    return true;
}

// The output's own file with the bytes written so far.  0, or -1 posted.
int makeCopy(SplitMirror* m)
{
    // The copy is set before its bytes are in it, so a failure further down leaves a partial file
    // behind; dropMirror or publishMirror deletes it.
    if (createFile(m->directory.c_str(), nullptr, m->target.c_str(), &m->copy) < 0)
        return -1;
    char chunk[MIRROR_CHUNK];
    for (long long done = 0; done < m->offset;) {
        int want = m->offset - done < MIRROR_CHUNK ? static_cast<int>(m->offset - done) : MIRROR_CHUNK;
        int got = Store_ReadAt(m->source, done, chunk, want);
        if (got != want) {
            // These bytes were all read and found equal earlier, so a short read means that the
            // source has changed since. A negative result is passed on without a message of its
            // own.
            if (got >= 0) {
                ErrMsg_PostMessage("Message file changed while being split");
                ErrMsg_PostParameter("Target", m->target.c_str());
            }
            return -1;
        }
        if (BufIo_Write(&m->copy, chunk, want) < 0)
            return -1;
        done += want;
    }
    return 0;
}

// The write callback of a mirror's BufIo: returns n when the block is taken, -1 on failure. A
// block equal to the source only moves the offset on. At the first block that differs, makeCopy
// writes the bytes before it and then the whole block follows, its matching part included: with
// offset 8192 and a difference at the block's tenth byte, 8192 bytes come from the source and the
// full block from data.
int mirrorWrite(IoChannel channel, const char* data, int n)
{
    auto* m = static_cast<SplitMirror*>(channel);
    if (m->discard)
        return n;
    if (m->copy == nullptr) {
        if (sameAsSource(m, data, n)) {
            m->offset += n;
            return n;
        }
        if (makeCopy(m) < 0)
            return -1;
    }
    return BufIo_Write(&m->copy, data, n);
}

// Drops a mirrored output and its file if one was made.  0, or -1 posted.
int dropMirror(SplitOutput* o)
{
    SplitMirror* m = o->mirror;
    // Must come before the close; see the field.
    m->discard = true;
    BufIo_Close(&o->file);
    int result = m->copy != nullptr && Store_DeleteFile(&m->copy) < 0 ? -1 : 0;
    delete m;
    o->mirror = nullptr;
    return result;
}

// Publishes a mirrored output: the message file itself when the output is
// the split's only file and holds the whole message file, else its own
// file.  1 published, -1 failed.
int publishMirror(SplitSet* s, SplitOutput* o)
{
    SplitMirror* m = o->mirror;
    // The flush comes before the offset and the copy are looked at: bytes still held in the BufIo
    // have not been compared yet, and one of them may be the first that differs.
    int result = BufIo_Flush(&o->file) < 0 ? -1 : 1;
    bool alone = s->outputCount == 1 && s->requeue == nullptr && s->report == nullptr;
    char more = 0;
    // Reading one byte at the offset tells whether the source goes on. With 3000 bytes matched, 0
    // means the source ends there and can be moved as it is; 1 means the output is only its
    // beginning and needs a file of its own. The preset 1 sends the cases that may not move the
    // source the same way.
    int rest = result > 0 && m->copy == nullptr && alone ? Store_ReadAt(m->source, m->offset, &more, 1) : 1;
    if (rest < 0)
        result = -1;
    m->discard = true;
    BufIo_Close(&o->file);
    if (result > 0 && rest == 0) {
        // The output would be the message file over again.
        if (Store_MoveFile(m->source, m->directory.c_str(), "821") < 0) {
            if (*m->source != nullptr)
                result = -1;
            else
                Log_PostError(); // handed on; its old name goes at the next pass
        }
    } else if (result > 0) {
        // There may be no copy yet although one is needed: the output matched throughout, but the
        // split has other files or the source is longer. The copy is then made here from the
        // matched bytes.
        if ((m->copy == nullptr && makeCopy(m) < 0) || Store_CloseFile(&m->copy) < 0)
            result = -1;
    }
    if (m->copy != nullptr)
        Store_DeleteFile(&m->copy); // a failure stays posted with the first one
    delete m;
    o->mirror = nullptr;
    return result;
}

// The return path with a leading source route ("@relay,...:") removed.
const char* withoutRoute(const char* returnPath)
{
    // "@a,@b:user@c" gives "user@c"; a route without a colon is returned whole. The result points
    // into returnPath and lives no longer than it.
    if (returnPath[0] != '@')
        return returnPath;
    const char* colon = std::strchr(returnPath, ':');
    return colon != nullptr ? colon + 1 : returnPath;
}

// A recipient address without its angle brackets (and the blanks around).
std::string bare(const char* address)
{
    // Null counts as empty. One "<" and one ">" are dropped, each whether or not the other is
    // there: " <a@b> " and "a@b>" both give "a@b".
    const char* p = address != nullptr ? address : "";
    while (Str_IsBlank(*p))
        p++;
    if (*p == '<')
        p++;
    std::string s = p;
    while (!s.empty() && Str_IsBlank(s.back()))
        s.pop_back();
    if (!s.empty() && s.back() == '>')
        s.pop_back();
    return s;
}

// A log failure is posted but not returned: the file concerned is published by now, so a missing
// record must not turn the commit into a failure.
void writeRecord(const std::vector<std::pair<const char*, std::string>>& fields)
{
    LogWrite* log = nullptr;
    if (Log_StartWrite("MessageOperations", &log) < 0) {
        Log_PostError();
        return;
    }
    for (const auto& f : fields)
        Log_WriteField(log, f.first, f.second.c_str());
    if (Log_EndWrite(&log) < 0)
        Log_PostError();
}

void recordOutput(const SplitOutput* o, const char* receivedId)
{
    // Indexed by the output's kind. Kinds start at 1, so the empty text only fills index 0; a new
    // kind needs its text at the matching place.
    static const char* const events[] = {
        "",
        "Recipient queued for delivery",
        "Recipient queued for transmission",
        "Recipient redirected",
        "Recipient expanded",
    };
    // One record per recipient, not per file: an output that serves three addresses gives three
    // records.
    for (const SplitAddress* a = o->addresses; a != nullptr; a = a->next) {
        std::vector<std::pair<const char*, std::string>> fields = {
            {"Event", events[o->kind]},
            {"Received-ID", oneLine(receivedId)},
            {"Recipient", oneLine(a->address)},
        };
        if (o->kind == SPLIT_MAILBOX)
            fields.push_back({"Mailbox", oneLine(o->mailbox)});
        else if (o->kind == SPLIT_REMOTE)
            fields.push_back({"Target domain", oneLine(o->target)});
        else
            fields.push_back({"New Received-ID", o->receivedId});
        writeRecord(fields);
    }
}

// Again one record per recipient. The recipient's own reason goes before the report's general
// text; with neither, the field is left out.
void recordReport(const SplitReport* r, const char* receivedId)
{
    for (const SplitReported* a = r->recipients; a != nullptr; a = a->next) {
        std::vector<std::pair<const char*, std::string>> fields = {
            {"Event", r->deadLetters ? "Recipient sent to dead-letters" : "Recipient non-delivered"},
            {"Rejecting host", oneLine(r->reporter)},
            {"Received-ID", oneLine(receivedId)},
            {"Recipient", oneLine(a->address)},
        };
        if (given(a->term))
            fields.push_back({"Offending address term", oneLine(a->term)});
        if (given(a->reason))
            fields.push_back({"Reason", oneLine(a->reason)});
        else if (given(r->text))
            fields.push_back({"Reason", oneLine(r->text)});
        if (!r->deadLetters)
            fields.push_back({"New Received-ID", r->receivedId});
        writeRecord(fields);
    }
}

// Publishes one file unless an earlier one failed; a file that is not
// published is deleted.  1 published, 0 deleted, -1 the close failed.
int publish(BufIo** file, bool* failed)
{
    // An output, report or other file that was never made counts as not published, without being a
    // failure.
    if (*file == nullptr)
        return 0;
    // The flag is shared by the whole commit: the first close that fails sets it, and the files
    // after it are deleted here. Files published before it stay.
    if (*failed) {
        Store_DeleteFile(file); // a failure stays posted with the first one
        return 0;
    }
    if (Store_CloseFile(file) < 0) {
        *failed = true;
        return -1;
    }
    return 1;
}

} // namespace

// " < a@b > SIZE=9" gives "a@b": the cut at the last ">" leaves "a@b ", so the trailing blanks can
// only be removed after it. Without an opening "<" a ">" is kept. Null gives an empty string. The
// text later goes into a MAIL line, which is why control characters are blanked.
char* Split_NormaliseReturnPath(const char* returnPath)
{
    const char* p = returnPath != nullptr ? returnPath : "";
    while (Str_IsBlank(*p))
        p++;
    bool angle = *p == '<';
    if (angle)
        p++;
    while (Str_IsBlank(*p))
        p++;
    std::string s = p;
    if (angle) {
        size_t close = s.rfind('>');
        if (close != std::string::npos)
            s.resize(close);
    }
    while (!s.empty() && Str_IsBlank(s.back()))
        s.pop_back();
    return Str_Alloc(oneLine(s.c_str()).c_str());
}

int Split_Begin(const char* returnPath, SplitSet** split)
{
    // Only the return path is filled in; the counts and the other pointers rely on Vm_Alloc
    // handing out zeroed memory.
    auto* s = static_cast<SplitSet*>(Vm_Alloc(sizeof(SplitSet)));
    s->returnPath = Split_NormaliseReturnPath(returnPath);
    *split = s;
    return 0;
}

// Has to be called before the first Split_OpenOutput, because only the opening of output 0 looks
// at the source.
void Split_SetSource(SplitSet** split, BufIo** message)
{
    if (*split != nullptr)
        (*split)->source = message;
}

int Split_BeginReport(const char* returnPath, const char* reporter, const char* text, SplitSet** split)
{
    Split_Begin(returnPath, split);
    return Split_OpenReport(split, reporter, text);
}

// Writes the MAIL line only; the RCPT lines come from Split_RequeueRecipient and "DATA" from
// Split_WriteData. When the file is open already this does nothing.
int Split_OpenRequeue(SplitSet** split)
{
    SplitSet* s = *split;
    if (s == nullptr || s->requeue != nullptr)
        return 0;
    if (createFile(nullptr, "Router", "Router", &s->requeue) < 0 ||
        write(&s->requeue, "MAIL FROM:<" + std::string(s->returnPath) + ">\r\n") < 0)
        return fail(split);
    return 0;
}

int Split_OpenReport(SplitSet** split, const char* reporter, const char* text)
{
    SplitSet* s = *split;
    if (s == nullptr || s->report != nullptr)
        return 0;
    auto* r = static_cast<SplitReport*>(Vm_Alloc(sizeof(SplitReport)));
    // Hung into the set before its file is created, so that a failure below frees it along with
    // the rest.
    s->report = r;
    std::string host = Sock_HostName();
    r->reporter = Str_Alloc(given(reporter) ? reporter : host.c_str());
    r->text = given(text) ? Str_Alloc(text) : nullptr;
    // An empty return path leaves nobody to report to, so the report is kept as a dead letter
    // instead of being sent through the router.
    r->deadLetters = s->returnPath[0] == '\0' ? 1 : 0;
    if (createFile(nullptr, r->deadLetters ? "Mailboxes/DeadLetters" : "Router",
                   r->deadLetters ? "Mailboxes/DeadLetters" : "Router", &r->file) < 0)
        return fail(split);

    // The date filled in here serves both this field and the "Date:" line below. The id is read
    // back from the field once MsgFile_WriteReceived has run, and is kept for the log records.
    MsgFileReceived field{};
    field.role = MSGFILE_REPORT_GENERATOR;
    Str_Copy(field.host, sizeof field.host, host.c_str());
    TimeCnv_TimeTToRfc821Time(time(nullptr), field.date);
    // The report goes out with the empty sender, as SMTP has it for notifications, so that it does
    // not cause another report. For a dead letter this address is empty too and the line reads
    // "RCPT TO:<>". "DATA" is written here already, unlike in the outputs, so recipients added
    // later become part of the report's text.
    std::string to = withoutRoute(s->returnPath);
    if (write(&r->file, "MAIL FROM:<>\r\nRCPT TO:<" + to + ">\r\nDATA\r\n") < 0 ||
        MsgFile_WriteReceived(&r->file, &field) < 0)
        return fail(split);
    Str_Copy(r->receivedId, sizeof r->receivedId, field.id);
    std::string head = std::string("Date: ") + field.date + "\r\nFrom: Postmaster@" + host + "\r\nTo: " + to +
                       "\r\nSubject: Undeliverable mail\r\n\r\n";
    if (r->text != nullptr)
        head += oneLine(r->text) + "\r\n\r\n";
    head += oneLine(r->reporter) + " unable to deliver mail to the following recipient(s):\r\n\r\n";
    if (write(&r->file, head) < 0)
        return fail(split);
    return 0;
}

int Split_ReportRecipient(SplitSet** split, const char* recipient, const char* term, const char* reason)
{
    if (*split == nullptr)
        return 0;
    // Does nothing when the report is open. A special reporter or text must therefore be given by
    // an earlier Split_OpenReport; a report opened from here names this host and has no paragraph.
    if (Split_OpenReport(split, nullptr, nullptr) < 0)
        return -1;
    SplitReport* r = (*split)->report;
    auto* a = static_cast<SplitReported*>(Vm_Alloc(sizeof(SplitReported)));
    a->address = Str_Alloc(bare(recipient).c_str());
    a->term = given(term) ? Str_Alloc(term) : nullptr;
    a->reason = given(reason) ? Str_Alloc(reason) : nullptr;
    a->next = r->recipients;
    r->recipients = a;
    // With both a term and a reason this gives three lines: "a@b:", then a tab and the term with a
    // colon, then a tab and the reason. What is missing takes its colon and line with it.
    std::string line = oneLine(a->address);
    if (a->term != nullptr)
        line += ":\r\n\t" + oneLine(a->term);
    if (a->reason != nullptr)
        line += ":\r\n\t" + oneLine(a->reason);
    line += "\r\n";
    if (write(&r->file, line) < 0)
        return fail(split);
    return 0;
}

int Split_RequeueRecipient(SplitSet** split, const char* recipient)
{
    if (*split == nullptr)
        return 0;
    if (Split_OpenRequeue(split) < 0)
        return -1;
    // The recipient text comes from a line of a message file, so it holds no
    // line end.
    if (write(&(*split)->requeue, "RCPT TO:" + oneLine(recipient) + "\r\n") < 0)
        return fail(split);
    return 0;
}

// For kinds 1, 3 and 4 the target compared is the address that first made the output, not one
// added to it later. The result points into the set's own array and is valid until the split is
// freed.
SplitOutput* Split_FindOutput(SplitSet* split, int kind, const char* target, const char* mailbox)
{
    if (split == nullptr)
        return nullptr;
    for (int i = 0; i < split->outputCount; i++) {
        SplitOutput* o = &split->outputs[i];
        if (o->kind != kind)
            continue;
        if (target != nullptr && strcasecmp(o->target, target) == 0)
            return o;
        if (mailbox != nullptr && o->mailbox != nullptr && strcasecmp(o->mailbox, mailbox) == 0)
            return o;
    }
    return nullptr;
}

int Split_AddAddress(SplitSet** split, SplitOutput* output, const char* address)
{
    if (*split == nullptr)
        return 0;
    // For a redirection or a list the address is only remembered, for the "Received:" field and
    // the log: the file already has its recipients, and another line would send the message to
    // this address as well.
    pushAddress(&output->addresses, address);
    output->count++;
    if ((output->kind == SPLIT_MAILBOX || output->kind == SPLIT_REMOTE) &&
        write(&output->file, "RCPT TO:<" + std::string(address) + ">\r\n") < 0)
        return fail(split);
    return 0;
}

int Split_OpenOutput(SplitSet** split, const SplitOutputSpec* info, const char* recipient)
{
    SplitSet* s = *split;
    if (s == nullptr)
        return 0;
    // The recipient is not lost when the slots run out: it goes to the re-queue file as read, for
    // a later pass.
    if (s->outputCount >= SPLIT_MAXOUTPUTS) {
        s->full = 1;
        return Split_RequeueRecipient(split, recipient);
    }
    const char* name = info->kind == SPLIT_REMOTE ? info->target : info->address;
    SplitOutput* o = &s->outputs[s->outputCount];
    std::memset(o, 0, sizeof *o);
    // Mirroring pays only if the output can end up as the split's sole file, so it is not begun
    // once another output, a re-queue file or a report exists. Redirections and lists are left out
    // because their copies get a new "Received:" field and so differ from the source.
    if (s->source != nullptr && s->outputCount == 0 && s->requeue == nullptr && s->report == nullptr &&
        (info->kind == SPLIT_MAILBOX || info->kind == SPLIT_REMOTE)) {
        o->mirror = new SplitMirror;
        o->mirror->source = s->source;
        o->mirror->directory = info->directory;
        o->mirror->target = name;
        BufIo_Open(o->mirror, mirrorWrite, nullptr, nullptr, nullptr, &o->file);
    } else if (createFile(info->directory, nullptr, name, &o->file) < 0) {
        return fail(split);
    }
    // From here on Split_Abort finds the slot and its file, so the failures below need no clean-up
    // of their own.
    s->outputCount++;
    o->kind = info->kind;
    o->target = Str_Alloc(name);
    o->mailbox = info->mailbox != nullptr ? Str_Alloc(info->mailbox) : nullptr;
    bool copy = info->kind == SPLIT_REDIRECTION || info->kind == SPLIT_LIST;
    // An empty return path stays empty even when the mailbox has a report target, so a report that
    // is redirected or expanded does not gain a sender to report to. A target that is empty after
    // normalising is dropped, and the message's own return path is used.
    if (copy && given(info->reportTarget) && s->returnPath[0] != '\0') {
        o->newReturnPath = Split_NormaliseReturnPath(info->reportTarget);
        if (o->newReturnPath[0] == '\0')
            Str_Free(&o->newReturnPath);
    }
    pushAddress(&o->addresses, info->address);
    o->count = 1;

    // In a mirror these lines are compared too: unless they equal the start of the message file
    // byte for byte, letter case included, the output gets its own file.
    const char* from = o->newReturnPath != nullptr ? o->newReturnPath : s->returnPath;
    std::string head = "MAIL FROM:<" + std::string(from) + ">\r\n";
    if (info->kind == SPLIT_REDIRECTION)
        head += "RCPT TO:<" + std::string(info->redirection) + ">\r\n";
    else if (!copy)
        head += "RCPT TO:<" + std::string(info->address) + ">\r\n";
    if (write(&o->file, head) < 0)
        return fail(split);
    // A list's head has no RCPT line; the open file is handed to Router_ExpandList for the
    // members.
    if (info->kind == SPLIT_LIST && Router_ExpandList(info->mailbox, info->mailboxDirectory, &o->file) < 0)
        return fail(split);
    return 1;
}

// Called once, after the last recipient and before the first line of text: "DATA" ends the
// envelope, so an RCPT line written later would land in the message.
int Split_WriteData(SplitSet** split)
{
    SplitSet* s = *split;
    if (s == nullptr)
        return 0;
    for (int i = 0; i < s->outputCount; i++) {
        SplitOutput* o = &s->outputs[i];
        if (write(&o->file, "DATA\r\n") < 0)
            return fail(split);
        if (o->kind != SPLIT_REDIRECTION && o->kind != SPLIT_LIST)
            continue;
        // Holds only pointers to the addresses, which the output keeps owning while the field is
        // written.
        std::vector<const char*> recipients;
        for (const SplitAddress* a = o->addresses; a != nullptr; a = a->next)
            recipients.push_back(a->address);
        MsgFileReceived field{};
        field.role = o->kind == SPLIT_REDIRECTION ? MSGFILE_REDIRECTOR : MSGFILE_LIST_EXPANDER;
        field.recipients = recipients.data();
        field.recipientCount = static_cast<int>(recipients.size());
        // The earlier return path is passed on only where the copy's MAIL line carries a different
        // one; otherwise nothing was replaced.
        field.returnPath = o->newReturnPath != nullptr ? s->returnPath : nullptr;
        if (MsgFile_WriteReceived(&o->file, &field) < 0)
            return fail(split);
        Str_Copy(o->receivedId, sizeof o->receivedId, field.id);
    }
    if (s->requeue != nullptr && write(&s->requeue, "DATA\r\n") < 0)
        return fail(split);
    if (s->report != nullptr && write(&s->report->file, "\r\nThe rejected message follows:\r\n\r\n") < 0)
        return fail(split);
    return 0;
}

int Split_WriteLine(SplitSet** split, const char* text, int length, const char* lineEnd)
{
    SplitSet* s = *split;
    if (s == nullptr)
        return 0;
    int endLength = lineEnd != nullptr ? static_cast<int>(std::strlen(lineEnd)) : 0;
    // Mirrors need no special case: their BufIo takes the bytes like the others and compares them
    // when it writes them out.
    auto put = [&](BufIo** file) {
        return BufIo_Write(file, text, length) >= 0 && (endLength == 0 || BufIo_Write(file, lineEnd, endLength) >= 0);
    };
    for (int i = 0; i < s->outputCount; i++)
        if (!put(&s->outputs[i].file))
            return fail(split);
    if (s->requeue != nullptr && !put(&s->requeue))
        return fail(split);
    if (s->report != nullptr && !put(&s->report->file))
        return fail(split);
    return 0;
}

int Split_Commit(SplitSet** split, const char* receivedId)
{
    SplitSet* s = *split;
    if (s == nullptr)
        return 0;
    // Outputs go first, in the order they were opened, then the report, and the re-queue file last
    // because its fate depends on the others. If the second of three outputs fails, the first
    // stays published and logged, the third, the report and the re-queue file are deleted, and the
    // result is -1.
    bool failed = false;
    bool published = false;
    for (int i = 0; i < s->outputCount; i++) {
        SplitOutput* o = &s->outputs[i];
        int made;
        if (o->mirror == nullptr) {
            made = publish(&o->file, &failed);
        } else if (failed) {
            dropMirror(o); // a failure stays posted with the first one
            made = 0;
        } else {
            made = publishMirror(s, o);
            failed = made < 0;
        }
        // The record is written only after publication, so the log names no recipient whose file
        // failed.
        if (made == 1) {
            published = true;
            recordOutput(o, receivedId);
        }
    }
    if (s->report != nullptr && publish(&s->report->file, &failed) == 1) {
        published = true;
        recordReport(s->report, receivedId);
    }
    int result = failed ? -1 : 1;
    if (s->requeue != nullptr) {
        // Published only beside another file: a re-queue alone is the message
        // file itself over again, and after a failure the message file stays
        // and carries these recipients anyway.
        if (published && !failed) {
            if (Store_CloseFile(&s->requeue) < 0)
                result = -1;
        } else {
            if (Store_DeleteFile(&s->requeue) < 0 && !failed)
                Log_PostError();
            if (!failed)
                result = 0;
        }
    }
    freeSplit(split);
    return result;
}

int Split_Abort(SplitSet** split)
{
    SplitSet* s = *split;
    if (s == nullptr)
        return 0;
    int result = 0;
    // A failed deletion does not stop the loop: the remaining files are still tried and the set is
    // freed, and only the result tells of it. A mirror needs dropMirror, since its BufIo is not a
    // store file; the message file itself is left alone.
    for (int i = 0; i < s->outputCount; i++) {
        SplitOutput* o = &s->outputs[i];
        if ((o->mirror != nullptr ? dropMirror(o) : deleteFile(&o->file)) < 0)
            result = -1;
    }
    if (deleteFile(&s->requeue) < 0)
        result = -1;
    if (s->report != nullptr && deleteFile(&s->report->file) < 0)
        result = -1;
    freeSplit(split);
    return result;
}
