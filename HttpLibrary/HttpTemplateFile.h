// The template files of a page.  A file is read whole once and kept, its
// lines and its directives, while its device, inode, size and modification
// time stay the same (and it was older than two seconds when read); one too
// large to keep is read as it comes.  A page's open files form a stack: the
// file read from is on top, with its current line and the cursor in it.
#pragma once

#include "HttpTemplateDirective.h"
#include "HttpTemplateState.h"

#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace httptemplate {

enum {
    READSIZE = 4096,
    KEPTSIZE = 1 << 20, // larger template files are read each time
    KEPTFILES = 256,    // template files kept at most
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

// Reads the next line of the file: 1 done, 0 at the end.
int readLine(HttpTemplateState* state, TemplateFile* f);
// Goes back (or on) to the line that begins at the offset and reads it.
int seekLine(HttpTemplateState* state, TemplateFile* f, off_t offset);
// Closes the top file.
void closeTop(HttpTemplateState* state);
// Puts the open file fd (its path under "Http") on top; it is closed with
// the page's files.
void pushFile(HttpTemplateState* state, int fd, const std::string& path, int includeCount);
// Opens a template (a name under "Http") as the top file: 0, or -1 logged.
int openFile(HttpTemplateState* state, const char* name, int includeCount);

} // namespace httptemplate
