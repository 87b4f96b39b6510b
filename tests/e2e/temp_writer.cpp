// A writer of temporary files for the end-to-end tests: it makes one
// temporary the way the suite's writers do, prints its path and holds it
// until it reads a line ("finish" puts a store file in place under its
// final name) or is killed.
//
//   temp_writer store <directory>      a store file being written (".tmp")
//   temp_writer attr <file>            an attribute file being rewritten
//   temp_writer fixed <path>           a list or index being rewritten
//
// Exit status 0 when the file was made (and finished when asked), 1
// otherwise (the error stack on standard error).
#include "qlmutil.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: temp_writer store|attr|fixed <path>\n", stderr);
        return 2;
    }
    ErrMsg_Init();
    Thread_Init();
    if (Store_Init() < 0) {
        ErrMsg_Print();
        return 1;
    }
    std::string kind = argv[1];
    BufIo* store = nullptr;
    std::string made;
    if (kind == "store") {
        if (Store_CreateFile(argv[2], "821", &store) < 0) {
            ErrMsg_Print();
            return 1;
        }
        made = Store_FilePath(&store);
        BufIo_WriteLine(&store, "MAIL FROM:<writer@example.test>");
        BufIo_WriteLine(&store, "RCPT TO:<ann>");
        BufIo_WriteLine(&store, "DATA");
        BufIo_WriteLine(&store, "Subject: held by a live writer");
        BufIo_WriteLine(&store, "");
        BufIo_Flush(&store);
    } else {
        made = kind == "attr" ? std::string(argv[2]) + ".tmp.XXXXXX" : std::string(argv[2]);
        int fd = kind == "attr" ? Temp_Create(&made) : Temp_Open(made.c_str());
        if (fd < 0) {
            std::perror(made.c_str());
            return 1;
        }
    }
    std::printf("%s\n", made.c_str());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    if (store != nullptr && line == "finish") {
        BufIo_WriteLine(&store, "Still in flight when the server started.");
        BufIo_WriteLine(&store, ".");
        if (Store_CloseFile(&store) < 0) {
            ErrMsg_Print();
            return 1;
        }
    }
    return 0;
}
