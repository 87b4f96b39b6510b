// Text kept in a chain of fixed-size chunks with a read cursor that can be
// saved and restored (the RFC 822 token reader over it is TextToken.h).  Header fields,
// FETCH item lists, SEARCH criteria and MIME part headers are all parsed from
// a TextBuffer.
//
// Chunks are never moved or reallocated, so a saved position stays valid
// while text is appended.  A character value of 0 read from the buffer means
// the end of the text.
#pragma once

#include <cstddef>

struct TextChunk {
    char* data; // chunk-size bytes, zero-filled when created
    int used;   // bytes of data in use
    TextChunk* next;
};

// A saved cursor: the chunk (none before the first read) and the offset in it.
struct TextPosition {
    TextChunk* chunk;
    int offset;
};

struct TextBuffer {
    int chunkSize;
    int cursor;         // offset within the current chunk
    TextChunk* current; // none until the first read
    TextChunk* first;   // none while empty
    TextChunk* last;    // where appending goes on
    long long length;   // total bytes appended
    int blankEnd;       // the last token ended at a blank
};

// Result codes of the token reader and of the parsers built on it.
enum {
    TEXT_OK = 0,
    TEXT_OVERFLOW = 1001, // input ended, or a text did not fit its room
    TEXT_SYNTAX = 1003,   // the input does not follow the syntax
};

TextBuffer* TextBuffer_Construct(int chunkSize);
// Frees the buffer and its chain and clears the caller's pointer.
void TextBuffer_Delete(TextBuffer** buffer);

void TextBuffer_Append(TextBuffer* buffer, const char* bytes, size_t length);

// The character at the cursor (plus offset); 0 past the end.
int TextBuffer_Peek(TextBuffer* buffer);
int TextBuffer_PeekAt(TextBuffer* buffer, int offset);
// The character at the cursor, advancing; 0 at the end.
int TextBuffer_Next(TextBuffer* buffer);
// Advances by up to count characters.
void TextBuffer_Skip(TextBuffer* buffer, int count);
// Overwrites the character at offset from the start: 1, or 0 when no chunk
// holds that offset.
int TextBuffer_PutAt(TextBuffer* buffer, long long offset, char character);

void TextBuffer_Mark(TextBuffer* buffer, TextPosition* position);
void TextBuffer_Restore(TextBuffer* buffer, const TextPosition* position);

// Moves the cursor to the next occurrence of text (compared with case): 1
// with the cursor at the match, 0 with the cursor at the end.
int TextBuffer_Find(TextBuffer* buffer, const char* text);
// Upper-cases the ASCII letters of the whole text.
void TextBuffer_UpperCase(TextBuffer* buffer);
// Moves past the end of the current header field, its continuation lines
// included.
void TextBuffer_SkipField(TextBuffer* buffer);
