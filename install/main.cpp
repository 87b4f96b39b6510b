// The installer's entry point: the application object's start and end.
#include "Exceptions.h"
#include "InstallApp.h"
#include "PathName.h"

#include <string>

QLM_VERSION_BLOCK(2, 0, 0, 0);

int main(int argc, char** argv)
{
    std::string commandLine;
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    CInstallApp app;
    int status = 1;
    try {
        if (app.InitInstance(commandLine))
            status = app.m_cancelled ? 1 : 0;
    } catch (const CException& e) {
        ReportException(9, e);
    }
    app.ExitInstance();
    return status;
}
