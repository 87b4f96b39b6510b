// The threads that run the URL mapper's worker passes (Mapper_Pass).  A
// pass goes to a thread that waits for one; a new thread starts only when
// none waits.  A thread that has waited a minute for a pass ends; when the
// mapper stops, every waiting thread ends.
#pragma once

struct MapperRequest;

// Starts a worker pass (the request's running flag already set): 0, or -1
// with "Quillon Mail URL Mapper: can't create thread" posted.
int MapperPool_Start(MapperRequest* request);
// Ends the threads that wait for a pass.
void MapperPool_Stop();
