/*
 * Turns the wizard's page choices into property values: list positions go through the two lookup
 * functions, options become 0 or 1, and text is passed as C strings.
 */
#include "WizardValues.h"

#include "Partner.h"

int DisplayFormatValue(int index)
{
    static const int values[6] = {403, 402, 401, 407, 406, 405};
    return index >= 0 && index < 6 ? values[index] : values[0];
}

int AddressFormatValue(int index)
{
    // Counts down from 445: index 2 gives 443, index 5 gives 440.
    return index >= 0 && index < 6 ? 445 - index : 445;
}

void StoreWizardValues(const WizardValues& v, adlcPropSet& props)
{
    // Folds every non-zero option to 1, so 2 is stored as 1.
    auto flag = [](int option) { return static_cast<unsigned char>(option != 0 ? 1 : 0); };
    props.SetAttr(0x220003, static_cast<long>(v.route));
    props.SetAttr(0x120018, v.routeHost.c_str());
    props.SetAttr(0x120019, v.relayHost.c_str());
    props.SetAttr(0x220004, static_cast<long>(DisplayFormatValue(v.displayFormat)));
    props.SetAttr(0x420002, flag(v.option1040));
    props.SetAttr(0x420003, flag(v.option1409));
    props.SetAttr(0x220005, static_cast<long>(AddressFormatValue(v.addressFormat)));
    props.SetAttr(0x420004, flag(v.option1079));
    props.SetAttr(0x12001A, v.subdomain.c_str());
    props.SetAttr(0x420005, flag(v.noSubdomain));
}
