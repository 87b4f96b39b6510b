// The installer's entry point: the application object's start and end.
#include "Exceptions.h"
#include "FileVersion.h"
#include "InstallActions.h"
#include "SetupApp.h"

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
    // The lambda holds a reference to app inside app's own initializer, so it must not be called
    // before the constructor finishes.
    CSetupApp app([&app](zvcPropSheet& sheet) { return RunInstallActions(app, sheet); });
    // Stays 1 when InitInstance returns false or a CException ends the run.
    int status = 1;
    try {
        if (app.InitInstance(commandLine))
            status = app.ExitStatus();
    } catch (const CException& e) {
        ReportException(9, e);
    }
    app.ExitInstance();
    return status;
}
