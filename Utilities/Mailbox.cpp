#include "Mailbox.h"

#include "Name.h"

#include <cstring>
#include <string>

int Mailbox_NameSuperiorDirectory(const char* superior, char* output)
{
    if (Name_WorkspaceDirectory("Mailboxes", output) < 0)
        return -1;
    // The outermost superior comes last and is the first level.  A final
    // "@" only ends the name, as the empty rest after it gives "Mailboxes";
    // every other "@" separates two levels, empty ones included.  Walked
    // from the end rather than recursively, so that a name of many levels
    // costs no stack.
    size_t end = std::strlen(superior);
    if (end == 0)
        return 1;
    if (superior[end - 1] == '@')
        end--;
    for (;;) {
        size_t start = end;
        while (start > 0 && superior[start - 1] != '@')
            start--;
        std::string level(superior + start, end - start);
        if (Name_LevelDirectory(output, level.c_str(), output) < 0)
            return -1;
        if (start == 0)
            return 1;
        end = start - 1;
    }
}

int Mailbox_NameDirectory(const char* name, int superiorOnly, char* output)
{
    if (name[0] == '\0')
        return Name_WorkspaceDirectory("Mailboxes", output);
    const char* at = std::strchr(name, '@');
    const char* superior = at != nullptr ? at + 1 : "";
    if (Mailbox_NameSuperiorDirectory(superior, output) < 0)
        return -1;
    if (superiorOnly)
        return 1;
    std::string own(name, at != nullptr ? static_cast<size_t>(at - name) : std::strlen(name));
    return Name_LevelDirectory(output, own.c_str(), output);
}
