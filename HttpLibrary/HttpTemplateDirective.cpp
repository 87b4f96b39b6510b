/*
 * Reads the directives that begin "<!--#" and checks their form, leaving their arguments
 * unexpanded. Tokens cuts the text at the top file's cursor into words, strings and signs, going
 * on to further lines as needed, and parseDirective matches them against the form its first word
 * calls for. readDirective does this for a page being rendered, while parseDirectives runs it over
 * a kept file in advance and stores each result under its offset. The cursor is not put back after
 * a failure; that is left to the caller.
 */
#include "HttpTemplateDirective.h"

#include "HttpTemplateFile.h"
#include "HttpUtil.h"

#include <cctype>

namespace httptemplate {

// T_BAD also covers a string that lacks its closing quote and a dash that stands alone.
enum Token { T_END, T_WORD, T_EQUALS, T_STRING, T_DASHES, T_GREATER, T_BAD };

// The number beside a word is its length and must change with it. The null entry closes the table.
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
        // The cast keeps bytes above 127 positive, so that none is taken for the -1 of the end.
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
            // After a backslash the next character is taken as it is, so a string can hold a
            // quote.
            if (c == '\\') {
                c = peek();
                if (c < 0)
                    return T_BAD;
                advance();
                text += static_cast<char>(c);
            } else if (c == '%') {
                // "%41" gives the byte 4 * 16 + 1 = 65, "A", and "%%" gives "%". With one hex
                // digit, as in "%4z", the "%" is dropped and "4z" stays; with none, the "%" alone
                // is dropped.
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
                        // "%00" adds nothing, so an escape cannot put a zero byte into the text.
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
        // The slash counts as a letter, so "/if" is one word.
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

    // Takes one token whatever it is; one that is not a word gives W_NONE.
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

// Arguments may come in varied order up to the closing "--" and ">", but from and over exclude
// each other, and to and step must follow from: step="2" before from="1" is refused. A repeated
// omit replaces the earlier one.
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

// Reads a directive whose "<!--#" has been passed: false when the text does
// not follow a directive's form.
bool parseDirective(Tokens* tokens, Directive* d)
{
    // The word stays set even when the rest fails, so callers go by the result and set W_NONE
    // themselves.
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
        // Two forms pass: arg="x", and same arg="x" arg="y". With same, one more word is read to
        // reach the first arg.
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

bool readDirective(HttpTemplateState* state, Directive* d)
{
    Tokens tokens{state, {}};
    return parseDirective(&tokens, d);
}

// Parses every "<!--#" of a file's kept lines, as reading the page would
// meet it.
void parseDirectives(TemplateText* t)
{
    HttpTemplateState state;
    auto* f = new TemplateFile;
    // The empty deleter leaves t with the caller when this pointer goes.
    f->kept = std::shared_ptr<const TemplateText>(t, [](const TemplateText*) {}); // borrowed
    state.files.push_back(f);
    // starts holds one entry more than there are lines, so that starts[line + 1] also gives the
    // end of the last line.
    const size_t lineCount = t->starts.size() - 1;
    for (size_t line = 0; line < lineCount; line++) {
        size_t begin = t->starts[line], end = t->starts[line + 1];
        // A miss gives npos, which is not below end and so stops the loop. The search goes on one
        // character after a find, so a "<!--#" inside another directive gets its own entry, for
        // when the outer one is written as text.
        for (size_t at = t->text.find("<!--#", begin); at < end; at = t->text.find("<!--#", at + 1)) {
            // Set again for each find, since the directive before may have read on into later
            // lines.
            f->nextLine = line;
            f->atEnd = false;
            readLine(&state, f);
            f->cursor = at - begin + 5;
            Directive d;
            if (!readDirective(&state, &d))
                d.word = W_NONE;
            d.endLine = f->nextLine - 1;
            d.endCursor = f->cursor;
            // The key is the offset in the whole text, which keptDirective forms from the line's
            // offset and the place in the line. Failures are stored too, as W_NONE, so rendering
            // need not parse them again.
            t->directives[at] = std::move(d);
        }
    }
    // Emptied before the delete, so that the state holds no pointer to a freed file.
    state.files.clear();
    delete f;
}

} // namespace httptemplate
