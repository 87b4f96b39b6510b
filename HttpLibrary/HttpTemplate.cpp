/*
 * Renders a template page to the connection line by line. renderPage keeps a stack of open files
 * and a stack of open blocks in an HttpTemplateState, which other functions reach through
 * request->page; emit copies plain text up to the next markup, then passes that to emitFunction or
 * emitDirective. Directives go to act, which pushes and pops blocks, opens includes and sends
 * reading back to a loop's saved body. A false if, or a loop without a first pass, sets the shared
 * suppressed flag and marks its own block turnedOff, so that the matching end knows whether the
 * flag is its to clear.
 */
#include "HttpTemplate.h"

#include "ErrMsg.h"
#include "HttpMapper.h"
#include "HttpTemplateDirective.h"
#include "HttpTemplateFile.h"
#include "HttpTemplateFunction.h"
#include "HttpTemplateState.h"
#include "Log.h"

#include <cstring>
#include <string>

namespace httptemplate {

// ---------------------------------------------------------------------------
// Blocks.

Position here(HttpTemplateState* state)
{
    TemplateFile* f = state->files.back();
    // The file is named by its index in the stack, so that repeat can tell which files were opened
    // later and close them.
    return Position{state->files.size() - 1, f->lineOffset, f->cursor};
}

// An item is left out when it begins an omit line, ignoring case: a line "ABC" drops the items
// "ab" and "abc", while a line "ab" does not drop "abc".
bool omitted(const Block& block, const std::string& item)
{
    for (const std::string& line : lines(block.omit))
        if (line.size() >= item.size() && strncasecmp(line.c_str(), item.c_str(), item.size()) == 0)
            return true;
    return false;
}

// Hands out the stored items first and asks the mapper for another piece once they are used up. It
// loops because a piece may hold nothing but empty or omitted lines.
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
        // block->call carries the call from one piece to the next. A result of 1 brings a piece;
        // another result ends the list, and the error of a negative one is cleared.
        int r = Http_InlineMapper(request, block->inlineMapper.c_str(), block->inlineUrl.c_str(), &block->call, &piece);
        if (endUnanswered(request)) {
            if (r < 0)
                ErrMsg_Clear();
            // After a result of 1 the call is still open, so inlineDone stays false and endBlock
            // closes it.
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

// Both ends belong to the range: from 1 to 3 by 1 gives 1, 2 and 3, and 4 stops it. A step of 0 is
// in range whatever the counter, which leaves the stop to the pass limit in repeat.
bool inRange(const Block& block)
{
    return !(block.step > 0 && block.counter > block.to) && !(block.step < 0 && block.counter < block.to);
}

// The condition holds when its expansion gives some text, so a plain "0" holds too. One that
// cannot be expanded ends the loop, not the page.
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
    // A later test replaces the answer of an earlier one: with both while and to, the range
    // decides. With from alone run stays false and the body is not entered.
    bool run = false;
    if (block->hasWhile)
        run = whileHolds(request, *block);
    if (block->hasFrom) {
        // The first pass uses the from value itself and the step is added before each later
        // decision: from 5 by 2 gives 5, 7, 9.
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

// A mapper call that was begun but not read to its end is finished here, with null in place of a
// piece. Call it before a block is dropped, or such a call stays open.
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
    // An inert loop was opened in text already turned off, and a turnedOff one had no first pass.
    // Neither may evaluate its arguments again, nor may an end that stands in the untaken part of
    // an if.
    if (block->inert || block->turnedOff || state->suppressed)
        return false;
    if (!bodyRuns(request, block, false))
        return false;
    // The first pass is not counted here. With a count that starts at 0, 99999 repeats are
    // allowed, which makes 100000 passes in all.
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
        // Both callers pass the innermost loop, so the blocks above it are ifs and this lookup
        // finds the same loop again after each pop.
        block = innermostLoop(state);
    }
    state->suppressed = false;
    // body.file is an index, so one file more than its value stays open: for index 1, two files.
    while (state->files.size() > block->body.file + 1)
        closeTop(state);
    TemplateFile* f = state->files.back();
    if (seekLine(state, f, block->body.lineOffset) < 0)
        return false;
    // The cursor counts within the line, so the line is brought back first.
    f->cursor = block->body.cursor;
    return true;
}

void startOver(HttpRequest* request, Block* block, const std::string& over)
{
    // An over text that is one "$inline(" call is fetched piece by piece.
    size_t length = 0;
    // length covers the name and its "(". For "$inline(abc)" it is 8, the ")" must be the last
    // character, at 11, and the argument is the 3 characters from 8.
    if (!over.empty() && functionAt(over, 0, &length) == F_INLINE &&
        closingParen(over, length - 1) == over.size() - 1) {
        std::string argument = expandedOrRaw(request, over.substr(length, over.size() - length - 1));
        // When the argument does not split, there is neither an item nor a mapper to ask, and the
        // loop has no pass.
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
        // The block is pushed merely to pair with its "/loop". Its arguments stay unexpanded, and
        // as turnedOff is not set, its end leaves the outer suppression alone.
        block.inert = true;
        state->blocks.push_back(block);
        return;
    }
    block.hasFrom = a.hasFrom;
    block.hasTo = a.hasTo;
    block.hasStep = a.hasStep;
    block.hasOver = a.hasOver;
    block.hasWhile = a.hasWhile;
    // Kept unexpanded, as whileHolds expands it for each decision; the other arguments are
    // evaluated once, here.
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
    // The first decision works on the stacked block, so that the counter, item and mapper call it
    // changes are still there for repeat and endBlock.
    Block* b = &state->blocks.back();
    if (!bodyRuns(request, b, true)) {
        state->suppressed = true;
        b->turnedOff = true;
    }
}

// With same, the two expanded texts are compared ignoring case; otherwise the first must expand to
// some text. In suppressed text neither is expanded, and the unmarked block makes its else and
// "/if" change nothing.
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
    // An include beyond the limit is logged and skipped, and the including page goes on.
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
    // Moves the start of later passes to just after this directive, so the text between "loop" and
    // "loopbody" is written on the first pass alone.
    case W_LOOPBODY:
        if (Block* loop = innermostLoop(state))
            loop->body = here(state);
        return true;
    case W_ENDLOOPBODY:
        if (Block* loop = innermostLoop(state)) {
            // From now on "/loop" does not repeat, so what follows "/loopbody" is written once,
            // after the last pass.
            loop->seenEndLoopbody = true;
            repeat(request, loop);
        }
        return true;
    case W_ENDLOOP:
        // A "/loop" without a loop as its innermost block is swallowed; a stray else or "/if"
        // below returns false and is written as text.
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
            // An else flips the part that is off. When the suppression comes from an outer block,
            // neither case applies and both parts stay off.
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
        // Passes the "$" alone, so a directive later in the line, such as the end of the
        // suppressed block, is still found.
        f->cursor = at + 1;
        return;
    }
    size_t length = 0;
    functionAt(f->line, at, &length);
    // The ")" must be on the same line, as a function's text is not continued on the next one.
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
    // The "$" goes out as plain text and reading goes on right after it, so functions inside the
    // failed argument are still tried by themselves.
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
    // Compared below to learn whether the directive took reading to another line; if not,
    // resetting the cursor is enough.
    unsigned long lines = state->linesRead;
    const Directive* d = keptDirective(state, f, at);
    Directive read;
    if (d == nullptr) {
        f->cursor = at + 5;
        if (!readDirective(state, &read))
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
    // Set before the markup is handled. Without markup it stands at the line's end, which makes
    // renderPage read the next line.
    f->cursor = end;
    if (at == std::string::npos)
        return;
    if (isDirective)
        emitDirective(request, f, at);
    else
        emitFunction(request, f, at);
}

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
            // At a file's end the file below it, if there is one, goes on from its own cursor,
            // just after the include.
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
    // Loops still open when the page stops may hold an unfinished mapper call.
    for (Block& block : state.blocks)
        endBlock(request, &block);
    // The state is a local of this function, so the pointer must not outlive it.
    request->page = nullptr;
    return result;
}

} // namespace httptemplate

using httptemplate::renderPage;

int Http_ProcessTemplate(HttpRequest* request, const char* name)
{
    return renderPage(request, name, -1, nullptr);
}

// fd must be 0 or above: renderPage takes a negative one as the order to open by name, and no name
// is given here.
int Http_ProcessOpenTemplate(HttpRequest* request, int fd, const char* path)
{
    return renderPage(request, nullptr, fd, path);
}
