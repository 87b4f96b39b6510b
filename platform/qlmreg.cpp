// qlmreg: reads and writes string values of the registry stand-in.
//
//   qlmreg get KEY NAME         prints the value; exit status 1 when unset
//   qlmreg set KEY NAME VALUE
//
// Exit status 0 on success, 1 on failure or an unset value, 2 for a usage
// error; messages go to standard error.
#include "Registry.h"
#include "SysText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fputs("Usage:\n  qlmreg get KEY NAME\n  qlmreg set KEY NAME VALUE\n", stderr);
    return 2;
}

int failed(const char* what)
{
    char text[256];
    std::fprintf(stderr, "qlmreg: can't %s: %s\n", what, SysText_Runtime(errno, text, sizeof text));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "get") == 0) {
        std::string value;
        int r = Reg_GetString(argv[2], argv[3], &value);
        if (r < 0)
            return failed("read the value");
        if (r == 0)
            return 1;
        std::printf("%s\n", value.c_str());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "set") == 0)
        return Reg_SetString(argv[2], argv[3], argv[4]) == 0 ? 0 : failed("write the value");
    return usage();
}
