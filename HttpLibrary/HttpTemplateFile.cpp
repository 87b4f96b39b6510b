/*
 * Opens template files, puts them on the page's stack and hands out their lines one by one.
 * openFile first tries pushKept, which needs only a stat; failing that it opens the file, and
 * pushFile looks for kept lines again or has keep read them. readLine and seekLine then work on
 * the kept text or, without one, through the descriptor and its buffer. The map of kept templates
 * is shared and guarded by its lock; a TemplateFile belongs to one page until closeTop deletes it.
 */
#include "HttpTemplateFile.h"

#include "ErrMsg.h"
#include "HttpResponse.h"
#include "HttpTemplate.h"
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace httptemplate {

void logFileError(const char* service, const char* text, const char* parameter, const std::string& path)
{
    SysErr(service, text);
    ErrMsg_PostParameter(parameter, path.c_str());
    Log_PostError();
    ErrMsg_Clear();
}

// Reads the next line of a file: 1 done, 0 at the end (a line too long ends
// the file).
int readLine(HttpTemplateState* state, TemplateFile* f)
{
    f->line.clear();
    f->cursor = 0;
    if (f->atEnd)
        return 0;
    state->linesRead++;
    if (f->kept != nullptr) {
        const TemplateText& t = *f->kept;
        // The last entry of starts is an end and not a line: "a\nbc" has starts 0, 2, 4, so
        // nextLine 0 and 1 give lines and 2 ends the file.
        if (f->nextLine + 1 >= t.starts.size()) {
            f->atEnd = true;
            return 0;
        }
        size_t start = t.starts[f->nextLine++];
        f->lineOffset = static_cast<off_t>(start);
        f->line.assign(t.text, start, t.starts[f->nextLine] - start);
        return 1;
    }
    // Taken before the buffer is refilled, so a line that runs over into the next buffer still has
    // the offset of its first character, which seekLine needs to come back to it.
    f->lineOffset = f->bufferStart + f->pos;
    for (;;) {
        if (f->pos >= f->count) {
            f->bufferStart += f->count;
            ssize_t n;
            do
                n = read(f->fd, f->buffer, READSIZE);
            while (n < 0 && errno == EINTR);
            f->pos = f->count = 0;
            // A read error counts as the end of the file. A last line without a line end is still
            // given with 1; the next call returns 0.
            if (n <= 0) {
                f->atEnd = true;
                return f->line.empty() ? 0 : 1;
            }
            f->count = static_cast<int>(n);
        }
        char c = f->buffer[f->pos++];
        f->line += c;
        // The same limit as in keep, so a file ends before the same line whether it is kept or
        // not.
        if (f->line.size() >= HTTP_TEMPLATELINE) {
            f->line.clear();
            f->atEnd = true;
            return 0;
        }
        if (c == '\n')
            return 1;
    }
}

int seekLine(HttpTemplateState* state, TemplateFile* f, off_t offset)
{
    if (f->kept != nullptr) {
        const std::vector<size_t>& starts = f->kept->starts;
        // An offset taken from lineOffset is found exactly. readLine then sets the cursor to 0, so
        // a caller returning to a place within the line has to set it afterwards.
        auto it = std::lower_bound(starts.begin(), starts.end(), static_cast<size_t>(offset));
        f->nextLine = static_cast<size_t>(it - starts.begin());
        f->atEnd = false;
        readLine(state, f);
        return 0;
    }
    if (lseek(f->fd, offset, SEEK_SET) < 0) {
        logFileError("lseek", "Cannot set position in html file", "Http Parser: Cannot set position in html file",
                     f->path);
        f->atEnd = true;
        f->line.clear();
        return -1;
    }
    f->bufferStart = offset;
    f->pos = f->count = 0;
    f->atEnd = false;
    readLine(state, f);
    return 0;
}

void closeTop(HttpTemplateState* state)
{
    // The stack must not be empty. A file with kept lines has fd -1 and nothing to close.
    TemplateFile* f = state->files.back();
    state->files.pop_back();
    if (f->fd >= 0 && close(f->fd) != 0)
        logFileError("close", "error closing html file", "Http Parser: error closing html file", f->path);
    delete f;
}

// Opens a template (a name under "Http") as the next file.
// Puts the open file on top of the page's files; it is closed with them.
bool sameFile(const TemplateText& t, const struct stat& st)
{
    return t.settled && t.device == st.st_dev && t.inode == st.st_ino && t.size == st.st_size &&
           t.modified.tv_sec == st.st_mtim.tv_sec && t.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The texts are const and shared: a page goes on with the one it holds after the map has replaced
// or dropped it.
struct KeptTemplates {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<const TemplateText>> files;
};

KeptTemplates& keptTemplates()
{
    static KeptTemplates* k = new KeptTemplates; // used until the process ends
    return *k;
}

// The kept lines of the file at path when they are those of the file as
// st describes it.
std::shared_ptr<const TemplateText> findKept(const std::string& path, const struct stat& st)
{
    KeptTemplates& k = keptTemplates();
    std::lock_guard<std::mutex> guard(k.lock);
    auto it = k.files.find(path);
    if (it == k.files.end() || !sameFile(*it->second, st))
        return nullptr;
    return it->second;
}

// Reads the open file (as st describes it) whole and keeps its lines;
// null when it is too large to keep or does not read.
std::shared_ptr<const TemplateText> keep(int fd, const std::string& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || st.st_size > KEPTSIZE)
        return nullptr;
    auto t = std::make_shared<TemplateText>();
    // These were taken before the read, so a change made during it shows as a difference at the
    // next look-up.
    t->device = st.st_dev;
    t->inode = st.st_ino;
    t->size = st.st_size;
    t->modified = st.st_mtim;
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are compared: modified at 100.9 and read at 102.1 gives 2 and settles; read at
    // 101.9 it gives 1 and does not.
    t->settled = now.tv_sec - st.st_mtim.tv_sec >= 2;
    t->text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < t->text.size()) {
        // pread leaves the descriptor's position at the start, so after a null return readLine can
        // still read the file from its beginning.
        ssize_t n = pread(fd, &t->text[got], t->text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr; // changed meanwhile, or failing: read as it comes
        got += static_cast<size_t>(n);
    }
    size_t start = 0;
    while (start < t->text.size()) {
        size_t end = t->text.find('\n', start);
        end = end == std::string::npos ? t->text.size() : end + 1;
        if (end - start >= HTTP_TEMPLATELINE)
            break;
        t->starts.push_back(start);
        start = end;
    }
    // The end of the last line; an empty file gets the single entry 0, which readLine takes as the
    // end at once.
    t->starts.push_back(start);
    // Has to come before the text goes into the map, where other pages may share it.
    parseDirectives(t.get());
    KeptTemplates& k = keptTemplates();
    std::lock_guard<std::mutex> guard(k.lock);
    if (k.files.size() >= KEPTFILES)
        k.files.clear();
    k.files[path] = t;
    return t;
}

// Takes over fd: it is closed here when the lines are kept, otherwise by closeTop. When fstat
// fails, the file is read as it comes.
void pushFile(HttpTemplateState* state, int fd, const std::string& path, int includeCount)
{
    auto* f = new TemplateFile;
    f->path = path;
    f->includeCount = includeCount;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        f->kept = findKept(path, st);
        if (f->kept == nullptr)
            f->kept = keep(fd, path, st);
    }
    if (f->kept != nullptr) {
        if (close(fd) != 0)
            logFileError("close", "error closing html file", "Http Parser: error closing html file", path);
    } else {
        f->fd = fd;
    }
    state->files.push_back(f);
}

// A template file whose kept lines are still those of the file: it is
// used without opening the file again.
bool pushKept(HttpTemplateState* state, const std::string& path, int includeCount)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::shared_ptr<const TemplateText> kept = findKept(path, st);
    if (kept == nullptr)
        return false;
    auto* f = new TemplateFile;
    f->path = path;
    f->includeCount = includeCount;
    f->kept = std::move(kept);
    state->files.push_back(f);
    return true;
}

int openFile(HttpTemplateState* state, const char* name, int includeCount)
{
    std::string path;
    // The limit on the stack also stops files that include one another without end.
    if (Http_ResolveName(name, &path) < 0 || state->files.size() >= HTTP_TEMPLATEFILES) {
        ErrMsg_PostMessage("cannot open html file");
        ErrMsg_PostParameter("Http Parser: error opening file", name);
        Log_PostError();
        ErrMsg_Clear();
        return -1;
    }
    if (pushKept(state, path, includeCount))
        return 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logFileError("open", "cannot open html file", "Http Parser: error opening file", path);
        return -1;
    }
    pushFile(state, fd, path, includeCount);
    return 0;
}

} // namespace httptemplate
