#include "Reaper.h"

#include "Attr.h"
#include "Clock.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Home.h"
#include "Listener.h"
#include "Log.h"
#include "Mailbox.h"
#include "Modules.h"
#include "Router.h"
#include "SelfTest.h"
#include "Sock.h"
#include "Store.h"
#include "Target.h"
#include "Temp.h"
#include "TestHook.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace {

void sleepSeconds(int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The server's own listeners that the self-test probes: administration,
// SMTP, POP3 and HTTP.  They start beside the reaper; until each has tried
// to bind, a probe would find its port refused and report a false failure
// (and a program beside the server that logs through the administration
// service could not reach it).  A listener that can't bind has reported so.
const int SERVER_LISTENERS = 4;
const int LISTENER_WAIT = 30; // seconds at most

void silentSelfTest()
{
    Listener_WaitFirstBinds(SERVER_LISTENERS, LISTENER_WAIT);
    SelfTest_Run(nullptr);
}

TestHook<ReaperClockFn> clockHook{Clock_Monotonic};
TestHook<ReaperWallClockFn> wallClockHook{Clock_Wall};
TestHook<ReaperSleepFn> sleepHook{sleepSeconds};
TestHook<ReaperSelfTestFn> selfTestHook{silentSelfTest};

const char* const kExpiredReason = "Message has spent too much time being processed at this host";

bool endsWith(const char* name, size_t length, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return length >= n && strncasecmp(name + length - n, suffix, n) == 0;
}

void logFile(const char* text, const std::string& path)
{
    SysErrFile("remove", text, path.c_str());
    Log_PostError();
}

// Whether the directory's files stay where they are: its "FinalDestination"
// begins with "1".  A configuration that can't be read counts as final for
// this pass, so that nothing is non-delivered on a guess.
bool isFinal(const char* directory)
{
    char value[ATTR_BUFSIZE];
    int r = Attr_Read(directory, CONFIG_FILE, "FinalDestination", 1, value);
    if (r < 0) {
        Log_PostError();
        return true;
    }
    return r > 0 && value[0] == '1';
}

// An expired message file: taken under its lock (held elsewhere: left for a
// later pass), reported to its return path when asked, then deleted.  A
// message whose report can't be written stays for the next pass.
void expireMessage(const char* directory, const char* name, int reports)
{
    BufIo* message = nullptr;
    int r = Store_OpenFile(directory, name, &message);
    if (r < 0)
        Log_PostError();
    if (r != 1)
        return;
    if (reports) {
        std::string path = Store_JoinPath(directory, name);
        if (Router_NonDeliverMessage(path.c_str(), kExpiredReason, &message, nullptr) < 0) {
            ErrMsg_PostMessage("Can't report expired message: it stays for the next pass");
            ErrMsg_PostParameter("Filename", path.c_str());
            Log_PostError();
            if (Store_CloseFile(&message) < 0)
                Log_PostError();
            return;
        }
    }
    if (Store_DeleteFile(&message) < 0)
        Log_PostError();
}

} // namespace

ReaperExpiry Reaper_Expiry(long interval)
{
    ReaperExpiry e;
    e.messageExpiry = interval < 0 ? -1 : interval < REAPER_MINIMUMEXPIRY ? REAPER_MINIMUMEXPIRY : interval;
    e.temporaryExpiry = e.messageExpiry < 0 ? REAPER_MINIMUMEXPIRY : e.messageExpiry;
    return e;
}

void Reaper_Throttle(ReaperStamp* stamp)
{
    if (clockHook() - stamp->lastPause <= REAPER_WORKSLICE)
        return;
    sleepHook(REAPER_PAUSE);
    stamp->lastPause = clockHook();
}

int Reaper_ExpireDirectory(const char* directory, int reports, ReaperStamp* stamp, const ReaperExpiry* expiry)
{
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    time_t modified = 0;
    int r;
    while ((r = Store_ScanFiles(directory, STORE_SCAN_SUFFIX, nullptr, name, &modified, &cursor)) == 1) {
        time_t now = wallClockHook();
        if (std::strchr(name, '.') == nullptr) {
            std::string path = Store_JoinPath(directory, name);
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                logFile("Can't delete unwanted file", path);
        } else if (endsWith(name, std::strlen(name), ".821")) {
            if (expiry->messageExpiry >= 0 && now > modified + expiry->messageExpiry)
                expireMessage(directory, name, reports);
        } else if (Temp_IsTemporary(name)) {
            // Only one that nobody holds, and still old once it is held.
            timespec cutoff{now - expiry->temporaryExpiry, 0};
            if (now > modified + expiry->temporaryExpiry && Temp_RemoveStale(directory, name, cutoff) < 0)
                Log_PostError();
        }
        Reaper_Throttle(stamp);
    }
    if (r < 0)
        Log_PostError();
    return 0;
}

int Reaper_ExpireTree(const char* directory, ReaperStamp* stamp, const ReaperExpiry* expiry)
{
    Reaper_Throttle(stamp);
    if (!isFinal(directory))
        Reaper_ExpireDirectory(directory, 1, stamp, expiry);
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int r;
    while ((r = Store_ScanDirectories(directory, STORE_SCAN_SUFFIX, nullptr, name, &cursor)) == 1) {
        if (name[0] == '@')
            continue; // client programs' own directories
        std::string sub = Store_JoinPath(directory, name);
        Reaper_ExpireTree(sub.c_str(), stamp, expiry);
    }
    if (r < 0)
        Log_PostError();
    return 0;
}

int Reaper_Pass(ReaperStamp* stamp)
{
    selfTestHook();
    ErrMsg_Clear();

    int interval = REAPER_DEFAULTEXPIRY;
    if (Config_ReadInterval("MessageExpiryInterval", REAPER_DEFAULTEXPIRY, &interval) < 0)
        Log_PostError();
    ReaperExpiry expiry = Reaper_Expiry(interval);

    // The dead letters expire without reports and are final for the walk.
    char deadLetters[STORE_PATHSIZE];
    if (Mailbox_NameDirectory("DeadLetters", 0, deadLetters) < 0) {
        Log_PostError();
    } else if (Store_CreateDirectory(deadLetters) < 0) {
        Log_PostError();
    } else {
        Reaper_ExpireDirectory(deadLetters, 0, stamp, &expiry);
        if (Attr_Write(deadLetters, CONFIG_FILE, "FinalDestination", 0, "1") < 0)
            Log_PostError();
    }

    const char* home = Home();
    for (const char* tree : {"Mailboxes", "Router", "Domains"}) {
        std::string path = Store_JoinPath(home, tree);
        Reaper_ExpireTree(path.c_str(), stamp, &expiry);
    }
    std::string domains = Store_JoinPath(home, "Domains");
    if (Store_FindDirectory(domains.c_str()) == 1 && Store_PurgeDirectory(domains.c_str()) < 0)
        Log_PostError();
    ErrMsg_Clear();

    // The target directories that must always be there.
    char directory[STORE_PATHSIZE];
    if (Target_NameDirectory(Sock_HostName(), 1, directory) < 0)
        Log_PostError();
    for (const char* setting : {"MailServerHost", "FirewallHost"}) {
        char name[ATTR_BUFSIZE];
        int r = Config_ReadString(setting, name);
        if (r < 0)
            Log_PostError();
        else if (r > 0 && name[0] != '\0' && Target_NameDirectory(name, 1, directory) < 0)
            Log_PostError();
    }
    return 0;
}

int Reaper_RemoveLeftovers()
{
    timespec cutoff = Temp_Now();
    const char* home = Home();
    int removed = Temp_Sweep(home, 0, Temp_IsTemporary, cutoff);
    for (const char* tree : {"Mailboxes", "Router", "Domains", "Logs"}) {
        std::string path = Store_JoinPath(home, tree);
        removed += Temp_Sweep(path.c_str(), 1, Temp_IsTemporary, cutoff);
    }
    return removed;
}

void Reaper_Main()
{
    ReaperStamp stamp{clockHook()};
    for (;;) {
        Reaper_Pass(&stamp);
        int interval = REAPER_DEFAULTINTERVAL;
        if (Config_ReadNatural("CleanupInterval", REAPER_DEFAULTINTERVAL, &interval) < 0)
            Log_PostError();
        sleepHook(interval > 0 ? interval : 1);
        stamp.lastPause = clockHook(); // the sleep between passes is a pause too
    }
}

void Reaper_SetHooks(ReaperClockFn clock, ReaperWallClockFn wallClock, ReaperSleepFn sleep, ReaperSelfTestFn selfTest)
{
    clockHook.set(clock);
    wallClockHook.set(wallClock);
    sleepHook.set(sleep);
    selfTestHook.set(selfTest);
}
