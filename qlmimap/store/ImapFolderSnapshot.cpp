// The open from the index's binary image "_imap.snap" (FolderSnapshot.h),
// and the records read in when an operation first needs them.
#include "ImapFolder.h"

#include "ImapFolderInternal.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Store.h"
#include "Str.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imapfolder {

// An open after a clean stop: no log, and the image of the index in place.
// The counts come from the image; no record is read.  0, or 1001.
int openFromImage(ImapFolder* folder)
{
    Journal_Init(&folder->journal, folder->directory, LOG_STEM);
    folder->fetched.clear();
    SnapshotFacts facts;
    JournalReadInfo info;
    if (Journal_Read(
            &folder->journal, [](const JournalRecord&) {}, &info) != 0 ||
        FolderSnapshot_ReadFacts(folder->directory, &facts) != 1)
        return FOLDER_FAILED;
    clearMessages(folder);
    folder->image = facts;
    folder->recordsRead = 0;
    folder->logPresent = 0;
    folder->messageCount = facts.summary.records;
    folder->nextSequence = folder->messageCount + 1;
    folder->flagsSet = facts.flagsSet;
    folder->nextUid = facts.nextUid;
    if (folder->nextUid < folder->recordedNextUid)
        folder->nextUid = folder->recordedNextUid;
    if (folder->nextUid == 0)
        folder->nextUid = 1;
    folder->checkpointSequence = facts.checkpointSequence;
    folder->checkpointBytes = facts.indexSize;
    if (facts.checkpointSequence + 1 > folder->journal.nextSequence)
        folder->journal.nextSequence = facts.checkpointSequence + 1;
    return FOLDER_OK;
}

} // namespace imapfolder

using namespace imapfolder;

int ImapFolder_LoadRecords(ImapFolder* folder)
{
    if (folder->recordsRead)
        return FOLDER_OK;
    uint64_t counter = folder->table.counter;
    if (FolderSnapshot_ReadRecords(folder->directory, folder->image, &folder->table) == 1) {
        folder->recordsRead = 1;
        folder->table.counter = counter; // nothing changed for the views
        return FOLDER_OK;
    }
    // The image did not hold: the index (rebuilt when it does not read),
    // which writes a sound image again.  The views attached meanwhile take
    // the folder as it is.
    FolderSnapshot_Remove(folder->directory);
    uint32_t boundary = folder->recordedNextUid;
    int r = ImapFolder_ReadIndex(folder);
    if (r != FOLDER_OK)
        r = ImapFolder_ReadIndex(folder);
    folder->recordedNextUid = std::max(folder->recordedNextUid, boundary);
    if (r != FOLDER_OK) {
        clearMessages(folder);
        folder->recordsRead = 1;
        return FOLDER_FAILED;
    }
    for (FolderView* v = folder->views; v != nullptr; v = v->nextView)
        FolderView_Recount(v);
    return FOLDER_OK;
}
