#include "HttpTemplate.h"

#include "Envmt.h"
#include "ErrMsg.h"
#include "Home.h"
#include "HttpMapper.h"
#include "HttpResponse.h"
#include "Log.h"
#include "Str.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

enum {
    READSIZE = 4096,
    KEPTSIZE = 1 << 20, // larger template files are read each time
    KEPTFILES = 256,    // template files kept at most
};

struct LoopArguments {
    bool hasFrom = false, hasTo = false, hasStep = false, hasOver = false, hasOmit = false;
    bool hasWhile = false;
    std::string from, to, step, over, omit, condition;
};

// A directive as written: its word (W_NONE when the text after "<!--#"
// does not follow a directive's form), its arguments, and where reading
// goes on after it (a line of the kept lines and the cursor in it).
struct Directive {
    int word = 0;
    LoopArguments loop;        // loop
    bool same = false;         // if
    std::string first, second; // if's strings; include's file name in first
    size_t endLine = 0;
    size_t endCursor = 0;
};

// A template file's lines, read once and kept while the file stays the
// same: its device, inode, size and modification time.  A file changed
// within a second of its reading may change again with the same time (the
// clock of file times is coarse): its lines are not trusted, and it is
// read again, until it has been read once it was older.
struct TemplateText {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    bool settled = false; // modified more than a second before it was read
    std::string text;
    // The offset of every line, then the end of the last one; the lines
    // end before the first line too long (which ends the file).
    std::vector<size_t> starts;
    // Every "<!--#" of the lines, parsed once when the file was read: by
    // the offset of its "<".
    std::unordered_map<size_t, struct Directive> directives;
};

struct TemplateFile {
    int fd = -1; // -1 when the lines are kept
    std::shared_ptr<const TemplateText> kept;
    size_t nextLine = 0; // of the kept lines
    std::string path;
    char buffer[READSIZE];
    int pos = 0;
    int count = 0;
    off_t bufferStart = 0; // file offset of buffer[0]
    bool atEnd = false;
    std::string line; // the current line, its line end included
    size_t cursor = 0;
    off_t lineOffset = 0;
    int includeCount = 0;
};

// A place in the open template files: the file's index on the stack, the
// offset of the line and the cursor in it.
struct Position {
    size_t file = 0;
    off_t lineOffset = 0;
    size_t cursor = 0;
};

struct Block {
    bool loop = false;
    bool turnedOff = false; // this block suppressed the output
    bool inert = false;     // pushed while output was suppressed
    bool hasFrom = false, hasTo = false, hasStep = false, hasOver = false, hasWhile = false;
    bool seenEndLoopbody = false;
    long counter = 0, to = 0, step = 1;
    std::vector<std::string> items;
    size_t nextItem = 0;
    bool overInline = false; // more items come from a mapper
    std::string inlineMapper, inlineUrl;
    MapperCall call = 0;
    bool inlineDone = false;
    std::string omit;
    std::string whileText;
    std::string item;
    Position body;
    long passes = 0;
};

} // namespace

struct HttpTemplateState {
    std::vector<TemplateFile*> files;
    std::vector<Block> blocks;
    bool suppressed = false;
    bool failed = false; // a write to the connection failed
    bool ended = false;  // the page ended early: a mapper call had no answer
    unsigned long linesRead = 0;
};

namespace {

// ---------------------------------------------------------------------------
// Output.

struct Sink {
    HttpRequest* request; // null: collect into text
    std::string text;

    void put(std::string_view piece)
    {
        if (request == nullptr) {
            text += piece;
        } else if (!piece.empty() && !request->page->failed && !request->page->ended) {
            if (Http_WriteText(request, piece.data(), piece.size()) < 0)
                request->page->failed = true;
        }
    }
};

void write(HttpRequest* request, std::string_view text)
{
    if (request->page->suppressed)
        return;
    Sink sink{request, {}};
    sink.put(text);
}

// After a mapper call: when the mapper could not answer it (no
// administration connection, or one lost), the values it should have given
// are missing, and a page that went on would show them as empty, in forms
// that would save them so.  The page ends here with the reason; the tags
// written first end an edit field or a choice list that may be open, so
// that the reason shows, and no form is completed after it.  True when the
// page has ended.
std::string escaped(const char* text);

bool endUnanswered(HttpRequest* request)
{
    HttpTemplateState* page = request->page;
    if (page == nullptr || page->ended)
        return page != nullptr;
    if (request->unanswered.empty())
        return false;
    Sink sink{request, {}};
    sink.put("</textarea></select>\n<p class=\"error\" id=\"unanswered\">" + escaped(request->unanswered.c_str()) +
             "</p>\n");
    page->ended = true;
    return true;
}

// ---------------------------------------------------------------------------
// Template files.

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
        if (f->nextLine + 1 >= t.starts.size()) {
            f->atEnd = true;
            return 0;
        }
        size_t start = t.starts[f->nextLine++];
        f->lineOffset = static_cast<off_t>(start);
        f->line.assign(t.text, start, t.starts[f->nextLine] - start);
        return 1;
    }
    f->lineOffset = f->bufferStart + f->pos;
    for (;;) {
        if (f->pos >= f->count) {
            f->bufferStart += f->count;
            ssize_t n;
            do
                n = read(f->fd, f->buffer, READSIZE);
            while (n < 0 && errno == EINTR);
            f->pos = f->count = 0;
            if (n <= 0) {
                f->atEnd = true;
                return f->line.empty() ? 0 : 1;
            }
            f->count = static_cast<int>(n);
        }
        char c = f->buffer[f->pos++];
        f->line += c;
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

void parseDirectives(TemplateText* t);

// Reads the open file (as st describes it) whole and keeps its lines;
// null when it is too large to keep or does not read.
std::shared_ptr<const TemplateText> keep(int fd, const std::string& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || st.st_size > KEPTSIZE)
        return nullptr;
    auto t = std::make_shared<TemplateText>();
    t->device = st.st_dev;
    t->inode = st.st_ino;
    t->size = st.st_size;
    t->modified = st.st_mtim;
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    t->settled = now.tv_sec - st.st_mtim.tv_sec >= 2;
    t->text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < t->text.size()) {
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
    t->starts.push_back(start);
    parseDirectives(t.get());
    KeptTemplates& k = keptTemplates();
    std::lock_guard<std::mutex> guard(k.lock);
    if (k.files.size() >= KEPTFILES)
        k.files.clear();
    k.files[path] = t;
    return t;
}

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

// ---------------------------------------------------------------------------
// Functions.

enum Function { F_NONE, F_VALUE, F_INLINE, F_URL, F_LOOPINDEX, F_PASS, F_DIRECTORY };

const struct {
    const char* prefix;
    Function function;
} functions[] = {
    {"$value(", F_VALUE},         {"$inline(", F_INLINE}, {"$url(", F_URL},
    {"$loopindex(", F_LOOPINDEX}, {"$pass(", F_PASS},     {"$directory(", F_DIRECTORY},
};

// The function that begins at text[i] and the length of its name with "(".
// Each name begins with a letter of its own.
Function functionAt(const std::string& text, size_t i, size_t* length)
{
    if (text[i] != '$' || i + 1 >= text.size())
        return F_NONE;
    int initial = std::tolower(static_cast<unsigned char>(text[i + 1]));
    for (const auto& f : functions) {
        if (f.prefix[1] != initial)
            continue;
        size_t n = std::strlen(f.prefix);
        if (strncasecmp(text.c_str() + i, f.prefix, n) != 0)
            return F_NONE;
        *length = n;
        return f.function;
    }
    return F_NONE;
}

// The ")" that closes the "(" at text[open], or npos.
size_t closingParen(const std::string& text, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < text.size(); i++) {
        if (text[i] == '(')
            depth++;
        else if (text[i] == ')' && --depth == 0)
            return i;
    }
    return std::string::npos;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string escaped(const char* text)
{
    char* e = Http_HtmlEscape(text != nullptr ? text : "");
    std::string out = e;
    Str_Free(&e);
    return out;
}

std::string urlEncoded(const char* text)
{
    char* e = Http_UrlEncode(text != nullptr ? text : "");
    std::string out = e;
    Str_Free(&e);
    return out;
}

std::string value(HttpRequest* request, const std::string& name)
{
    if (strcasecmp(name.c_str(), "Variables") == 0) {
        char* names = HttpVar_Names(&request->variables);
        std::string out = escaped(names);
        Str_Free(&names);
        return out;
    }
    if (strcasecmp(name.c_str(), "Url") == 0)
        return escaped(request->uri.c_str());
    if (strcasecmp(name.c_str(), "ServerHost") == 0) {
        char host[ENVMT_BUFSIZE] = "";
        if (Envmt_Read("FullyQualifiedDomainName", 1, host) < 0)
            ErrMsg_Clear();
        return host;
    }
    const char* v = HttpVar_Find(&request->variables, name.c_str());
    if (v == nullptr)
        return "";
    // Mapper results arrive escaped; what the browser sent is escaped here.
    return request->mapperResults ? std::string(v) : escaped(v);
}

std::string loopIndex(HttpRequest* request, const std::string& argument)
{
    long n = std::strtol(argument.c_str(), nullptr, 10);
    auto& blocks = request->page->blocks;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (!it->loop)
            continue;
        if (n-- == 0)
            return it->item;
    }
    return "";
}

int pass(HttpRequest* request, const std::string& argument, std::string* out)
{
    char* decoded = Http_UrlDecode(argument.c_str(), static_cast<int>(argument.size()));
    if (decoded == nullptr)
        return -1;
    std::vector<std::string> pairs;
    for (const std::string& name : lines(decoded)) {
        const char* v = HttpVar_Find(&request->variables, name.c_str());
        if (!name.empty() && v != nullptr && *v != '\0')
            pairs.push_back(name + "=" + urlEncoded(v));
    }
    Str_Free(&decoded);
    *out = join(pairs, "&");
    return 0;
}

bool matches(const std::string& name, const std::string& pattern)
{
    if (!pattern.empty() && pattern[0] == '*') {
        std::string rest = pattern.substr(1);
        return name.size() >= rest.size() && strcasecmp(name.c_str() + name.size() - rest.size(), rest.c_str()) == 0;
    }
    if (!pattern.empty() && pattern.back() == '*') {
        std::string rest = pattern.substr(0, pattern.size() - 1);
        return strncasecmp(name.c_str(), rest.c_str(), rest.size()) == 0;
    }
    return strcasecmp(name.c_str(), pattern.c_str()) == 0;
}

int directory(const std::string& argument, std::string* out)
{
    if (argument.empty() || argument[0] != '/' || argument.find("/..") != std::string::npos)
        return -1;
    size_t slash = argument.rfind('/');
    std::string folder = argument.substr(0, slash);
    std::string pattern = argument.substr(slash + 1);
    std::string path = std::string(Home()) + "/Http";
    if (!folder.empty() && Http_ResolveName(folder.c_str(), &path) != 1)
        return 0;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return 0;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (entry->d_name[0] != '.' && matches(entry->d_name, pattern))
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    *out = join(names, "\n");
    return 0;
}

// Splits "mapper/url"; false without a "/".
bool splitInline(const std::string& argument, std::string* mapper, std::string* url)
{
    size_t slash = argument.find('/');
    if (slash == std::string::npos)
        return false;
    *mapper = argument.substr(0, slash);
    *url = argument.substr(slash + 1);
    return true;
}

// Every non-empty "Value" of a mapper call, joined by newlines, each piece
// going to the sink as soon as it arrives.
void inlineValues(HttpRequest* request, const std::string& argument, Sink* sink)
{
    std::string mapper, url, piece;
    if (!splitInline(argument, &mapper, &url))
        return;
    MapperCall call = 0;
    bool first = true;
    int r;
    for (;;) {
        r = Http_InlineMapper(request, mapper.c_str(), url.c_str(), &call, &piece);
        if (r == 1 && endUnanswered(request)) {
            Http_InlineMapper(request, mapper.c_str(), url.c_str(), &call, nullptr);
            r = 0;
        }
        if (r != 1)
            break;
        sink->put(first ? piece : "\n" + piece);
        first = false;
    }
    if (r < 0)
        ErrMsg_Clear();
    endUnanswered(request);
}

int expand(HttpRequest* request, const std::string& text, int depth, Sink* sink);

int apply(HttpRequest* request, Function function, const std::string& argument, Sink* sink)
{
    std::string out;
    switch (function) {
    case F_VALUE:
        out = value(request, argument);
        break;
    case F_URL:
        out = urlEncoded(argument.c_str());
        break;
    case F_LOOPINDEX:
        out = loopIndex(request, argument);
        break;
    case F_PASS:
        if (pass(request, argument, &out) < 0)
            return -1;
        break;
    case F_DIRECTORY:
        if (directory(argument, &out) < 0)
            return -1;
        break;
    case F_INLINE:
        inlineValues(request, argument, sink);
        return 0;
    case F_NONE:
        break;
    }
    sink->put(out);
    return 0;
}

// A function's result is data: it goes to the sink as it is and is never
// expanded again.  Only arguments written in the template nest.
int expand(HttpRequest* request, const std::string& text, int depth, Sink* sink)
{
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 0;
        Function function = functionAt(text, i, &length);
        if (function == F_NONE) {
            size_t next = text.find('$', i + 1);
            sink->put(std::string_view(text).substr(i, next == std::string::npos ? std::string::npos : next - i));
            i = next == std::string::npos ? text.size() : next;
            continue;
        }
        if (depth >= HTTP_EXPANDDEPTH)
            return -1;
        size_t close = closingParen(text, i + length - 1);
        if (close == std::string::npos)
            return -1;
        Sink argument{nullptr, {}};
        if (expand(request, text.substr(i + length, close - i - length), depth + 1, &argument) < 0)
            return -1;
        if (apply(request, function, argument.text, sink) < 0)
            return -1;
        i = close + 1;
    }
    return 0;
}

// A directive's string, expanded; as written when the expansion fails.
std::string expandedOrRaw(HttpRequest* request, const std::string& text)
{
    std::string out;
    if (HttpTemplate_Expand(request, text.c_str(), 1, &out) < 0) {
        ErrMsg_Clear();
        return text;
    }
    return out;
}

long number(HttpRequest* request, const std::string& text)
{
    return std::strtol(expandedOrRaw(request, text).c_str(), nullptr, 10);
}

// ---------------------------------------------------------------------------
// Directive tokens.

enum Token { T_END, T_WORD, T_EQUALS, T_STRING, T_DASHES, T_GREATER, T_BAD };

// Directive and argument words.
enum Word {
    W_NONE,
    W_LOOP,
    W_LOOPBODY,
    W_ENDLOOPBODY,
    W_ENDLOOP,
    W_INCLUDE,
    W_IF,
    W_ELSE,
    W_ENDIF,
    W_FROM,
    W_TO,
    W_STEP,
    W_OVER,
    W_OMIT,
    W_WHILE,
    W_UNTIL,
    W_FILE,
    W_ARG,
    W_SAME,
};

const HttpKeyword words[] = {
    {"/if", 3, W_ENDIF},
    {"/loop", 5, W_ENDLOOP},
    {"/loopbody", 9, W_ENDLOOPBODY},
    {"arg", 3, W_ARG},
    {"else", 4, W_ELSE},
    {"file", 4, W_FILE},
    {"from", 4, W_FROM},
    {"if", 2, W_IF},
    {"include", 7, W_INCLUDE},
    {"loop", 4, W_LOOP},
    {"loopbody", 8, W_LOOPBODY},
    {"omit", 4, W_OMIT},
    {"over", 4, W_OVER},
    {"same", 4, W_SAME},
    {"step", 4, W_STEP},
    {"to", 2, W_TO},
    {"until", 5, W_UNTIL},
    {"while", 5, W_WHILE},
    {nullptr, 0, 0},
};

struct Tokens {
    HttpTemplateState* state;
    std::string text; // of the last word or string

    // The next character of the current file, moving to its next lines;
    // -1 at its end.
    int peek()
    {
        TemplateFile* f = state->files.back();
        while (f->cursor >= f->line.size())
            if (readLine(state, f) == 0)
                return -1;
        return static_cast<unsigned char>(f->line[f->cursor]);
    }
    void advance() { state->files.back()->cursor++; }

    Token string()
    {
        text.clear();
        advance();
        for (;;) {
            int c = peek();
            if (c < 0)
                return T_BAD;
            advance();
            if (c == '"')
                return T_STRING;
            if (c == '\\') {
                c = peek();
                if (c < 0)
                    return T_BAD;
                advance();
                text += static_cast<char>(c);
            } else if (c == '%') {
                int c1 = peek();
                if (c1 == '%') {
                    advance();
                    text += '%';
                } else if (c1 >= 0 && Http_HexValue(c1) >= 0) {
                    advance();
                    int c2 = peek();
                    if (c2 >= 0 && Http_HexValue(c2) >= 0) {
                        advance();
                        int byte = Http_HexValue(c1) * 16 + Http_HexValue(c2);
                        if (byte != 0)
                            text += static_cast<char>(byte);
                    } else {
                        text += static_cast<char>(c1);
                    }
                }
            } else {
                text += static_cast<char>(c);
            }
        }
    }

    Token next()
    {
        int c;
        while ((c = peek()) == ' ' || c == '\t' || c == '\r' || c == '\n')
            advance();
        if (c < 0)
            return T_END;
        if (c == '=') {
            advance();
            return T_EQUALS;
        }
        if (c == '>') {
            advance();
            return T_GREATER;
        }
        if (c == '"')
            return string();
        if (c == '-') {
            advance();
            if (peek() != '-')
                return T_BAD;
            advance();
            return T_DASHES;
        }
        if (std::isalpha(c) || c == '/') {
            text.clear();
            while ((c = peek()) >= 0 && (std::isalpha(c) || c == '/')) {
                text += static_cast<char>(c);
                advance();
            }
            return T_WORD;
        }
        return T_BAD;
    }

    int word() { return next() == T_WORD ? Http_LookupKeyword(text.c_str(), words) : W_NONE; }
    bool closing() { return next() == T_DASHES && next() == T_GREATER; }
    // "=" and a string, the string's text in out.
    bool assigned(std::string* out)
    {
        if (next() != T_EQUALS || next() != T_STRING)
            return false;
        *out = text;
        return true;
    }
};

// ---------------------------------------------------------------------------
// Blocks.

Position here(HttpTemplateState* state)
{
    TemplateFile* f = state->files.back();
    return Position{state->files.size() - 1, f->lineOffset, f->cursor};
}

bool omitted(const Block& block, const std::string& item)
{
    for (const std::string& line : lines(block.omit))
        if (line.size() >= item.size() && strncasecmp(line.c_str(), item.c_str(), item.size()) == 0)
            return true;
    return false;
}

bool nextOverItem(HttpRequest* request, Block* block)
{
    for (;;) {
        while (block->nextItem < block->items.size()) {
            const std::string& item = block->items[block->nextItem++];
            if (!item.empty() && !omitted(*block, item)) {
                block->item = item;
                return true;
            }
        }
        if (!block->overInline || block->inlineDone)
            return false;
        std::string piece;
        int r = Http_InlineMapper(request, block->inlineMapper.c_str(), block->inlineUrl.c_str(), &block->call, &piece);
        if (endUnanswered(request)) {
            if (r < 0)
                ErrMsg_Clear();
            block->inlineDone = r != 1;
            return false;
        }
        if (r != 1) {
            if (r < 0)
                ErrMsg_Clear();
            block->inlineDone = true;
            return false;
        }
        for (const std::string& line : lines(piece))
            block->items.push_back(line);
    }
}

bool inRange(const Block& block)
{
    return !(block.step > 0 && block.counter > block.to) && !(block.step < 0 && block.counter < block.to);
}

bool whileHolds(HttpRequest* request, const Block& block)
{
    std::string out;
    if (HttpTemplate_Expand(request, block.whileText.c_str(), 1, &out) < 0) {
        ErrMsg_Clear();
        return false;
    }
    return !out.empty();
}

// Whether the body runs (again); first is the decision at "loop".
bool bodyRuns(HttpRequest* request, Block* block, bool first)
{
    bool run = false;
    if (block->hasWhile)
        run = whileHolds(request, *block);
    if (block->hasFrom) {
        if (!first)
            block->counter += block->step;
        if (block->hasTo) {
            run = inRange(*block);
            block->item = std::to_string(block->counter);
        } else if (first) {
            block->item = std::to_string(block->counter);
        }
    }
    if (block->hasOver)
        run = nextOverItem(request, block);
    return run;
}

void endBlock(HttpRequest* request, Block* block)
{
    if (block->call != 0 && !block->inlineDone)
        Http_InlineMapper(request, block->inlineMapper.c_str(), block->inlineUrl.c_str(), &block->call, nullptr);
    ErrMsg_Clear();
}

Block* innermostLoop(HttpTemplateState* state)
{
    for (auto it = state->blocks.rbegin(); it != state->blocks.rend(); ++it)
        if (it->loop)
            return &*it;
    return nullptr;
}

// Runs the loop's body again when it should: true when reading jumped back.
bool repeat(HttpRequest* request, Block* block)
{
    HttpTemplateState* state = request->page;
    if (block->inert || block->turnedOff || state->suppressed)
        return false;
    if (!bodyRuns(request, block, false))
        return false;
    if (++block->passes >= HTTP_LOOPPASSES) {
        ErrMsg_PostMessage("Template loop stopped: too many passes");
        ErrMsg_PostParameter("Http Parser: html file", state->files.back()->path.c_str());
        Log_PostError();
        ErrMsg_Clear();
        return false;
    }
    // Blocks opened inside the body and files included since are dropped.
    while (&state->blocks.back() != block) {
        endBlock(request, &state->blocks.back());
        state->blocks.pop_back();
        block = innermostLoop(state);
    }
    state->suppressed = false;
    while (state->files.size() > block->body.file + 1)
        closeTop(state);
    TemplateFile* f = state->files.back();
    if (seekLine(state, f, block->body.lineOffset) < 0)
        return false;
    f->cursor = block->body.cursor;
    return true;
}

bool readLoopArguments(Tokens* tokens, LoopArguments* a)
{
    for (;;) {
        Token t = tokens->next();
        if (t == T_DASHES)
            return tokens->next() == T_GREATER;
        if (t != T_WORD)
            return false;
        int w = Http_LookupKeyword(tokens->text.c_str(), words);
        std::string value;
        if (!tokens->assigned(&value))
            return false;
        switch (w) {
        case W_FROM:
            if (a->hasFrom || a->hasOver)
                return false;
            a->hasFrom = true;
            a->from = value;
            break;
        case W_TO:
        case W_STEP: {
            bool& has = w == W_TO ? a->hasTo : a->hasStep;
            if (!a->hasFrom || has)
                return false;
            has = true;
            (w == W_TO ? a->to : a->step) = value;
            break;
        }
        case W_OVER:
            if (a->hasOver || a->hasFrom)
                return false;
            a->hasOver = true;
            a->over = value;
            break;
        case W_OMIT:
            a->hasOmit = true;
            a->omit = value;
            break;
        case W_WHILE:
        case W_UNTIL:
            if (a->hasWhile)
                return false;
            a->hasWhile = true;
            a->condition = value;
            break;
        default:
            return false;
        }
    }
}

void startOver(HttpRequest* request, Block* block, const std::string& over)
{
    // An over text that is one "$inline(" call is fetched piece by piece.
    size_t length = 0;
    if (!over.empty() && functionAt(over, 0, &length) == F_INLINE &&
        closingParen(over, length - 1) == over.size() - 1) {
        std::string argument = expandedOrRaw(request, over.substr(length, over.size() - length - 1));
        block->overInline = splitInline(argument, &block->inlineMapper, &block->inlineUrl);
        return;
    }
    block->items = lines(expandedOrRaw(request, over));
}

void startLoop(HttpRequest* request, const LoopArguments& a)
{
    HttpTemplateState* state = request->page;
    Block block;
    block.loop = true;
    block.body = here(state);
    if (state->suppressed) {
        block.inert = true;
        state->blocks.push_back(block);
        return;
    }
    block.hasFrom = a.hasFrom;
    block.hasTo = a.hasTo;
    block.hasStep = a.hasStep;
    block.hasOver = a.hasOver;
    block.hasWhile = a.hasWhile;
    block.whileText = a.condition;
    if (a.hasOmit)
        block.omit = expandedOrRaw(request, a.omit);
    if (a.hasFrom) {
        block.counter = number(request, a.from);
        block.step = a.hasStep ? number(request, a.step) : 1;
        if (a.hasTo)
            block.to = number(request, a.to);
    }
    if (a.hasOver)
        startOver(request, &block, a.over);
    state->blocks.push_back(block);
    Block* b = &state->blocks.back();
    if (!bodyRuns(request, b, true)) {
        state->suppressed = true;
        b->turnedOff = true;
    }
}

void startIf(HttpRequest* request, bool same, const std::string& first, const std::string& second)
{
    HttpTemplateState* state = request->page;
    Block block;
    if (!state->suppressed) {
        std::string a = expandedOrRaw(request, first);
        bool holds = same ? strcasecmp(a.c_str(), expandedOrRaw(request, second).c_str()) == 0 : !a.empty();
        if (!holds) {
            state->suppressed = true;
            block.turnedOff = true;
        }
    }
    state->blocks.push_back(block);
}

void include(HttpRequest* request, const std::string& name)
{
    HttpTemplateState* state = request->page;
    if (state->suppressed)
        return;
    std::string expanded;
    if (HttpTemplate_Expand(request, name.c_str(), 1, &expanded) < 0) {
        ErrMsg_Clear();
        return;
    }
    TemplateFile* from = state->files.back();
    if (from->includeCount >= HTTP_INCLUDES) {
        ErrMsg_PostMessage("cannot open html file: too many includes");
        ErrMsg_PostParameter("Http Parser: error opening file", expanded.c_str());
        Log_PostError();
        ErrMsg_Clear();
        return;
    }
    int count = from->includeCount;
    from->includeCount++;
    openFile(state, expanded.c_str(), count);
}

// Reads a directive whose "<!--#" has been passed: false when the text does
// not follow a directive's form.
bool parseDirective(Tokens* tokens, Directive* d)
{
    d->word = tokens->word();
    switch (d->word) {
    case W_LOOP:
        return readLoopArguments(tokens, &d->loop);
    case W_LOOPBODY:
    case W_ENDLOOPBODY:
    case W_ENDLOOP:
    case W_ELSE:
    case W_ENDIF:
        return tokens->closing();
    case W_INCLUDE:
        return tokens->word() == W_FILE && tokens->assigned(&d->first) && tokens->closing();
    case W_IF: {
        int kind = tokens->word();
        d->same = kind == W_SAME;
        if (d->same && tokens->word() != W_ARG)
            return false;
        if ((!d->same && kind != W_ARG) || !tokens->assigned(&d->first))
            return false;
        if (d->same && (tokens->word() != W_ARG || !tokens->assigned(&d->second)))
            return false;
        return tokens->closing();
    }
    default:
        return false;
    }
}

// Parses every "<!--#" of a file's kept lines, as reading the page would
// meet it.
void parseDirectives(TemplateText* t)
{
    HttpTemplateState state;
    auto* f = new TemplateFile;
    f->kept = std::shared_ptr<const TemplateText>(t, [](const TemplateText*) {}); // borrowed
    state.files.push_back(f);
    const size_t lineCount = t->starts.size() - 1;
    for (size_t line = 0; line < lineCount; line++) {
        size_t begin = t->starts[line], end = t->starts[line + 1];
        for (size_t at = t->text.find("<!--#", begin); at < end; at = t->text.find("<!--#", at + 1)) {
            f->nextLine = line;
            f->atEnd = false;
            readLine(&state, f);
            f->cursor = at - begin + 5;
            Tokens tokens{&state, {}};
            Directive d;
            if (!parseDirective(&tokens, &d))
                d.word = W_NONE;
            d.endLine = f->nextLine - 1;
            d.endCursor = f->cursor;
            t->directives[at] = std::move(d);
        }
    }
    state.files.clear();
    delete f;
}

// Acts on a directive read whole.  False when it is not one here (an else
// or end of an if outside an if).
bool act(HttpRequest* request, const Directive& d)
{
    HttpTemplateState* state = request->page;
    Block* innermost = state->blocks.empty() ? nullptr : &state->blocks.back();
    switch (d.word) {
    case W_LOOP:
        startLoop(request, d.loop);
        return true;
    case W_LOOPBODY:
        if (Block* loop = innermostLoop(state))
            loop->body = here(state);
        return true;
    case W_ENDLOOPBODY:
        if (Block* loop = innermostLoop(state)) {
            loop->seenEndLoopbody = true;
            repeat(request, loop);
        }
        return true;
    case W_ENDLOOP:
        if (innermost == nullptr || !innermost->loop)
            return true;
        if (!innermost->seenEndLoopbody && repeat(request, innermost))
            return true;
        innermost = &state->blocks.back();
        if (innermost->turnedOff)
            state->suppressed = false;
        endBlock(request, innermost);
        state->blocks.pop_back();
        return true;
    case W_ELSE:
    case W_ENDIF:
        if (innermost == nullptr || innermost->loop)
            return false;
        if (d.word == W_ENDIF) {
            if (innermost->turnedOff)
                state->suppressed = false;
            state->blocks.pop_back();
        } else if (innermost->turnedOff) {
            state->suppressed = false;
            innermost->turnedOff = false;
        } else if (!state->suppressed) {
            state->suppressed = true;
            innermost->turnedOff = true;
        }
        return true;
    case W_INCLUDE:
        include(request, d.first);
        return true;
    case W_IF:
        startIf(request, d.same, d.first, d.second);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Emitting lines.

// The next "$" of a function or "<!--#" at or after from; npos when none.
size_t nextMarkup(const std::string& line, size_t from, bool* isDirective)
{
    for (size_t i = from; i < line.size(); i++) {
        if (line[i] != '$' && line[i] != '<')
            continue;
        size_t length;
        if (line[i] == '$' && functionAt(line, i, &length) != F_NONE) {
            *isDirective = false;
            return i;
        }
        if (line[i] == '<' && line.compare(i, 5, "<!--#") == 0) {
            *isDirective = true;
            return i;
        }
    }
    return std::string::npos;
}

void emitFunction(HttpRequest* request, TemplateFile* f, size_t at)
{
    HttpTemplateState* state = request->page;
    if (state->suppressed) {
        f->cursor = at + 1;
        return;
    }
    size_t length = 0;
    functionAt(f->line, at, &length);
    size_t close = closingParen(f->line, at + length - 1);
    if (close != std::string::npos) {
        // Checked first so that nothing is written for a failing text.
        std::string text = f->line.substr(at, close + 1 - at);
        Sink check{nullptr, {}};
        Sink out{request, {}};
        // The argument is expanded into text; the function writes to the
        // connection, which sends what it holds before each wait on a
        // mapper, so that mapper results arrive as they come.
        size_t nameLength = 0;
        Function function = functionAt(text, 0, &nameLength);
        if (expand(request, text.substr(nameLength, text.size() - nameLength - 1), 2, &check) >= 0 &&
            apply(request, function, check.text, &out) >= 0) {
            f->cursor = close + 1;
            return;
        }
        ErrMsg_Clear();
    }
    write(request, "$");
    f->cursor = at + 1;
}

// The directive of a kept file that begins at the offset, as parsed when
// the file was read; reading goes on after it.  Null when there is none.
const Directive* keptDirective(HttpTemplateState* state, TemplateFile* f, size_t at)
{
    if (f->kept == nullptr)
        return nullptr;
    auto it = f->kept->directives.find(static_cast<size_t>(f->lineOffset) + at);
    if (it == f->kept->directives.end())
        return nullptr;
    const Directive& d = it->second;
    if (d.word != W_NONE && d.endLine + 1 != f->nextLine) {
        f->nextLine = d.endLine;
        readLine(state, f);
    }
    f->cursor = d.endCursor;
    return &d;
}

void emitDirective(HttpRequest* request, TemplateFile* f, size_t at)
{
    HttpTemplateState* state = request->page;
    Position start{state->files.size() - 1, f->lineOffset, at};
    unsigned long lines = state->linesRead;
    const Directive* d = keptDirective(state, f, at);
    Directive read;
    if (d == nullptr) {
        f->cursor = at + 5;
        Tokens tokens{state, {}};
        if (!parseDirective(&tokens, &read))
            read.word = W_NONE;
        d = &read;
    }
    if (d->word != W_NONE && act(request, *d))
        return;
    // Not a directive: back to just after its "<".
    if (state->linesRead != lines)
        seekLine(state, f, start.lineOffset);
    f->cursor = start.cursor + 1;
    write(request, "<");
}

void emit(HttpRequest* request)
{
    HttpTemplateState* state = request->page;
    TemplateFile* f = state->files.back();
    bool isDirective = false;
    size_t at = nextMarkup(f->line, f->cursor, &isDirective);
    size_t end = at == std::string::npos ? f->line.size() : at;
    if (end > f->cursor)
        write(request, std::string_view(f->line).substr(f->cursor, end - f->cursor));
    f->cursor = end;
    if (at == std::string::npos)
        return;
    if (isDirective)
        emitDirective(request, f, at);
    else
        emitFunction(request, f, at);
}

} // namespace

int HttpTemplate_Expand(HttpRequest* request, const char* text, int depth, std::string* output)
{
    Sink sink{nullptr, {}};
    if (expand(request, text, depth, &sink) < 0) {
        ErrMsg_PostMessage("Template text does not expand");
        return -1;
    }
    *output = sink.text;
    return 0;
}

namespace {

// Renders the page from the open file fd (path), or opens name when fd is
// below 0.
int renderPage(HttpRequest* request, const char* name, int fd, const char* path)
{
    HttpTemplateState state;
    request->page = &state;
    int result = 0;
    if (fd >= 0)
        pushFile(&state, fd, path, 0);
    if (fd < 0 && openFile(&state, name, 0) < 0) {
        result = -1;
    } else {
        while (!state.files.empty() && !state.failed && !state.ended) {
            TemplateFile* f = state.files.back();
            if (f->cursor >= f->line.size() && readLine(&state, f) == 0) {
                closeTop(&state);
                continue;
            }
            emit(request);
        }
        if (state.failed)
            result = -1;
    }
    while (!state.files.empty())
        closeTop(&state);
    for (Block& block : state.blocks)
        endBlock(request, &block);
    request->page = nullptr;
    return result;
}

} // namespace

int Http_ProcessTemplate(HttpRequest* request, const char* name)
{
    return renderPage(request, name, -1, nullptr);
}

int Http_ProcessOpenTemplate(HttpRequest* request, int fd, const char* path)
{
    return renderPage(request, nullptr, fd, path);
}
