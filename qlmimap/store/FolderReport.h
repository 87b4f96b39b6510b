// What the folder store tells the session that asked, as records: the
// select data of an open, the counts and flags of an update pass, the
// expunged sequence numbers, the flags a STORE left.  The protocol turns
// them into untagged responses (protocol/Updates.h); the store writes no
// response text of its own.
//
// What a report is told under the folder's lock it holds and sends once the
// lock is gone (Hold, Release), so that a client that does not read holds
// nothing but its own session.  A null report is told nothing.
#pragma once

#include "FolderMessage.h"

#include <cstdint>

// The select data of SELECT and EXAMINE.
struct FolderOpening {
    uint32_t exists = 0;
    uint32_t recent = 0;
    uint32_t firstUnseen = 0; // 0: every message is seen
    uint32_t uidValidity = 0;
    uint32_t uidNext = 0;
    FlagWord flags = 0; // the FLAGS set
    FlagWord permanentFlags = 0;
    bool readWrite = false;
};

// The STATUS items, all of them.
struct FolderStatus {
    uint32_t messages = 0;
    uint32_t recent = 0;
    uint32_t uidNext = 0;
    uint32_t uidValidity = 0;
    uint32_t unseen = 0;
};

class FolderReport {
public:
    virtual ~FolderReport() = default;
    virtual void Opened(const FolderOpening& opening) = 0;
    virtual void Exists(uint32_t count) = 0;
    virtual void Recent(uint32_t count) = 0;
    // A message gone, by its sequence number at the time it is told.
    virtual void Expunged(uint32_t sequence) = 0;
    // A message's flags as the session sees them; uid 0: the UID is not
    // told with them.
    virtual void Flags(uint32_t sequence, FlagWord word, uint32_t uid) = 0;
    // Once a write to the client failed, nothing more reaches it.
    [[nodiscard]] virtual bool Failed() const = 0;
    // From Hold on, what the report is told is held, until Release sends
    // it; Held is the number of bytes held.
    virtual void Hold() = 0;
    [[nodiscard]] virtual long long Held() const = 0;
    virtual void Release() = 0;

protected:
    FolderReport() = default;
    FolderReport(const FolderReport&) = default;
    FolderReport& operator=(const FolderReport&) = default;
};
