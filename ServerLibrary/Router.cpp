// The router: the "SMTP Router" module thread, the "Router server" threads
// (the passes, and the look-up servers that route the files a pass leaves
// to them) and the processing of one message file (its configuration cache
// is in RouterConfig.cpp).
#include "Router.h"

#include "Config.h"
#include "Delivery.h"
#include "ErrMsg.h"
#include "Fatal.h"
#include "List.h"
#include "Log.h"
#include "Modules.h"
#include "MsgFile.h"
#include "Name.h"
#include "Rfc821.h"
#include "Route.h"
#include "Sock.h"
#include "Spool.h"
#include "Store.h"
#include "Str.h"
#include "Target.h"
#include "TestHook.h"
#include "Thread.h"
#include "Wake.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int detachServer(int slot)
{
    return Thread_Detach(Router_ServerThread, reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
}

TestHook<RouterStartFn> startServer{detachServer};

} // namespace

void Router_SetServerStarter(RouterStartFn start)
{
    startServer.set(start);
}

void Checksum_Update(uint32_t* checksum, const char* bytes, int n)
{
    uint32_t c = *checksum;
    for (int i = 0; i < n; i++) {
        auto b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
        c = ((c << 8) | (c >> 24)) ^ b;
    }
    *checksum = c ^ static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------------------
// Module and servers.

namespace {

// Finds or creates "Router" of the workspace.  0, or -1 posted.
int routerDirectory(char* path)
{
    if (Name_WorkspaceDirectory("Router", path) >= 0 &&
        (Store_FindDirectory(path) == 1 || Store_CreateDirectory(path) == 0))
        return 0;
    ErrMsg_PostMessage("Can't create or find Router directory");
    return -1;
}

void renew(CheckinLease* lease)
{
    if (lease != nullptr && Checkin_Refresh(lease) < 0)
        Log_PostError();
}

// Routes an open file of "Router" and lets it go: deleted once handed on
// (1), else closed where it is for a later pass (0).
int routeFile(const char* name, BufIo** file, CheckinLease* lease)
{
    // A file that fails stays where it is for the next pass; the files
    // after it are still routed.
    int r = Router_ProcessMessage(name, file, lease);
    if (r < 0)
        Log_PostError();
    if (r == 1) {
        if (Store_DeleteFile(file) < 0)
            Log_PostError();
        else
            return 1;
    } else if (Store_CloseFile(file) < 0) {
        Log_PostError();
    }
    return 0;
}

// The other name, under tree, of a file (its device and inode): 1 with the
// directory and the name, 0 none there, -1 posted.
int findOtherName(const char* tree, const struct stat& file, std::string* directory, std::string* name)
{
    ScanCursor* cursor = nullptr;
    char entry[STORE_NAMESIZE];
    int s;
    while ((s = Store_ScanFiles(tree, STORE_SCAN_PREFIX, ".821", entry, nullptr, &cursor)) == 1) {
        struct stat st {};
        if (stat(Store_JoinPath(tree, entry).c_str(), &st) == 0 && st.st_ino == file.st_ino &&
            st.st_dev == file.st_dev) {
            Spool_End(&cursor);
            *directory = tree;
            *name = entry;
            return 1;
        }
    }
    if (s < 0)
        return -1;
    while ((s = Store_ScanDirectories(tree, STORE_SCAN_SUFFIX, nullptr, entry, &cursor)) == 1) {
        if (entry[0] == '@')
            continue; // client programs' own directories
        int found = findOtherName(Store_JoinPath(tree, entry).c_str(), file, directory, name);
        if (found != 0) {
            Spool_End(&cursor);
            return found;
        }
    }
    return s < 0 ? -1 : 0;
}

// A file whose name in "Router" went after its hand-on (a pass stopped
// between the two): a transmitter may have passed its other name over while
// this one held the file, so the waiters of the target directory are told
// that it is free now, as a hand-on tells them.  A name elsewhere (a
// mailbox) has no waiter to tell.
void tellSettled(const struct stat& file)
{
    char domains[STORE_PATHSIZE];
    std::string directory, name;
    int found = Name_WorkspaceDirectory("Domains", domains) < 0 ? -1 : findOtherName(domains, file, &directory, &name);
    if (found < 0)
        Log_PostError();
    else if (found == 1)
        Wake_Published(directory.c_str(), name.c_str());
}

// ---------------------------------------------------------------------------
// Look-up servers.  A file whose routing asks the name servers is left by
// the pass that finds it to a look-up server, a thread that routes such
// files one after another, so that no pass (and no file that needs no
// look-up) waits for a name server that is slow or silent.

struct LookupQueue {
    std::mutex lock;
    std::deque<std::string> waiting; // in the order the passes found them
    std::set<std::string> claimed;   // waiting, or being routed by a server
    int running = 0;
};

LookupQueue& lookupQueue()
{
    static LookupQueue queue;
    return queue;
}

void lookupServerThread(void* /*unused*/)
{
    ErrMsg_PostContext("Module", "Router server");
    if (Router_ServeLookups() < 0)
        Log_PostError();
}

int detachLookupServer()
{
    return Thread_Detach(lookupServerThread, nullptr);
}

TestHook<RouterLookupStartFn> startLookupServer{detachLookupServer};

// A server has ended: with none left, what still waits is let go, for the
// passes to find again.
void endLookupServer(LookupQueue& q)
{
    std::lock_guard<std::mutex> guard(q.lock);
    if (--q.running == 0) {
        for (const std::string& name : q.waiting)
            q.claimed.erase(name);
        q.waiting.clear();
    }
}

// 1 when routing the open file asks the name servers, 0 when not (also for
// a file that can't be read: its routing says so); either way the file is
// then at its start again, or -1 posted when it can't be.
int needsLookup(const char* name, BufIo** file)
{
    MsgFileReader r;
    MsgFile_StartReader(&r, file, name);
    int needs = 0;
    int n = MsgFile_ReadMail(&r);
    bool bad = n <= 0;
    while (n == 1 && needs == 0 && (n = MsgFile_ReadRecipient(&r)) == 1)
        if (std::memchr(r.line, '\0', static_cast<size_t>(r.lineLength)) == nullptr)
            needs = Route_NeedsLookup(MsgFile_Recipient(r.line, 0));
    MsgFile_EndReader(&r);
    if (bad || n < 0)
        ErrMsg_Clear(); // the routing reads it again and tells
    return BufIo_Rewind(file) < 0 ? -1 : needs;
}

bool claimedForLookup(const char* name)
{
    LookupQueue& q = lookupQueue();
    std::lock_guard<std::mutex> guard(q.lock);
    return q.claimed.count(name) != 0;
}

// As Spool_Next, passing over the files left to the look-up servers.
int nextUnclaimed(const char* directory, char* name, BufIo** file, ScanCursor** cursor)
{
    *file = nullptr;
    int listed;
    while ((listed = Spool_List(directory, name, cursor)) == 1)
        if (!claimedForLookup(name) && Spool_Open(directory, name, file) == 1)
            return 1;
    return listed;
}

// Leaves the open file to the look-up servers (closed) when its routing
// asks the name servers or a server has it already: 1 left, 0 for the
// caller to route.
int leftForLookup(const char* name, BufIo** file)
{
    LookupQueue& q = lookupQueue();
    bool claimed = claimedForLookup(name);
    int needs = claimed ? 1 : needsLookup(name, file);
    if (needs == 0)
        return 0;
    if (needs < 0)
        Log_PostError();
    if (Store_CloseFile(file) < 0)
        Log_PostError();
    if (claimed || needs < 0)
        return 1;
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.claimed.insert(name).second) {
            q.waiting.emplace_back(name);
            start = q.running < ROUTER_LOOKUPSERVERS;
            if (start)
                q.running++;
        }
    }
    if (start && startLookupServer() < 0) {
        Log_PostError();
        endLookupServer(q);
    }
    return 1;
}

} // namespace

void Router_Main()
{
    char directory[STORE_PATHSIZE];
    if (routerDirectory(directory) < 0)
        Fatal_Exit(nullptr);
    Router_Watch(directory, nullptr);
}

void Router_Watch(const char* directory, const std::atomic<bool>* stop)
{
    // Files of this process wake the router at once; those of other
    // processes (the client API's writers) through the directory's watch.
    // A directory removed and made again is watched again at the next
    // whole round (the call does nothing while the watch stands).
    WakeSignal* arrivals = Wake_Signal(directory, 0);
    unsigned long long seen = Wake_Count(arrivals);
    while (stop == nullptr || !stop->load()) {
        Wake_WatchSignal(arrivals);
        // A whole round: every waiting file counts for the slots.
        unsigned long long counted = seen;
        if (Router_StartServers(directory) < 0)
            Log_PostError();
        for (;;) {
            Router_ReadConfiguration();
            RouterSettings settings;
            Router_GetSettings(&settings);
            if (Wake_Wait(arrivals, &seen, settings.workPollInterval) == 0 || (stop != nullptr && stop->load()))
                break; // the longest wait: a whole round
            // Woken by new files: their number, not the directory's, says
            // whether more than the first slot is wanted.
            if (seen - counted > ROUTER_FILESPERSLOT)
                break;
            if (Router_StartFirstServer(directory) < 0)
                Log_PostError();
        }
    }
}

int Router_StartFirstServer(const char* routerDirectory)
{
    int alive = Checkin_IsAlive(routerDirectory, ROUTER_LEASEPERIOD, 1);
    if (alive != 0)
        return alive < 0 ? -1 : 0;
    // Stamped at once, so that the next round does not start a second
    // server for the slot.
    if (Checkin_Stamp(routerDirectory, 1) < 0 || startServer(1) < 0)
        return -1;
    return 1;
}

int Router_StartServers(const char* routerDirectory)
{
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int index = 0;
    int started = 0;
    int s;
    while ((s = Store_ScanFiles(routerDirectory, STORE_SCAN_PREFIX, ".821", name, nullptr, &cursor)) == 1) {
        if (index++ % ROUTER_FILESPERSLOT != 0)
            continue;
        int slot = (index - 1) / ROUTER_FILESPERSLOT + 1;
        int alive = Checkin_IsAlive(routerDirectory, ROUTER_LEASEPERIOD, slot);
        if (alive < 0) {
            Log_PostError();
        } else if (alive == 0) {
            // Stamped at once, so that the next round does not start a
            // second server for the slot.
            if (Checkin_Stamp(routerDirectory, slot) < 0 || startServer(slot) < 0)
                Log_PostError();
            else
                started++;
        }
        if (slot == ROUTER_SLOTS) {
            Spool_End(&cursor);
            break;
        }
    }
    return s < 0 ? -1 : started;
}

void Router_ServerThread(void* slot)
{
    ErrMsg_PostContext("Module", "Router server");
    if (Router_ServePass(static_cast<int>(reinterpret_cast<intptr_t>(slot))) < 0)
        Log_PostError();
}

int Router_ServePass(int slot)
{
    char directory[STORE_PATHSIZE];
    if (routerDirectory(directory) < 0)
        return -1;
    CheckinLease* lease = nullptr;
    if (Checkin_Begin(directory, ROUTER_LEASEPERIOD, slot, &lease) < 0)
        return -1;
    Router_ReadConfiguration();

    // Files that come after the walk began are for the module to start
    // the next pass for.
    WakeSignal* arrivals = Wake_Signal(directory, 0);
    unsigned long long listed = Wake_Count(arrivals);
    int handedOn = 0;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    BufIo* file = nullptr;
    int s;
    while ((s = nextUnclaimed(directory, name, &file, &cursor)) == 1) {
        if (Store_FileLinks(&file) > 1) {
            // Handed on already by a link whose pass stopped before this
            // name went (an earlier build, or a file system that can't
            // rename without replacing): it goes once its other name is
            // surely on disk.
            struct stat held {};
            bool known = stat(Store_FilePath(&file), &held) == 0;
            if (Store_SyncAll(&file) < 0 || Store_DeleteFile(&file) < 0) {
                Log_PostError();
                Store_CloseFile(&file);
            } else if (known) {
                tellSettled(held);
            }
            continue;
        }
        if (leftForLookup(name, &file) == 0)
            handedOn += routeFile(name, &file, lease);
    }
    int result = s < 0 ? -1 : handedOn;
    if (Checkin_End(&lease) < 0)
        result = -1;
    // A file that came while the module still saw this lease wants a pass.
    if (Wake_Count(arrivals) != listed)
        Wake_Raise(arrivals);
    return result;
}

int Router_ServeLookups()
{
    LookupQueue& q = lookupQueue();
    char directory[STORE_PATHSIZE];
    if (routerDirectory(directory) < 0) {
        endLookupServer(q);
        return -1;
    }
    int handedOn = 0;
    for (;;) {
        std::string name;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.waiting.empty()) {
                q.running--;
                return handedOn;
            }
            name = q.waiting.front();
            q.waiting.pop_front();
        }
        // Gone since the pass let it go, or held by another holder; one
        // still here is a pass's again.
        BufIo* file = nullptr;
        bool opened = Spool_Open(directory, name.c_str(), &file) == 1;
        if (opened)
            handedOn += routeFile(name.c_str(), &file, nullptr);
        {
            std::lock_guard<std::mutex> guard(q.lock);
            q.claimed.erase(name);
        }
        if (!opened && access(Store_JoinPath(directory, name.c_str()).c_str(), F_OK) == 0)
            Wake_Raise(Wake_Signal(directory, 0));
    }
}

void Router_SetLookupStarter(RouterLookupStartFn start)
{
    startLookupServer.set(start);
}

// ---------------------------------------------------------------------------
// One message file.

namespace {

const char* const loopReason = "Message rejected as number of Received: fields suggests a routing loop";

void postFile(const char* text, const char* fileName)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", fileName);
}

// Moves a bad file to the dead-letter mailbox: 1 when moved (the caller
// deletes it), -1 when it could not be (it stays).
int moveBadFile(MsgFileReader* reader, const char* reason)
{
    return MsgFile_MoveBadFile(reader, reason) == 0 ? 1 : -1;
}

// The whole message non-delivered: 1 done, -1 failed.
int nonDeliver(MsgFileReader* reader, const char* reason)
{
    return Router_NonDeliverMessage(reader->fileName, reason, reader->file, nullptr) == 0 ? 1 : -1;
}

// A header line as a record line: NUL bytes become blanks.
std::string recordText(const char* text, int length)
{
    std::string s(text, static_cast<size_t>(length));
    for (char& c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

// The message data (after "DATA") of a file being routed.
struct DataState {
    bool inHeader = true;
    bool inReceived = false;
    int hops = 0;
    uint32_t checksum = 0;
    int size = 0;
    MsgFileIdSearch search;
};

// Takes one piece of the message: the hop count, the header fields of the
// record, the Received-ID, the checksum and the size.  false when the hop
// limit is exceeded.
bool takePiece(DataState* d, const MsgFileReader* r, int hopLimit, LogWrite* record)
{
    const char* text = r->piece;
    int length = r->length;
    bool start = r->lineStart != 0;
    bool ended = r->lineEnd[0] != '\0';
    if (d->inHeader) {
        MsgFile_SearchId(&d->search, text, length, r->lineStart);
        if (start && length == 0) {
            d->inHeader = false;
            d->inReceived = false;
        } else {
            bool field = start && !Str_IsBlank(text[0]);
            if (field) {
                d->inReceived = MsgFile_IsReceivedLine(text, length) != 0;
                if (d->inReceived && ++d->hops > hopLimit)
                    return false;
            }
            std::string line = (field ? "Header-" : "") + recordText(text, length);
            if (ended)
                line += "\r\n";
            Log_Write(record, line.data(), static_cast<int>(line.size()));
        }
    }
    if (d->inHeader && d->inReceived)
        return true;
    if (start && length > 0 && text[0] == '.') {
        text++;
        length--;
    }
    Checksum_Update(&d->checksum, text, length);
    d->size += length;
    if (ended) {
        Checksum_Update(&d->checksum, "\r\n", 2);
        d->size += 2;
    }
    return true;
}

int processMessage(MsgFileReader* r, CheckinLease* lease)
{
    int m = MsgFile_ReadMail(r);
    if (m < 0)
        return moveBadFile(r, "Failed to read message file");
    if (m == 0)
        return moveBadFile(r, "MAIL command not found");

    uint32_t envelope = 0;
    Checksum_Update(&envelope, r->line, r->lineLength);
    Checksum_Update(&envelope, "\r\n", 2);
    const char* path = MsgFile_ReturnPath(r->line, 0);
    while (Str_IsBlank(*path))
        path++;
    std::string returnPath = path;
    RouterSettings settings;
    Router_GetSettings(&settings);
    int hopLimit = MsgFile_HopLimit(returnPath.c_str(), settings.maximumHops);

    SplitHandle split;
    Split_Begin(returnPath.c_str(), split.handle());
    // A message whose one output would be the file over again is handed on
    // as it is; it then leaves "Router" with the commit.
    Split_SetSource(split.handle(), r->file);
    int n;
    while ((n = MsgFile_ReadRecipient(r)) == 1) {
        Checksum_Update(&envelope, r->line, r->lineLength);
        Checksum_Update(&envelope, "\r\n", 2);
        std::string recipient = MsgFile_Recipient(r->line, 0);
        int placed;
        if (std::memchr(r->line, '\0', static_cast<size_t>(r->lineLength)) != nullptr)
            placed = Split_ReportRecipient(split.handle(), recipient.c_str(), nullptr, "Invalid address syntax");
        else
            placed = Router_RouteRecipient(split.handle(), recipient.c_str());
        if (placed < 0)
            return -1;
        renew(lease);
    }
    if (n < 0)
        return moveBadFile(r, "Failed to read message file");
    if (MsgFile_CheckData(r) == 0) {
        ErrMsg_PostParameter("Line read", r->line);
        Log_PostError();
        return nonDeliver(r, "Bad message: no DATA command");
    }
    if (Split_WriteData(split.handle()) < 0)
        return -1;

    LogWriteHandle record;
    if (Log_StartWrite("MessageOperations", record.handle()) < 0)
        Log_PostError();
    Log_WriteField(record.get(), "Event", "Message processed");
    Log_WriteField(record.get(), "Return-Path", returnPath.c_str());

    DataState d;
    MsgFile_StartIdSearch(&d.search);
    int t;
    while ((t = MsgFile_ReadText(r)) == 1) {
        if (!takePiece(&d, r, hopLimit, record.get()))
            return nonDeliver(r, loopReason);
        if (Split_WriteLine(split.handle(), r->piece, r->length, r->lineEnd) < 0)
            return -1;
        renew(lease);
    }
    if (t < 0) {
        postFile("Failed to read message file; partial split", r->fileName);
        Log_PostError();
    } else if (!r->complete) {
        postFile("Incomplete message file; partial split", r->fileName);
        Log_PostError();
    }
    // A last line without its line end still gets one before the ".".
    if ((!r->complete && r->lineOpen && Split_WriteLine(split.handle(), "", 0, "\r\n") < 0) ||
        Split_WriteLine(split.handle(), ".", 1, "\r\n") < 0)
        return -1;
    int committed = Split_Commit(split.handle(), d.search.id);
    if (committed <= 0)
        return committed;
    char text[16];
    Log_WriteField(record.get(), "Received-ID", d.search.id);
    std::snprintf(text, sizeof text, "%08x", envelope);
    Log_WriteField(record.get(), "Envelope checksum", text);
    std::snprintf(text, sizeof text, "%08x", d.checksum);
    Log_WriteField(record.get(), "Message checksum", text);
    std::snprintf(text, sizeof text, "%d", d.size);
    Log_WriteField(record.get(), "Message size", text);
    if (Log_EndWrite(record.handle()) < 0)
        Log_PostError();
    renew(lease);
    return 1;
}

// The first value of a mailbox attribute; "" when absent or unreadable (a
// failure is logged).
std::string mailboxAttribute(const char* directory, const char* name)
{
    char value[ATTR_BUFSIZE];
    if (Attr_Read(directory, CONFIG_FILE, name, 1, value) < 0) {
        Log_PostError();
        value[0] = '\0';
    }
    return value;
}

// A local recipient: its mailbox, redirection or list.
int routeLocal(SplitSet** split, const char* recipient, const char* address, const char* domain, const char* localPart)
{
    SplitOutput* o = Split_FindOutput(*split, SPLIT_MAILBOX, address, nullptr);
    if (o != nullptr)
        return Split_AddAddress(split, o, address);

    std::string key = std::string(localPart) + "@" + (domain[0] != '\0' ? domain : Sock_HostName());
    char mailbox[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
    int found = Delivery_LookupUser(key.c_str(), mailbox, directory, redirection);
    if (found < 0) {
        // The index may not be loaded yet: the recipient is tried again later.
        Log_PostError();
        return Split_RequeueRecipient(split, recipient);
    }
    if (found == 0)
        return Split_ReportRecipient(split, address, localPart, "No such user");

    char router[STORE_PATHSIZE];
    SplitOutputSpec info{};
    info.address = address;
    info.mailbox = mailbox;
    info.mailboxDirectory = directory;
    std::string reportTarget;
    if (redirection[0] != '\0') {
        // The redirection may carry text of the recipient's own address: it
        // goes into an envelope line only when it is a plain address.
        if (!Route_IsEnvelopeAddress(redirection))
            return Split_ReportRecipient(split, address, localPart, "Invalid address syntax");
        info.kind = SPLIT_REDIRECTION;
        info.redirection = redirection;
    } else if (strncasecmp(mailboxAttribute(directory, "ClientType").c_str(), "List:", 5) == 0) {
        o = Split_FindOutput(*split, SPLIT_LIST, nullptr, mailbox);
        if (o != nullptr)
            return Split_AddAddress(split, o, address);
        info.kind = SPLIT_LIST;
    } else {
        o = Split_FindOutput(*split, SPLIT_MAILBOX, nullptr, mailbox);
        if (o != nullptr)
            return Split_AddAddress(split, o, address);
        info.kind = SPLIT_MAILBOX;
        info.directory = directory;
    }
    if (info.kind != SPLIT_MAILBOX) {
        if (routerDirectory(router) < 0) {
            Split_Abort(split);
            return -1;
        }
        info.directory = router;
        reportTarget = mailboxAttribute(directory, "ReportTarget");
        if (!reportTarget.empty() && !Route_IsEnvelopeAddress(reportTarget.c_str())) {
            ErrMsg_PostMessage("Mailbox report target is not an address");
            ErrMsg_PostParameter("Mailbox", mailbox);
            Log_PostError();
            reportTarget.clear();
        }
        info.reportTarget = reportTarget.c_str();
    }
    return Split_OpenOutput(split, &info, recipient) < 0 ? -1 : 0;
}

} // namespace

int Router_ProcessMessage(const char* fileName, BufIo** message, CheckinLease* lease)
{
    MsgFileReader reader;
    MsgFile_StartReader(&reader, message, fileName);
    int r = processMessage(&reader, lease);
    MsgFile_EndReader(&reader);
    return r;
}

int Router_RouteRecipient(SplitSet** split, const char* recipient)
{
    if (*split == nullptr)
        return 0;
    if ((*split)->full)
        return Split_RequeueRecipient(split, recipient);
    char address[ROUTE_TEXTSIZE], domain[ROUTE_TEXTSIZE], localPart[ROUTE_TEXTSIZE];
    char reason[ROUTE_TEXTSIZE], term[ROUTE_TEXTSIZE];
    if (Route_ParseRecipient(recipient, address, domain, localPart, reason, term) == 0)
        return Split_RequeueRecipient(split, recipient);
    if (reason[0] != '\0')
        return Split_ReportRecipient(split, address[0] != '\0' ? address : recipient, term, reason);
    if (localPart[0] != '\0')
        return routeLocal(split, recipient, address, domain, localPart);

    SplitOutput* o = Split_FindOutput(*split, SPLIT_REMOTE, domain, nullptr);
    if (o != nullptr)
        return Split_AddAddress(split, o, address);
    char directory[STORE_PATHSIZE];
    if (Target_NameDirectory(domain, 1, directory) < 0) {
        Split_Abort(split);
        return -1;
    }
    SplitOutputSpec info{};
    info.kind = SPLIT_REMOTE;
    info.directory = directory;
    info.target = domain;
    info.address = address;
    return Split_OpenOutput(split, &info, recipient) < 0 ? -1 : 0;
}

int Router_ExpandList(const char* mailboxName, const char* mailboxDirectory, BufIo** output)
{
    ListCursor* cursor = nullptr;
    char entry[LIST_BUFSIZE];
    int r;
    while ((r = List_Scan(mailboxDirectory, "_Members.dat", LIST_PREFIX, "", entry, &cursor)) == 1) {
        if (Str_IsBlank(entry[0]))
            continue;
        // The member ends at the first ":" outside double quotes.
        std::string member;
        bool quoted = false;
        for (const char* p = entry; *p != '\0' && (quoted || *p != ':'); p++) {
            if (*p == '\\' && p[1] != '\0') {
                member += *p++;
            } else if (*p == '"') {
                quoted = !quoted;
            }
            member += *p;
        }
        if (member.empty())
            continue;
        std::string line = "RCPT TO:<" + member + ">\r\n";
        if (BufIo_Write(output, line.data(), static_cast<int>(line.size())) < 0) {
            List_Scan(mailboxDirectory, "_Members.dat", LIST_PREFIX, "", nullptr, &cursor);
            r = -1;
            break;
        }
    }
    if (r < 0) {
        ErrMsg_PostMessage("Can't expand mailing list");
        ErrMsg_PostParameter("Mailbox", mailboxName);
        return -1;
    }
    return 1;
}

int Router_NonDeliverMessage(const char* fileName, const char* reason, BufIo** message, const char* reporter)
{
    if (BufIo_Rewind(message) < 0) {
        postFile("Failed to rewind message file", fileName);
        Log_PostError();
        return Rfc821_DiscardMessage(fileName, "Failed to read message file", message);
    }
    MsgFileReader r;
    MsgFile_StartReader(&r, message, fileName);
    int m = MsgFile_ReadMail(&r);
    if (m <= 0) {
        int moved = MsgFile_MoveBadFile(&r, m < 0 ? "Failed to read message file" : "MAIL command not found");
        MsgFile_EndReader(&r);
        return moved;
    }
    SplitHandle split;
    const char* path = MsgFile_ReturnPath(r.line, 0);
    while (Str_IsBlank(*path))
        path++;
    int result = Split_BeginReport(path, reporter, reason, split.handle());
    int n = 0;
    while (result == 0 && (n = MsgFile_ReadRecipient(&r)) == 1)
        result = Split_ReportRecipient(split.handle(), MsgFile_Recipient(r.line, 0), nullptr, nullptr);
    if (result == 0 && n < 0)
        Log_PostError(); // the list ends here
    if (result == 0)
        result = Split_WriteData(split.handle());

    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    // Without DATA, the line that ended the RCPT lines is the message's first.
    if (result == 0 && n == 0 && r.command != RFC821_DATA && !r.atEnd) {
        if (MsgFile_IsEndLine(r.line, r.lineLength)) {
            r.complete = 1;
        } else {
            MsgFile_SearchId(&search, r.line, r.lineLength, 1);
            result = Split_WriteLine(split.handle(), r.line, r.lineLength, r.wholeLineEnd);
        }
    }
    int t = 0;
    while (result == 0 && (t = MsgFile_ReadText(&r)) == 1) {
        MsgFile_SearchId(&search, r.piece, r.length, r.lineStart);
        result = Split_WriteLine(split.handle(), r.piece, r.length, r.lineEnd);
    }
    if (result == 0 && t < 0)
        Log_PostError(); // only the copy ends here
    if (result == 0 && !r.complete && r.lineOpen)
        result = Split_WriteLine(split.handle(), "", 0, "\r\n");
    if (result == 0)
        result = Split_WriteLine(split.handle(), ".", 1, "\r\n");
    if (result == 0)
        result = Split_Commit(split.handle(), search.id) < 0 ? -1 : 0;
    MsgFile_EndReader(&r);
    return result;
}
