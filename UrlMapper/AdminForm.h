// The form handlers of the URL mapper: each reads the form's inputs, takes
// a connection of the user's session, sends administration commands and
// leaves its results as outputs: "ErrorMessage" (empty when all went
// well), "Value" (the data of show, test and read log, streamed in chunks)
// and "Sid" (after a login).  Problems become "ErrorMessage" texts; a
// handler never fails the call itself.
#pragma once

struct MapperRequest;

void AdminForm_Login(MapperRequest* request);
void AdminForm_CreateMailbox(MapperRequest* request);
void AdminForm_DeleteMailbox(MapperRequest* request);
void AdminForm_DeleteMessage(MapperRequest* request);
// word: the object word as sent ("domain", "log", "mailbox", "message",
// "server").
void AdminForm_Reset(MapperRequest* request, const char* word);
void AdminForm_Set(MapperRequest* request, const char* word);
void AdminForm_Add(MapperRequest* request, const char* word);
void AdminForm_Remove(MapperRequest* request, const char* word);
void AdminForm_Show(MapperRequest* request, const char* word);
void AdminForm_Test(MapperRequest* request, const char* word);
void AdminForm_ReadLog(MapperRequest* request);

// Ends a streamed command that will not be continued: its connection is
// closed and leaves the pool.
void AdminForm_EndStream(MapperRequest* request);
