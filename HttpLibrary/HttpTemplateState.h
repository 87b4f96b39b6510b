// One page while the template engine renders it: the stack of its open
// template files (an included file on top of the one that includes it),
// the loops and ifs open at this point of the page, each with where its
// body begins and how it goes on, and whether the output is suppressed
// (inside a false if or a loop that does not run), has failed or has
// ended.  The engine's parts share it; no other module looks inside.
#pragma once

#include "HttpMapper.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace httptemplate {

struct TemplateFile;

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

} // namespace httptemplate

struct HttpTemplateState {
    std::vector<httptemplate::TemplateFile*> files;
    std::vector<httptemplate::Block> blocks;
    bool suppressed = false;
    bool failed = false; // a write to the connection failed
    bool ended = false;  // the page ended early: a mapper call had no answer
    unsigned long linesRead = 0;
};
