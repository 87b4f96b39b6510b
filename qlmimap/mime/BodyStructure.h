// MIME part measuring: the part tree of a message file with each part's
// size and line count, its body parts (multipart boundaries) or its embedded
// message, and the file offsets of each part's header and embedded message.
//
// A part's body runs from the end of its header to the delimiter line of an
// enclosing multipart that ends it, or to the end of the data; the line end
// before that delimiter belongs to the delimiter (RFC 2046 §5.1.1).  A
// multipart's body holds its preamble, delimiter lines, body parts and
// epilogue.  Sizes count bytes of the file, lines the line ends in the body.
// Nesting of multiparts and embedded messages is limited: a part deeper
// than MIME_NESTING_LIMIT is measured as a TEXT/PLAIN leaf.
#pragma once

#include "HeaderParser.h"

#include <cstddef>

struct MessageStream;

enum { MIME_NESTING_LIMIT = 64 };

enum MimeDelimiter { MIME_NOT_DELIMITER = 0, MIME_DELIMITER = 1, MIME_CLOSE_DELIMITER = 2 };

// RFC 2046 §5.1.1: whether a whole line (length bytes, its line end left
// out) is a delimiter line of boundary, "--" boundary, or the closing one,
// "--" boundary "--", each followed by nothing but transport padding
// (blanks and TABs).  The boundary is compared in any case.
int Mime_Delimiter(const char* line, size_t length, const char* boundary);

// Measures a part from the stream's position by its type, adding the lines
// read to *lines; 1003 for no part.
int BodyPart_Measure(MessageStream* stream, BodyPart* part, long long* lines);

// Parses the message file at path (limit: the bytes that count, 0 for the
// whole file) into *chain: the header, and unless headerOnly the part tree
// (a MESSAGE root is always measured).  A tree that cannot be measured is
// shown as one TEXT/PLAIN part over the whole body.  0, 1003 when the file
// cannot be opened, or the header parse's code.
int Message_ParseFile(const char* path, long long limit, int headerOnly, HeaderValue** chain);
