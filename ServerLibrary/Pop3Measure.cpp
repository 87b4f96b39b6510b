#include "Pop3Measure.h"

#include "Pop3Internal.h"
#include "qlmutil.h"

#include <climits>
#include <cstring>
#include <string>

namespace pop3 {

// Reads the envelope up to the DATA line.  1 at the message text, 0 when the
// file is bad (posted), below 0 on a read failure (posted).
int readEnvelope(MsgFileReader* reader)
{
    int r;
    while ((r = MsgFile_ReadRecipient(reader)) == 1) {
    }
    if (r < 0)
        return r;
    if (MsgFile_CheckData(reader) != 1) {
        ErrMsg_PostMessage("Message syntax error: no DATA command");
        ErrMsg_PostParameter("Filename", reader->fileName);
        return 0;
    }
    return 1;
}

} // namespace pop3

using namespace pop3;

int Pop3_MeasureMessage(const char* directory, const char* fileName, char* receivedId)
{
    receivedId[0] = '\0';
    OpenMessage m;
    m.path = Store_JoinPath(directory, fileName);
    if (Spool_Open(directory, fileName, &m.file) != 1)
        return 0; // held elsewhere or gone: measured at a later login
    m.start();
    long long size = 0;
    bool bad = false;
    int r = MsgFile_ReadMail(&m.reader);
    if (r <= 0) {
        if (r == 0) {
            ErrMsg_PostMessage("Message syntax error: no MAIL FROM: command");
            ErrMsg_PostParameter("Filename", m.path.c_str());
        }
        bad = true;
    } else {
        // "Return-Path: " and the return path, with the line end.
        // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): the lengths of two short lines
        size = static_cast<long long>(std::strlen(returnPathField) + std::strlen(MsgFile_ReturnPath(m.reader.line, 0)) +
                                      2);
        bad = readEnvelope(&m.reader) <= 0;
    }
    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    while (!bad && (r = MsgFile_ReadText(&m.reader)) == 1) {
        int length = 0;
        MsgFile_ClientText(&m.reader, &length);
        size += length + (m.reader.lineEnd[0] != '\0' ? 2 : 0);
        MsgFile_SearchId(&search, m.reader.piece, m.reader.length, m.reader.lineStart);
    }
    if (!bad && r < 0)
        bad = true;
    else if (!bad && !m.reader.complete && m.reader.lineOpen)
        size += 2; // RETR ends an unfinished last line
    if (!bad && size > INT_MAX) {
        // Sound but beyond what a size can say: left in place, unlisted.
        postFile("Message too large to be listed", m.path);
        Log_PostError();
        if (m.close() < 0)
            Log_PostError();
        return 0;
    }
    if (!bad) {
        if (m.close() < 0)
            bad = true; // with the file already closed: nothing to move
        else {
            Str_Copy(receivedId, POP3_IDSIZE, search.id);
            return static_cast<int>(size);
        }
        Log_PostError();
        return 0;
    }
    if (MsgFile_MoveBadFile(&m.reader, "Can't read message file") == 0) {
        if (Store_DeleteFile(&m.file) < 0)
            Log_PostError();
    } else {
        Log_PostError();
        if (m.close() < 0)
            Log_PostError();
    }
    return 0;
}
