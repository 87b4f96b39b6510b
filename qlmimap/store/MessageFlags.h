// The flags of a message record: the flag word's bits, and the record of
// the word with what an EXPUNGE or STORE pass took and touched.
#pragma once

#include <cstdint>

// FlagWord bits.
enum : uint32_t {
    MSGFLAG_ANSWERED = 1,
    MSGFLAG_FLAGGED = 2,
    MSGFLAG_DELETED = 4,
    MSGFLAG_SEEN = 8,
    MSGFLAG_DRAFT = 16,
    MSGFLAG_STAR = 32, // written as "\*", never set by a command
    MSGFLAG_RECENT = 64,
    MSGFLAG_STAR_READ = 128, // what "\*" reads back as; never written
    MSGFLAG_EXPUNGED = 256,  // "X-Expunged": expunged, not yet removed
    MSGFLAG_CLIENT = 31,     // \Answered to \Draft: what a client may set
};

typedef uint32_t FlagWord;

struct MessageFlags {
    FlagWord word;        // the message's flags
    FlagWord remembered;  // taken before an EXPUNGE or STORE pass
    FlagWord changedMask; // bits touched since then
    FlagWord changedList; // every bit touched since the message was loaded
};

void MessageFlags_Init(MessageFlags* flags);
// The word (\Recent kept when it was set); mask and list get every bit.
void MessageFlags_Set(MessageFlags* flags, FlagWord word);
void MessageFlags_Add(MessageFlags* flags, FlagWord bits);
void MessageFlags_Clear(MessageFlags* flags, FlagWord bits);
FlagWord MessageFlags_Get(const MessageFlags* flags);
FlagWord MessageFlags_Test(const MessageFlags* flags, FlagWord bits);
void MessageFlags_Snapshot(MessageFlags* flags);
int MessageFlags_Changed(const MessageFlags* flags);
void MessageFlags_Restore(MessageFlags* flags);
int MessageFlags_Format(const MessageFlags* flags, char* out, int* budget, FlagWord exclude);
