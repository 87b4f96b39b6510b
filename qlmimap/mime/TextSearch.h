// Case-insensitive text searches of message data held in memory, in the
// pieces that the line reader of the system (BufIo_ReadLine) hands out: a
// line is cut into pieces of at most BUFIO_LINEMAX characters, its end is
// CR, LF, CR LF or LF CR, and a piece ends at its first NUL as a C string
// would.  A text is found inside one piece, or across a piece and the one
// before it on the same line; never across a line end.
//
// The searches of message files (File_ContainsText and its kin) read the
// file whole and call these, and the message cache keeps the header lines
// that its searches need, so that both give the same answers.
#pragma once

#include <cstddef>
#include <string>

struct LinePiece {
    const char* text;
    size_t length;  // up to the first NUL of the piece
    size_t start;   // offset of the piece in the data
    bool lineEnded; // its line ended after it
    bool last;      // the data ended inside its line
};

class LinePieceReader {
public:
    LinePieceReader(const char* data, size_t length) : data_(data), end_(length) {}
    // The next piece, false once there is none (as the line reader's callers
    // see it: a last piece that holds nothing is none).
    bool next(LinePiece* piece);
    // Offset of the first byte not yet read.
    size_t position() const { return at_; }

private:
    const char* data_;
    size_t end_;
    size_t at_ = 0;
    bool done_ = false;
};

// 1 when text occurs in the bytes, ignoring case (ASCII letters).
int Text_Contains(const char* data, size_t length, const char* text);
// The searches over a message's bytes: anywhere, in its body (what follows
// the first empty line), in the values of the header fields named field.
int Text_MessageContains(const char* data, size_t length, const char* text);
int Text_BodyContains(const char* data, size_t length, const char* text);
int Text_HeaderContains(const char* data, size_t length, const char* field, const char* text);
// The header lines, whole and with their line ends, that a header search
// for any of the count names could look at (each field's first line and its
// continuation lines), appended to out: the header search for one of those
// names finds the same in out as in the data.
// Where the header search's walk ends: the offset of the empty line (or of
// a first line that is a continuation line), or length.
size_t Text_HeaderLength(const char* data, size_t length);
void Text_HeaderSearchLines(const char* data, size_t length, const char* const* names, size_t count, std::string* out);

// A message file into *bytes, whole or (headerOnly) at least up to where
// the header search's walk ends, but (limit, when not 0) stopping once
// limit bytes or more are read; false when it cannot be read (not
// reported).
bool File_ReadMessage(const char* path, bool headerOnly, std::string* bytes, size_t limit = 0);
// Frees the buffer the file searches of this thread keep between files.
void File_ReleaseSearchBuffer();
