// The message-tracking data source.
#include "InstallSteps.h"
#include "InstallUi.h"
#include "Odbc.h"
#include "Partner.h"
#include "Registry.h"

#include <string>

namespace {

const char* const ACCESS_DRIVER = "Microsoft Access Driver (*.mdb)";

} // namespace

// Returns 1 when the source already exists or was added, else 0.
int CreateTrackingDataSource(adlcPropSet& props, const std::string& databasePath, const std::string& infPath)
{
    const std::string name = PartnerAttr(props, 0x120007);
    // An existing key counts as success and is left as it is; without a name there is no key to
    // look for.
    if (!name.empty() && Reg_KeyExists((std::string(ODBC_INI_KEY) + "\\" + name).c_str()) == 1)
        return 1;
    {
        CStatusDlg status(32531, 32500);
        InstallClock().Sleep(2000);
    }
    if (!Odbc_InstallDriverManager(infPath.c_str(), ACCESS_DRIVER))
        return 0;
    std::string attributes = "DSN=" + name;
    attributes += '\0';
    attributes += "DBQ=" + databasePath;
    attributes += '\0';
    // The second NUL closes the list, as in DSN=x NUL DBQ=y NUL NUL, so the size is passed along
    // with the data.
    attributes += '\0';
    if (!Odbc_ConfigDataSource(ODBC_ADD_SYS_DSN, ACCESS_DRIVER, attributes.data(), attributes.size())) {
        ShowFormatted(32501, name.c_str());
        return 0;
    }
    return 1;
}
