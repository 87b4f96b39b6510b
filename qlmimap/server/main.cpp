// The IMAP server program.
#include "ImapServer.h"

int main(int argc, char** argv)
{
    return Imap_Entry(argc, argv) < 0 ? 1 : 0;
}
