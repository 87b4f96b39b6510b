// The flags of a message record: the word and what a pass changed.
#include "MessageFlags.h"

#include "FlagWord.h"

void MessageFlags_Init(MessageFlags* flags)
{
    *flags = MessageFlags{};
}

void MessageFlags_Set(MessageFlags* flags, FlagWord word)
{
    flags->word = word | (flags->word & MSGFLAG_RECENT);
    flags->changedMask = ~0u;
    flags->changedList = ~0u;
}

void MessageFlags_Add(MessageFlags* flags, FlagWord bits)
{
    flags->word |= bits;
    flags->changedMask |= flags->word;
    flags->changedList |= bits;
}

void MessageFlags_Clear(MessageFlags* flags, FlagWord bits)
{
    flags->word &= ~bits;
    flags->changedMask |= bits;
    flags->changedList |= bits;
}

FlagWord MessageFlags_Get(const MessageFlags* flags)
{
    return flags->word;
}

FlagWord MessageFlags_Test(const MessageFlags* flags, FlagWord bits)
{
    return flags->word & bits;
}

void MessageFlags_Snapshot(MessageFlags* flags)
{
    flags->remembered = flags->word;
    flags->changedMask = 0;
}

int MessageFlags_Changed(const MessageFlags* flags)
{
    return flags->changedMask != 0;
}

void MessageFlags_Restore(MessageFlags* flags)
{
    flags->word = flags->remembered;
}

int MessageFlags_Format(const MessageFlags* flags, char* out, int* budget, FlagWord exclude)
{
    return FlagWord_Format(flags->word, out, budget, exclude);
}
