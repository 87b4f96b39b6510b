// MIME part measuring: the part tree of a message file with each part's
// size and line count, its body parts (multipart boundaries) or its embedded
// message, and the file offsets of each part's header and embedded message.
//
// Sizes count bytes as the message stream returns them, each line end as CR
// LF.  Nesting of multiparts and embedded messages is limited: a part deeper
// than MIME_NESTING_LIMIT is measured as a TEXT/PLAIN leaf.
#pragma once

#include "HeaderParser.h"

struct MessageStream;

enum { MIME_NESTING_LIMIT = 64 };

// Measures a part from the stream's position by its type, adding the lines
// read to *lines; 1003 for no part.
int BodyPart_Measure(MessageStream* stream, BodyPart* part, long long* lines);

// Parses the message file at path (limit: the bytes that count, 0 for the
// whole file) into *chain: the header, and unless headerOnly the part tree
// (a MESSAGE root is always measured).  A tree that cannot be measured is
// shown as one TEXT/PLAIN part over the whole body.  0, 1003 when the file
// cannot be opened, or the header parse's code.
int Message_ParseFile(const char* path, long long limit, int headerOnly, HeaderValue** chain);
