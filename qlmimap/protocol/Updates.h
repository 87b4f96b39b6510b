// The untagged responses of what the folder store reports (FolderReport.h):
// the select data, EXISTS, RECENT, EXPUNGE and FETCH FLAGS, written to a
// session's response writer.  A report over no writer writes nothing.
#pragma once

#include "FolderReport.h"
#include "Response.h"

struct FolderList;
struct FolderView;

class ResponseReport final : public FolderReport {
public:
    explicit ResponseReport(ResponseWriter* writer) : writer_(writer) {}
    void Opened(const FolderOpening& opening) override;
    void Exists(uint32_t count) override;
    void Recent(uint32_t count) override;
    void Expunged(uint32_t sequence) override;
    void Flags(uint32_t sequence, FlagWord word, uint32_t uid) override;
    [[nodiscard]] bool Failed() const override;
    void Hold() override;
    [[nodiscard]] long long Held() const override;
    void Release() override;

private:
    ResponseWriter* writer_;
};

// "* n FETCH (FLAGS (...))", with " UID u" after the flags when uid is not 0.
void Imap_WriteFlagsFetch(ResponseWriter* writer, uint32_t sequence, FlagWord word, uint32_t uid);

// The STATUS items (STATUS_ bits, Args.h) of the view, as "(MESSAGES n ...)"
// in the order of the bits, separated by one blank.  0, or -1 with *code.
int Status_Write(FolderView* view, int items, ResponseWriter* writer, int* code);

// The folder list's untagged data: "* LIST () "/" name" for LIST,
// "* MAILBOX name" for FIND MAILBOXES, and every entry for the test
// command's LIST ("* Del=N, au=n, ru=n, Dir=d, name (leaf)").
void Imap_ListFolders(FolderList* list, const char* reference, const char* pattern, ResponseWriter* writer,
                      const char* referencePrefix, const char* patternPrefix);
void Imap_FindFolders(FolderList* list, const char* pattern, ResponseWriter* writer, const char* patternPrefix);
void Imap_DumpFolders(FolderList* list, ResponseWriter* writer);
