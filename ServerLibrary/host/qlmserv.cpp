// The mail server's host program: hands its command line to the library.
#include "Server.h"

int main(int argc, char** argv)
{
    return QlmLib_Main(argc, argv) < 0 ? 1 : 0;
}
