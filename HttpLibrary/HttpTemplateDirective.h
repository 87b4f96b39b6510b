// The directives of the template language, written as comments that begin
// "<!--#": loop (from, to, step; over, omit; while or until), loopbody,
// /loopbody, /loop, if (arg, or same with two args), else, /if and include
// file.  Reading one gives its word, its arguments as written and where
// reading goes on after it; acting on it is the page's.  A kept file's
// directives are read once, when its lines are read.
#pragma once

#include "HttpTemplateState.h"

#include <string>

namespace httptemplate {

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

struct TemplateText;

// Reads the directive whose "<!--#" the top file's cursor has just passed,
// moving the cursor past it: false when the text does not follow a
// directive's form.
bool readDirective(HttpTemplateState* state, Directive* d);
// Reads every directive of a file's kept lines into its directives.
void parseDirectives(TemplateText* t);

} // namespace httptemplate
