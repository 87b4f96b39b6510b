// A program in log-client mode for the end-to-end tests: it writes records
// to a log of the mail server over the administration protocol.
//
//   log_client <log> <name>=<value>... [-- <name>=<value>...]...
//
// Each "--" ends one record.  Exit status 0 when every record was sent
// (the stream has no reply: the server writes them once it has read them),
// 1 otherwise (the error stack on standard error).
#include "qlmutil.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: log_client <log> <name>=<value>... [-- ...]\n", stderr);
        return 2;
    }
    ErrMsg_Init();
    Thread_Init();
    if (Sock_Init(nullptr) != 0 || Log_Init(0) < 0) {
        ErrMsg_Print();
        return 1;
    }
    LogWrite* write = nullptr;
    if (Log_StartWrite(argv[1], &write) < 0) {
        ErrMsg_Print();
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            Log_WriteNext(write);
            continue;
        }
        const char* equals = std::strchr(argv[i], '=');
        std::string name = equals != nullptr ? std::string(argv[i], static_cast<size_t>(equals - argv[i])) : argv[i];
        Log_WriteField(write, name.c_str(), equals != nullptr ? equals + 1 : "");
    }
    if (Log_EndWrite(&write) < 0) {
        ErrMsg_Print();
        return 1;
    }
    return 0;
}
