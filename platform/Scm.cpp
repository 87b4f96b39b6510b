/*
 * Keeps a database of services, one directory each under services.d, and starts, stops and queries
 * their processes. A directory's config file holds the settings and its status file the recorded
 * state, pid and start time. Calls that touch the database take DbLock and load entries afresh
 * from disk, so nothing is remembered between calls. Starting and stopping do their work under the
 * lock but wait outside it, by polling Scm_QueryStatus. Deleting an active service only marks it;
 * loadEntry removes it the first time it is found inactive.
 */
#include "Scm.h"

#include "PlatFile.h"
#include "PlatRoot.h"
#include "ScmInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace scm;

namespace {

// MAX_NAME counts bytes, not characters. POLL_MS is the pause between two status queries in
// waitUntil.
enum { MAX_NAME = 256, POLL_MS = 20 };

} // namespace

namespace scm {

// Returns -1 so that a caller can set errno and leave in one expression.
int fail(int code)
{
    errno = code;
    return -1;
}

bool sameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace scm

namespace {

bool hasLineBreak(const std::string& s)
{
    // The length is given because the set includes NUL, where a plain literal would end. A line
    // break inside a value would start a new line in the config file: "x\nStartType=auto" would be
    // read back as two settings.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The name becomes a directory name, so separators would lead out of services.d. A leading dot is
// reserved for the ".new-" and ".del-" work directories, which listing skips.
bool validName(const std::string& s)
{
    if (s.empty() || s.size() > MAX_NAME || s[0] == '.')
        return false;
    // unsigned char matters: with a signed char, the bytes of UTF-8 letters would be negative and
    // fail the test for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    return true;
}

} // namespace

namespace scm {

std::string servicesDir()
{
    return PlatRoot_File("services.d");
}

// --- Files ------------------------------------------------------------------

// Removes a service directory: renamed out of the way first, so that it
// vanishes at once, then emptied (links are unlinked, never followed).
void removeServiceDir(const std::string& dir)
{
    std::string base = dir.substr(dir.rfind('/') + 1);
    std::string gone = servicesDir() + "/.del-" + base;
    // "web" becomes ".del-web", which serviceDirNames does not list. If the rename fails, for
    // example because a filled ".del-web" was left behind, the directory is emptied where it
    // stands.
    std::string target = rename(dir.c_str(), gone.c_str()) == 0 ? gone : dir;
    if (DIR* d = opendir(target.c_str())) {
        int dfd = dirfd(d);
        while (struct dirent* ent = readdir(d)) // NOLINT(concurrency-mt-unsafe): this call's own directory stream
            if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
                unlinkat(dfd, ent->d_name, 0);
        closedir(d);
    }
    // rmdir takes only an empty directory, so it has to follow the loop.
    rmdir(target.c_str());
    PlatFile_SyncDir(servicesDir());
}

} // namespace scm

namespace {

// --- Records ----------------------------------------------------------------

// "Key=Value" lines, split at the first "=".
std::vector<std::pair<std::string, std::string>> keyValues(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a line break is still read.
        pos = end == std::string::npos ? text.size() : end + 1;
        // Only the first "=" splits, so "Program=/bin/x --a=b" gives the value "/bin/x --a=b".
        // Lines without "=" are dropped.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// parseConfig reads this text back, so a field must be added to both. "Depend" is repeated once
// per dependency. The password is left out: it has its own file with mode 0600, while this one is
// written with 0644.
std::string formatConfig(const ScmConfig& c)
{
    std::string s = "Name=" + c.name + "\nDisplayName=" + c.displayName + "\nProgram=" + c.program +
                    "\nStartType=" + Scm_StartTypeText(c.startType) + "\nAccount=" + c.account + "\n";
    for (const std::string& d : c.dependencies)
        s += "Depend=" + d + "\n";
    if (c.deletePending)
        s += "DeletePending=1\n";
    return s;
}

// Dependencies are appended, so the config passed in must start out empty. Unknown keys are
// ignored, "Name" among them, since loadEntry takes the name from the directory.
int parseConfig(const std::string& text, ScmConfig* c)
{
    bool haveProgram = false;
    // Stays -1 when the line is missing, and an unknown word gives -1 too, so both end in EBADMSG.
    c->startType = -1;
    for (const auto& [key, value] : keyValues(text)) {
        if (key == "DisplayName")
            c->displayName = value;
        else if (key == "Program") {
            c->program = value;
            haveProgram = true;
        } else if (key == "StartType")
            c->startType = Scm_ParseStartType(value.c_str());
        else if (key == "Account")
            c->account = value;
        else if (key == "Depend")
            c->dependencies.push_back(value);
        else if (key == "DeletePending")
            c->deletePending = value == "1";
    }
    return haveProgram && c->startType > 0 ? 0 : fail(EBADMSG);
}

// Never fails: a missing line or an unknown state word leaves that field at its default.
Recorded parseStatus(const std::string& text)
{
    Recorded r;
    for (const auto& [key, value] : keyValues(text)) {
        if (key == "State") {
            for (int s = SCM_STOPPED; s <= SCM_RUNNING; s++)
                if (value == Scm_StateText(s))
                    r.state = s;
        } else if (key == "Pid")
            r.pid = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
        else if (key == "Start")
            r.start = std::strtoull(value.c_str(), nullptr, 10);
    }
    return r;
}

} // namespace

namespace scm {

// Writes the record r, not e.status; the entry only supplies the directory. The system reuses
// pids, so the start time beside the pid tells a process from a later one with the same number.
int writeStatus(const Entry& e, const Recorded& r)
{
    std::string text = std::string("State=") + Scm_StateText(r.state) + "\nPid=" + std::to_string(r.pid) +
                       "\nStart=" + std::to_string(r.start) + "\n";
    return PlatFile_WriteWhole(e.dir, "status", text, 0644);
}

} // namespace scm

namespace {

// Writes to e.dir whatever it is, which lets Scm_Create fill a work directory with the same code.
int writeConfig(const Entry& e)
{
    return PlatFile_WriteWhole(e.dir, "config", formatConfig(e.config), 0644);
}

// Loads one service directory (name as on disk).  A service marked for
// deletion whose process is gone is removed here.  1, 0 absent, -1.
int loadEntry(const std::string& dirName, Entry* e)
{
    *e = Entry();
    e->dir = servicesDir() + "/" + dirName;
    std::string text;
    int r = PlatFile_ReadWhole(e->dir + "/config", &text);
    // A directory without a config file counts as absent (0), not as an error.
    if (r <= 0)
        return r;
    e->config.name = dirName;
    if (parseConfig(text, &e->config) != 0)
        return -1;
    if (PlatFile_ReadWhole(e->dir + "/status", &text) < 0)
        return -1;
    e->status = parseStatus(text);
    // This is where a postponed deletion is completed. Any load can therefore remove a directory,
    // so even calls that only read need the lock, and a service may turn absent between two
    // queries.
    if (e->config.deletePending && !e->active()) {
        removeServiceDir(e->dir);
        return 0;
    }
    return 1;
}

// The names of the service directories (dot entries are work files).
int serviceDirNames(std::vector<std::string>* names)
{
    names->clear();
    DIR* d = opendir(servicesDir().c_str());
    // Before the first service is created the directory may not exist; that is an empty database.
    if (d == nullptr)
        return errno == ENOENT ? 0 : -1;
    while (struct dirent* ent = readdir(d)) // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (ent->d_name[0] != '.')
            names->push_back(ent->d_name);
    closedir(d);
    return 0;
}

// Finds a service by name ignoring case, under the lock.  1, 0 absent, -1.
int findEntry(const std::string& name, Entry* e)
{
    // A malformed name is an error, not an absent service.
    if (!validName(name))
        return fail(EINVAL);
    std::vector<std::string> names;
    if (serviceDirNames(&names) != 0)
        return -1;
    // The directories are scanned because file names may be case-sensitive while service names are
    // not; the entry is then loaded under its spelling on disk.
    for (const std::string& n : names)
        if (sameName(n, name))
            return loadEntry(n, e);
    return 0;
}

} // namespace

namespace scm {

// Like findEntry, with an absent service as ENOENT.
int needEntry(const std::string& name, Entry* e)
{
    int r = findEntry(name, e);
    return r == 0 ? fail(ENOENT) : r;
}

} // namespace scm

namespace {

// Every readable service, under the lock.
int loadAll(std::vector<Entry>* all)
{
    all->clear();
    std::vector<std::string> names;
    if (serviceDirNames(&names) != 0)
        return -1;
    // The names were collected and the directory closed beforehand, as loadEntry may remove
    // directories during this loop.
    for (const std::string& n : names) {
        Entry e;
        // Skips both a service whose deletion has just been completed (0) and one that cannot be
        // loaded (-1), so one damaged directory does not hide the others.
        if (loadEntry(n, &e) == 1)
            all->push_back(std::move(e));
    }
    return 0;
}

// The result points into the vector and is valid only while that is unchanged.
const Entry* lookup(const std::vector<Entry>& all, const std::string& name)
{
    for (const Entry& e : all)
        if (sameName(e.config.name, name))
            return &e;
    return nullptr;
}

// Whether the dependencies, followed through the database, reach the name.
bool leadsBack(const std::vector<Entry>& all, const std::string& name, const std::vector<std::string>& deps,
               std::vector<std::string>& seen)
{
    for (const std::string& d : deps) {
        if (sameName(d, name))
            return true;
        // Each dependency is followed once, which also ends the search when the stored services
        // contain a loop that does not include the name.
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return sameName(s, d); }))
            continue;
        seen.push_back(d);
        // A dependency that is not in the database ends its branch, so a service may name one that
        // is created later.
        const Entry* e = lookup(all, d);
        if (e != nullptr && leadsBack(all, name, e->config.dependencies, seen))
            return true;
    }
    return false;
}

// Needs the lock, as it loads the database. It tests the proposed settings before they are stored,
// and the program must be an absolute path.
int checkConfig(const ScmConfig& c)
{
    bool ok = validName(c.name) && !hasLineBreak(c.displayName) && !hasLineBreak(c.program) && !c.program.empty() &&
              c.program[0] == '/' && !hasLineBreak(c.account) && c.startType >= SCM_START_AUTO &&
              c.startType <= SCM_START_DISABLED;
    for (const std::string& d : c.dependencies)
        ok = ok && validName(d);
    if (!ok)
        return fail(EINVAL);
    std::vector<Entry> all;
    if (loadAll(&all) != 0)
        return -1;
    std::vector<std::string> seen;
    // If A is to depend on B, and B leads to C and C to A, the search reaches A and the change is
    // refused. It stops at the name itself, so the old stored dependencies of A are never
    // followed.
    return leadsBack(all, c.name, c.dependencies, seen) ? fail(ELOOP) : 0;
}

// Post-order over the services that depend on `name`: each dependent is
// added after the services that depend on it.
void addDependents(const std::vector<Entry>& all, const std::string& name, std::vector<const Entry*>& seen,
                   std::vector<const Entry*>& out)
{
    for (const Entry& e : all) {
        bool depends = std::any_of(e.config.dependencies.begin(), e.config.dependencies.end(),
                                   [&](const std::string& d) { return sameName(d, name); });
        if (!depends || std::find(seen.begin(), seen.end(), &e) != seen.end())
            continue;
        // Marked before the recursion, so a service reached by two routes is added once and a loop
        // ends.
        seen.push_back(&e);
        addDependents(all, e.config.name, seen, out);
        // If web depends on db and proxy on web, asking for db gives proxy, then web: an order in
        // which they can be stopped one by one.
        out.push_back(&e);
    }
}

// The caller must hold the lock. The entries live in a local vector, so names are copied out, in
// the order addDependents found them.
int dependentsLocked(const std::string& name, std::vector<std::string>* names, bool activeOnly)
{
    names->clear();
    std::vector<Entry> all;
    if (loadAll(&all) != 0)
        return -1;
    std::vector<const Entry*> seen, found;
    addDependents(all, name, seen, found);
    for (const Entry* e : found)
        if (!activeOnly || e->active())
            names->push_back(e->config.name);
    return 0;
}

// The name reported may be that of a dependency, not the service the caller asked for.
int failFor(std::string* failed, const std::string& name, int code)
{
    if (failed != nullptr)
        *failed = name;
    return fail(code);
}

// Under the lock: the service as it must be to be started.  1 startable, 0
// active already, -1.
int startable(const std::string& name, Entry* e)
{
    if (needEntry(name, e) < 0)
        return -1;
    // Both refusals come before the check for activity, so a running service that was since
    // disabled gives EPERM, not 0.
    if (e->config.deletePending)
        return fail(EIDRM);
    if (e->config.startType == SCM_START_DISABLED)
        return fail(EPERM);
    return e->active() ? 0 : 1;
}

int startService(const std::string& name, std::vector<std::string>& chain, std::string* failed)
{
    // chain holds the services on the current path of dependencies. Meeting a name again means
    // they wait for each other; going on would recurse without end.
    if (std::any_of(chain.begin(), chain.end(), [&](const std::string& s) { return sameName(s, name); }))
        return failFor(failed, name, ELOOP);
    std::vector<std::string> deps;
    {
        // The lock is held only for this block, because the recursion and the waiting below take
        // it themselves.
        DbLock lock;
        Entry e;
        int r = lock.ok() ? startable(name, &e) : -1;
        // An active service ends the work here, without a look at its dependencies.
        if (r <= 0)
            return r < 0 ? failFor(failed, name, errno) : 0;
        deps = e.config.dependencies;
    }
    chain.push_back(name);
    for (const std::string& d : deps) {
        if (startService(d, chain, failed) < 0)
            return -1;
        ScmStatus st;
        int r = Scm_WaitStatus(d.c_str(), &st, SCM_WAIT_MS);
        // Starting a dependency is not enough, it must reach running. A timeout gives ETIMEDOUT,
        // and one that stopped instead gives ESRCH. Dependencies started earlier are left running.
        if (r <= 0 || st.state != SCM_RUNNING)
            return failFor(failed, d, r < 0 ? errno : r == 0 ? ETIMEDOUT : ESRCH);
    }
    // Removed on success, so two services may share a dependency without it being taken for a
    // loop.
    chain.pop_back();

    DbLock lock;
    Entry e;
    // Loaded again because the lock was free during the wait: the service may have been deleted,
    // disabled or started by another caller.
    int r = lock.ok() ? startable(name, &e) : -1;
    if (r <= 0)
        return r < 0 ? failFor(failed, name, errno) : 0;
    Recorded rec;
    if (launch(e, &rec.pid) < 0)
        return failFor(failed, name, errno);
    // Recorded before the lock is released, so another caller does not find the service inactive
    // and launch it a second time.
    rec.state = SCM_START_PENDING;
    rec.start = processStart(rec.pid);
    if (writeStatus(e, rec) != 0)
        return failFor(failed, name, errno);
    return 1;
}

template <typename Done> int waitUntil(const char* name, ScmStatus* status, int timeoutMs, Done done)
{
    // The steady clock does not jump when the system time is set.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The lock is taken per query and is free during the sleep, so others can change the
        // service meanwhile. Time is checked after the query, so a timeout of 0 still looks once.
        if (Scm_QueryStatus(name, status) < 0)
            return -1;
        if (done(*status))
            return 1;
        if (std::chrono::steady_clock::now() >= until)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

// Runs body on the named service under the lock; -1 when there is none.
template <typename Body> int withEntry(const char* name, Body body)
{
    if (name == nullptr)
        return fail(EINVAL);
    DbLock lock;
    Entry e;
    if (!lock.ok() || needEntry(name, &e) < 0)
        return -1;
    // body runs with the lock held, so it uses helpers such as dependentsLocked that expect this,
    // and its result is passed on unchanged.
    return body(e);
}

} // namespace

// These words are also the stored form in config files: changing one makes existing files fail to
// parse.
const char* Scm_StartTypeText(int startType)
{
    switch (startType) {
    case SCM_START_AUTO:
        return "auto";
    case SCM_START_MANUAL:
        return "manual";
    case SCM_START_DISABLED:
        return "disabled";
    default:
        return "unknown";
    }
}

int Scm_ParseStartType(const char* text)
{
    // Searches through Scm_StartTypeText, so both directions use the same words. It relies on the
    // start types being consecutive numbers, and case must match.
    for (int t = SCM_START_AUTO; t <= SCM_START_DISABLED; t++)
        if (text != nullptr && std::strcmp(text, Scm_StartTypeText(t)) == 0)
            return t;
    return -1;
}

// writeStatus stores these words and parseStatus compares against them, so they are part of the
// file format.
const char* Scm_StateText(int state)
{
    switch (state) {
    case SCM_STOPPED:
        return "stopped";
    case SCM_START_PENDING:
        return "start-pending";
    case SCM_STOP_PENDING:
        return "stop-pending";
    case SCM_RUNNING:
        return "running";
    default:
        return "unknown";
    }
}

int Scm_Create(const ScmConfig& config, const char* password)
{
    ScmConfig c = config;
    c.deletePending = false;
    if (c.displayName.empty())
        c.displayName = c.name;
    DbLock lock;
    if (!lock.ok())
        return -1;
    Entry existing;
    int r = validName(c.name) ? findEntry(c.name, &existing) : fail(EINVAL);
    // findEntry ignores case, so "Web" is refused with EEXIST while "web" exists.
    if (r != 0)
        return r > 0 ? fail(EEXIST) : -1;
    if (checkConfig(c) != 0)
        return -1;
    // Built in a work directory and renamed into place whole.
    std::string work = servicesDir() + "/.new-XXXXXX";
    if (mkdtemp(work.data()) == nullptr)
        return -1;
    Entry e;
    e.dir = work;
    e.config = c;
    // A null password writes no password file, while an empty one writes an empty file.
    int ok = (password == nullptr || PlatFile_WriteWhole(work, "password", password, 0600) == 0) && writeConfig(e) == 0;
    std::string final = servicesDir() + "/" + c.name;
    // RENAME_NOREPLACE makes the rename fail if the target exists. A file system without that flag
    // reports EINVAL, and only then is a plain rename tried; findEntry has already found the name
    // free under this lock.
    if (ok && renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0)
        ok = errno == EINVAL && rename(work.c_str(), final.c_str()) == 0;
    if (!ok) {
        // The cleanup makes system calls that can change errno, so the cause is kept first.
        int err = errno;
        removeServiceDir(work);
        return fail(err);
    }
    return PlatFile_SyncDir(servicesDir()) == 0 ? 1 : -1;
}

int Scm_Exists(const char* name, std::string* spelled)
{
    if (name == nullptr)
        return fail(EINVAL);
    DbLock lock;
    Entry e;
    int r = lock.ok() ? findEntry(name, &e) : -1;
    // Gives the spelling on disk, which may differ in case from the name asked for. Unlike the
    // calls built on withEntry, an absent service is 0 here, not ENOENT.
    if (r == 1 && spelled != nullptr)
        *spelled = e.config.name;
    return r;
}

int Scm_QueryConfig(const char* name, ScmConfig* config)
{
    return withEntry(name, [&](Entry& e) {
        *config = e.config;
        return 1;
    });
}

int Scm_ChangeConfig(const char* name, const ScmChange& change)
{
    if (change.password && change.password->find('\0') != std::string::npos)
        return fail(EINVAL);
    return withEntry(name, [&](Entry& e) {
        if (e.config.deletePending)
            return fail(EIDRM);
        ScmConfig& c = e.config;
        // Fields not given keep their stored value. The edits touch only the loaded copy, so a
        // refused change leaves the disk as it was.
        c.displayName = change.displayName.value_or(c.displayName);
        if (c.displayName.empty())
            c.displayName = c.name;
        c.program = change.program.value_or(c.program);
        c.startType = change.startType.value_or(c.startType);
        // Replaces the whole list; to add one dependency the caller passes the old ones too.
        c.dependencies = change.dependencies.value_or(c.dependencies);
        c.account = change.account.value_or(c.account);
        if (checkConfig(c) != 0)
            return -1;
        // Written after the check, so a refused change does not replace the password.
        if (change.password && PlatFile_WriteWhole(e.dir, "password", *change.password, 0600) != 0)
            return -1;
        return writeConfig(e) == 0 ? 1 : -1;
    });
}

int Scm_Delete(const char* name)
{
    return withEntry(name, [](Entry& e) {
        if (e.active()) {
            // The process is not stopped here. 2 tells the caller that the removal waits until the
            // service is found inactive, 1 that it is done.
            e.config.deletePending = true;
            return writeConfig(e) == 0 ? 2 : -1;
        }
        removeServiceDir(e.dir);
        return 1;
    });
}

int Scm_List(std::vector<std::string>* names)
{
    names->clear();
    DbLock lock;
    std::vector<Entry> all;
    if (!lock.ok() || loadAll(&all) != 0)
        return -1;
    for (const Entry& e : all)
        names->push_back(e.config.name);
    // Directories are read in no fixed order, so the names are sorted, ignoring case as lookups
    // do.
    std::sort(names->begin(), names->end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    return 0;
}

int Scm_Dependents(const char* name, std::vector<std::string>* names, bool activeOnly)
{
    names->clear();
    return withEntry(name, [&](Entry& e) { return dependentsLocked(e.config.name, names, activeOnly); });
}

int Scm_Start(const char* name, std::string* failed)
{
    if (name == nullptr)
        return failFor(failed, "", EINVAL);
    std::vector<std::string> chain;
    // 1 means launched and recorded as start-pending, not yet running; Scm_WaitStatus follows it
    // from there. 0 means it was active already.
    return startService(name, chain, failed);
}

int Scm_Stop(const char* name, int timeoutMs)
{
    // The body's result steers the rest: 0 was not active, 1 is already gone, 2 means wait for the
    // stop, -1 is a failure.
    int r = withEntry(name, [](Entry& e) {
        if (!e.active())
            return 0;
        std::vector<std::string> active;
        // A service is not stopped under active dependents, direct or indirect; the caller must
        // stop those first.
        if (dependentsLocked(e.config.name, &active, true) != 0)
            return -1;
        if (!active.empty())
            return fail(EBUSY);
        if (e.status.state == SCM_STOP_PENDING)
            return 2; // asked before: only wait
        Recorded rec = e.status;
        rec.state = SCM_STOP_PENDING;
        // Recorded before the signal, so a failed write returns without having signalled the
        // process.
        if (writeStatus(e, rec) != 0)
            return -1;
        if (kill(rec.pid, SIGTERM) == 0)
            return 2;
        // ESRCH means the process ended by itself in the meantime, which counts as stopped.
        return errno == ESRCH ? 1 : -1;
    });
    if (r != 2)
        return r;
    ScmStatus st;
    r = waitUntil(name, &st, timeoutMs, [](const ScmStatus& s) { return s.state == SCM_STOPPED; });
    if (r < 0 && errno == ENOENT)
        return 1; // stopped, and its deletion completed
    // After a timeout the service stays stop-pending, so another call does not signal it again but
    // only waits further.
    return r == 1 ? 1 : r == 0 ? fail(ETIMEDOUT) : -1;
}

int Scm_QueryStatus(const char* name, ScmStatus* status)
{
    return withEntry(name, [&](Entry& e) {
        *status = e.effective();
        return 1;
    });
}

int Scm_WaitStatus(const char* name, ScmStatus* status, int timeoutMs)
{
    // Returns 1 for stopped as well as running, so the caller must look at the state, as
    // startService does.
    return waitUntil(name, status, timeoutMs,
                     [](const ScmStatus& s) { return s.state == SCM_RUNNING || s.state == SCM_STOPPED; });
}
