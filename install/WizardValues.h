// The values of the naming and mail network pages, as the install actions
// read them through the wizard sheet, and their hand-over to the partner
// product's set-up property set.
#pragma once

#include <string>

class adlcPropSet;

struct WizardValues {
    int grouping = 0; // 0 by enterprise, 1 by connector
    std::string enterpriseName;
    std::string site; // site or division
    std::string serverName;
    std::string postmasterPassword;
    int route = 0; // 0 none, 1 name servers, 2 relay host
    std::string routeHost;
    std::string relayHost;
    int displayFormat = 0; // index 0 to 5 of the display-name formats
    int addressFormat = 0; // index 0 to 5 of the address formats
    int option1040 = 0, option1409 = 0, option1079 = 0;
    std::string subdomain = "lumetra";
    int noSubdomain = 0;
};

// The wizard sheet as the install actions see it.
class IWizardSheet {
public:
    virtual ~IWizardSheet() = default;
    virtual const WizardValues& Values() const = 0;
};

// The stored value of a format index (0 to 5; others give the first).
int DisplayFormatValue(int index);
int AddressFormatValue(int index);

void StoreWizardValues(const WizardValues& values, adlcPropSet& props);
