// The ENVELOPE and BODY/BODYSTRUCTURE data of a FETCH response, written
// from a parsed header chain and a measured part tree straight into the
// response writer.  Strings go out quoted, or as literals when their bytes
// cannot be quoted; absent values as NIL.
#pragma once
#include "HeaderParser.h"

struct ResponseWriter;

enum { BODY_ITEM_PLAIN = 3, BODY_ITEM_STRUCTURE = 5 };

// The ten envelope fields separated by single blanks, without the
// surrounding parentheses.  A missing From or To is written as the one
// address ((NIL NIL "missing" "missing")).  0.
int Envelope_Write(ResponseWriter* writer, HeaderValue* chain);

// The part and each sibling after it as parenthesised bodies; itemKind
// BODY_ITEM_STRUCTURE adds the extension data, any other kind writes the
// plain BODY form.  0, or the first failure met.
int BodyStructure_Write(BodyPart* part, ResponseWriter* writer, int itemKind);
