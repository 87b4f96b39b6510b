// The HTTP API library (qlmhapi): the meeting point of the web server and
// its URL mappers.  It loads mapper libraries, keeps the registry of running
// mappers by name and hands the server each mapper's two entry points.
//
// One instance per process.  A mapper is a shared object (ELF, kept under
// the name "<workspace>/Http/<name>/<name>.dll") that exports
//     extern "C" int MapperInit(void);
// by name.  HttpApi_StartMapper loads it and runs MapperInit on a thread of
// its own; MapperInit gives that thread an error stack, sets itself up and
// calls HttpApi_RegisterMapper, which returns only when the mapper is to
// stop (HttpApi_Shutdown).  Mappers link the process's shared qlmutil.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the name and value buffers handed to a result entry, the NUL
// included.
enum { HTTPAPI_BUFFER_SIZE = 1024 };

// Request entry: starts work on a URL.  *call is the call-handle word, 0
// on the first call; the mapper stores its own handle there.  0 or more
// when the work started, below 0 on failure.
typedef int (*HttpApiRequestEntry)(intptr_t userWord, const char* url, intptr_t* call);

// Result entry: hands out the next name/value pair of a call.  wait is in
// seconds: below 0 waits without limit; 0 does not wait (-1 when nothing
// is ready, the call going on; the web server asks so before it waits).  Returns 1 with the next pair (an empty name when nothing
// arrived within the wait), 0 when the call is finished (its handle is
// then released), below 0 on failure.  Null name and value buffers cancel
// the call and release its handle.  Buffers are HTTPAPI_BUFFER_SIZE bytes.
typedef int (*HttpApiResultEntry)(intptr_t userWord, int wait, char* name, char* value, intptr_t* call);

// The export every mapper library has.
typedef int (*HttpApiMapperInit)(void);

// Called by a mapper's MapperInit: registers the mapper under name with its
// entries and user word, and blocks while the mapper runs.  Returns 0 when
// the mapper was stopped by HttpApi_Shutdown, below 0 when the name is empty
// or already registered, or the registration failed.
int HttpApi_RegisterMapper(const char* name, HttpApiRequestEntry request, HttpApiResultEntry result, intptr_t userWord);

// Starts the mapper library at path: loads it and runs its MapperInit on a
// new thread.  The path must name a regular file inside the workspace's
// "Http" directory.  While a library of that path is loaded (starting or
// running), a second start does nothing and returns 0.  Failures are written
// to the "Errors" log.  1 when started, 0 when already loaded, below 0 on
// failure.  Registration happens later, on the mapper's thread.
int HttpApi_StartMapper(const char* path);

// The handle (0 or more) of the registered mapper of that name (compared
// ignoring case), below 0 when none is registered.
int HttpApi_FindMapper(const char* name);

// Waits until a mapper of that name (compared ignoring case) is registered,
// at most milliseconds: its handle, or below 0 when none was in time.
int HttpApi_WaitMapper(const char* name, int milliseconds);

// The entries and user word registered for a handle; 0 for an unknown one.
HttpApiRequestEntry HttpApi_GetRequestEntry(int handle);
HttpApiResultEntry HttpApi_GetResultEntry(int handle);
intptr_t HttpApi_GetUserWord(int handle);

// Stops every mapper: makes every HttpApi_RegisterMapper return, waits for
// the MapperInit threads to end and closes their libraries (their code stays
// mapped, for threads of theirs that are still ending).  The caller must have
// finished its calls into the mappers.  Afterwards mappers can be started
// again.
void HttpApi_Shutdown(void);

#ifdef __cplusplus
}
#endif
