#include "Wake.h"

#include "ErrMsg.h"
#include "Log.h"
#include "Thread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

enum { NAMES_KEPT = 4096 };

// A bounded set of file names: the oldest go first when it is full.
class NameSet {
public:
    void add(const std::string& name)
    {
        if (names_.size() >= NAMES_KEPT) {
            while (!order_.empty() && names_.erase(order_.front()) == 0)
                order_.pop_front();
            if (!order_.empty())
                order_.pop_front();
        }
        if (names_.insert(name).second)
            order_.push_back(name);
        // The names taken out since stay in the order until here: drop them
        // once they are as many as the set may hold, so that the order does
        // not grow with every name a long-lived process ever saw.
        if (order_.size() > 2 * static_cast<size_t>(NAMES_KEPT)) {
            std::deque<std::string> kept;
            std::unordered_set<std::string> placed;
            for (std::string& n : order_)
                if (names_.count(n) != 0 && placed.insert(n).second)
                    kept.push_back(std::move(n));
            order_.swap(kept);
        }
    }
    // true when name was in the set (it is then taken out).
    bool take(const std::string& name) { return names_.erase(name) != 0; }

private:
    std::unordered_set<std::string> names_;
    std::deque<std::string> order_; // may hold names already taken out
};

bool isMessageName(const char* name)
{
    size_t n = std::strlen(name);
    return n > 4 && name[0] != '.' && strcasecmp(name + n - 4, ".821") == 0;
}

// A path as signals compare it: no doubled and no trailing "/".
std::string normalise(const char* path)
{
    std::string s;
    for (const char* p = path; *p != '\0'; p++)
        if (*p != '/' || s.empty() || s.back() != '/')
            s += *p;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

} // namespace

struct WakeSignal {
    std::string directory;
    bool tree = false;
    std::mutex lock;
    std::condition_variable changed;
    unsigned long long count = 0;
    bool watched = false;
    NameSet told;                    // published here, their watch event not seen yet
    NameSet reported;                // seen by the watch, not published here (yet)
    std::vector<std::string> places; // since the last Wake_TakePlaces
    bool everywhere = false;         // places overflowed, or a raise without one

    void raise()
    {
        count++;
        changed.notify_all();
    }
    void raiseAt(const std::string& place)
    {
        if (!everywhere && std::find(places.begin(), places.end(), place) == places.end()) {
            if (places.size() < WAKE_PLACES)
                places.push_back(place);
            else
                everywhere = true;
        }
        raise();
    }
    void raiseEverywhere()
    {
        everywhere = true;
        raise();
    }
};

struct WakeWatch {
    int wd = -1;
    std::string directory;
    WakeSignal* signal = nullptr; // or:
    WakeTellFn tell = nullptr;
    void* argument = nullptr;
    NameSet moved;     // moved in, their writer's close not seen yet
    bool fire = false; // to be told at the end of the events read
};

namespace {

// The signals by directory (a directory's own and its tree's): a file
// published looks up its directory and each one above it, however many
// directories have signals.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, std::vector<WakeSignal*>> byDirectory; // never freed
};

Registry& registry()
{
    static auto* r = new Registry; // lives as long as the process's threads
    return *r;
}

struct Watcher {
    std::mutex lock;
    int fd = -1;
    bool running = false;
    std::map<int, std::vector<WakeWatch*>> byDescriptor;
    int count = 0;
};

Watcher& watcher()
{
    static auto* w = new Watcher;
    return *w;
}

void fire(WakeWatch* w)
{
    if (w->signal != nullptr) {
        std::lock_guard<std::mutex> guard(w->signal->lock);
        w->signal->raiseAt(w->signal->directory);
    } else if (w->tell != nullptr) {
        w->tell(w->argument);
    }
}

enum { FILE_GONE = -1, FILE_FREE = 0, FILE_HELD = 1 };

// Whether the writer of a file that was moved in still holds it (its
// byte-0 lock).  Asked through a descriptor of its own, which takes no lock
// and whose close ends none (the locks belong to their open files).
int writerHolds(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return FILE_GONE;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    int held = fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK ? FILE_HELD : FILE_FREE;
    close(fd);
    return held;
}

// One event of a watched directory; the watch fires after the events read.
// A file moved in (or held as the watch began, noteHeld) is told once its
// writer lets it go: at once when nobody holds it, else at the close after
// which it is free (a reader that found it held closes it too, and is not
// its writer).
void takeEvent(std::vector<WakeWatch*>& watches, const inotify_event* e)
{
    std::string name = e->len > 0 ? e->name : "";
    if (!isMessageName(name.c_str()))
        return;
    for (WakeWatch* w : watches) {
        if (e->mask & IN_CREATE) {
            // Linked in, or made under its name by a writer of its own: told
            // at the close after which it is free, never before.
            bool own = false;
            if (w->signal != nullptr) {
                std::lock_guard<std::mutex> guard(w->signal->lock);
                own = w->signal->told.take(name);
            }
            if (!own)
                w->moved.add(name);
            continue;
        }
        bool moved = (e->mask & IN_MOVED_TO) != 0;
        if (!moved && !((e->mask & IN_CLOSE_WRITE) && w->moved.take(name)))
            continue;
        if (moved && w->signal != nullptr) {
            std::lock_guard<std::mutex> guard(w->signal->lock);
            if (w->signal->told.take(name))
                continue; // this process's own, told already
        }
        int state = writerHolds(w->directory + "/" + name);
        if (state == FILE_HELD) {
            w->moved.add(name);
        } else if (state == FILE_FREE) {
            if (w->signal != nullptr) {
                std::lock_guard<std::mutex> guard(w->signal->lock);
                w->signal->reported.add(name);
            }
            w->fire = true;
        }
    }
}

void watchEvents(void*)
{
    Watcher& ws = watcher();
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = read(ws.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> guard(ws.lock);
        for (char* p = buffer; p < buffer + n;) {
            // NOLINTNEXTLINE(bugprone-casting-through-void): the kernel's record layout
            auto* e = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: everyone looks.
                for (auto& [wd, watches] : ws.byDescriptor)
                    for (WakeWatch* w : watches)
                        w->fire = true;
                continue;
            }
            auto found = ws.byDescriptor.find(e->wd);
            if (found == ws.byDescriptor.end())
                continue;
            if (e->mask & IN_IGNORED) {
                // The directory went: its watches are gone with it.  An
                // owner's watch stays its owner's to end; a signal's has
                // none and ends here, so that the signal is watched again
                // once its directory is made again.
                for (WakeWatch* w : found->second) {
                    w->wd = -1;
                    if (w->signal == nullptr)
                        continue;
                    {
                        std::lock_guard<std::mutex> held(w->signal->lock);
                        w->signal->watched = false;
                    }
                    ws.count--;
                    delete w;
                }
                ws.byDescriptor.erase(found);
                continue;
            }
            takeEvent(found->second, e);
        }
        for (auto& [wd, watches] : ws.byDescriptor)
            for (WakeWatch* w : watches)
                if (w->fire) {
                    w->fire = false;
                    fire(w);
                }
    }
    std::lock_guard<std::mutex> guard(ws.lock);
    ws.running = false;
}

// The message files that are held as the watch begins: linked in before
// it, their coming was never seen, so the close after which each is free
// is told as that of a file moved in.  Looked for once the watch is in
// place and under the watcher's lock, so that the events of that close are
// taken after the name is noted.  A file free by the time it is looked at
// is for the waiter's first look (which comes after its watch), and one
// linked in after the watch began is seen coming.  A directory that can't
// be listed here is watched as it is.
void noteHeld(WakeWatch* w)
{
    DIR* listing = opendir(w->directory.c_str());
    if (listing == nullptr)
        return;
    while (const dirent* entry = readdir(listing)) // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (isMessageName(entry->d_name) && writerHolds(w->directory + "/" + entry->d_name) == FILE_HELD)
            w->moved.add(entry->d_name);
    closedir(listing);
}

// Adds w for directory, under the watcher's lock.  1, or 0 posted.
int addWatch(Watcher& ws, const std::string& directory, WakeWatch* w)
{
    if (ws.fd < 0) {
        ws.fd = inotify_init1(IN_CLOEXEC);
        if (ws.fd < 0) {
            RtlErr("inotify_init1", "Can't watch directory");
            ErrMsg_PostParameter("Directory name", directory.c_str());
            return 0;
        }
    }
    if (!ws.running) {
        if (Thread_Detach(watchEvents, nullptr) < 0) {
            ErrMsg_PostMessage("Can't watch directory");
            ErrMsg_PostParameter("Directory name", directory.c_str());
            return 0;
        }
        ws.running = true;
    }
    int wd = inotify_add_watch(ws.fd, directory.c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (wd < 0) {
        RtlErr("inotify_add_watch", "Can't watch directory");
        ErrMsg_PostParameter("Directory name", directory.c_str());
        return 0;
    }
    w->wd = wd;
    w->directory = directory;
    noteHeld(w);
    ws.byDescriptor[wd].push_back(w);
    ws.count++;
    return 1;
}

} // namespace

WakeSignal* Wake_Signal(const char* directory, int tree)
{
    std::string path = normalise(directory);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<WakeSignal*>& here = r.byDirectory[path];
    for (WakeSignal* s : here)
        if (s->tree == (tree != 0))
            return s;
    auto* s = new WakeSignal;
    s->directory = path;
    s->tree = tree != 0;
    here.push_back(s);
    return s;
}

void Wake_Published(const char* directory, const char* name)
{
    std::string path = normalise(directory);
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The directory's own signals, then the tree signals of each one above.
    std::string at = path;
    for (bool here = true;; here = false) {
        auto found = r.byDirectory.find(at);
        if (found != r.byDirectory.end()) {
            for (WakeSignal* s : found->second) {
                if (!here && !s->tree)
                    continue;
                std::lock_guard<std::mutex> held(s->lock);
                if (here && s->watched && name != nullptr) {
                    if (s->reported.take(name))
                        continue; // its watch has told already
                    s->told.add(name);
                }
                s->raiseAt(path);
            }
        }
        size_t slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        at.resize(slash);
    }
}

void Wake_Raise(WakeSignal* signal)
{
    std::lock_guard<std::mutex> guard(signal->lock);
    signal->raiseEverywhere();
}

int Wake_TakePlaces(WakeSignal* signal, std::vector<std::string>* places)
{
    std::lock_guard<std::mutex> guard(signal->lock);
    places->clear();
    places->swap(signal->places);
    bool complete = !signal->everywhere;
    signal->everywhere = false;
    return complete ? 1 : 0;
}

unsigned long long Wake_Count(WakeSignal* signal)
{
    std::lock_guard<std::mutex> guard(signal->lock);
    return signal->count;
}

int Wake_Wait(WakeSignal* signal, unsigned long long* seen, int seconds)
{
    std::unique_lock<std::mutex> guard(signal->lock);
    bool woken = signal->changed.wait_for(guard, std::chrono::seconds(seconds > 0 ? seconds : 1),
                                          [&] { return signal->count != *seen; });
    *seen = signal->count;
    return woken ? 1 : 0;
}

int Wake_WatchSignal(WakeSignal* signal)
{
    {
        std::lock_guard<std::mutex> guard(signal->lock);
        if (signal->watched)
            return 1;
    }
    Watcher& ws = watcher();
    std::lock_guard<std::mutex> guard(ws.lock);
    auto* w = new WakeWatch;
    w->signal = signal;
    if (addWatch(ws, signal->directory, w) == 0) {
        delete w;
        Log_PostError();
        return 0;
    }
    std::lock_guard<std::mutex> held(signal->lock);
    signal->watched = true;
    return 1;
}

int Wake_Watch(const char* directory, WakeTellFn tell, void* argument, WakeWatch** watch)
{
    *watch = nullptr;
    Watcher& ws = watcher();
    std::lock_guard<std::mutex> guard(ws.lock);
    auto* w = new WakeWatch;
    w->tell = tell;
    w->argument = argument;
    if (addWatch(ws, normalise(directory), w) == 0) {
        delete w;
        Log_PostError();
        return 0;
    }
    *watch = w;
    return 1;
}

void Wake_Unwatch(WakeWatch** watch)
{
    WakeWatch* w = *watch;
    if (w == nullptr)
        return;
    *watch = nullptr;
    Watcher& ws = watcher();
    std::lock_guard<std::mutex> guard(ws.lock);
    ws.count--;
    auto found = ws.byDescriptor.find(w->wd);
    if (w->wd >= 0 && found != ws.byDescriptor.end()) {
        std::vector<WakeWatch*>& list = found->second;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == w) {
                list.erase(it);
                break;
            }
        if (list.empty()) {
            inotify_rm_watch(ws.fd, w->wd);
            ws.byDescriptor.erase(found);
        }
    }
    delete w;
}

int Wake_WatchCount()
{
    Watcher& ws = watcher();
    std::lock_guard<std::mutex> guard(ws.lock);
    return ws.count;
}
