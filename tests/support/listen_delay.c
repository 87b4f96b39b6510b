/* Preloaded into a test program (LD_PRELOAD), makes every listen() wait
 * 50 ms first, as a busy machine may: a test that connects before its
 * listener listens is then refused every time instead of now and then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

typedef int (*ListenFn)(int, int);

int listen(int socket, int backlog)
{
    static ListenFn real = NULL;
    if (real == NULL)
        real = (ListenFn)dlsym(RTLD_NEXT, "listen");
    struct timespec pause = {0, 50 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    return real(socket, backlog);
}
