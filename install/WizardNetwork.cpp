/*
 * Collects the organisation names, the server name and password, the mail route, the address
 * formats and the mail domain. The pages keep members beside their controls: Update reads the
 * controls, ShowFields writes them back, and an edit usually runs Update, a trim, ShowFields and
 * then the button state. That order matters, because the button code often calls Update again and
 * would undo a trim not yet shown. Most fields lose leading blanks while typing and trailing ones
 * on Next. The pages meet in the sheet, through which the mail domain page reads the chosen
 * address format.
 */
#include "Wizard.h"

#include "Dialogs.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "SysText.h"
#include "WizardInternal.h"

#include <string>

using namespace wizard;

// Used both to filter typing and to decide on the Next button, so the two tests cannot disagree.
const char kServerNameCharacters[] = " _-.&()0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// --- Directory organisation -----------------------------------------------------

bool zvcDirSchemaStep::OnInitDialog()
{
    LimitText(1191, 64);
    LimitText(1540, 64);
    // Cut to the field's own limit of 64. A name containing a double quote is dropped whole,
    // because the edit filter would refuse it.
    m_enterprise = ReadRegisteredOrganization().substr(0, 64);
    if (!withoutQuote(m_enterprise))
        m_enterprise.clear();
    // filterEdit falls back to this text after a refused edit, so it has to start as an accepted
    // one.
    m_lastEnterprise = m_enterprise;
    ShowFields();
    return true;
}

void zvcDirSchemaStep::Update()
{
    m_grouping = IsChecked(1525) ? 1 : 0;
    m_enterprise = GetItemText(1191);
    m_site = GetItemText(1540);
}

void zvcDirSchemaStep::ShowFields()
{
    CheckItem(1524, m_grouping == 0);
    CheckItem(1525, m_grouping == 1);
    SetItemText(1191, m_enterprise);
    SetItemText(1540, m_site);
}

void zvcDirSchemaStep::SetButtonsFromName()
{
    // Only the enterprise name is required; the site may stay empty.
    SetButtons(m_enterprise.empty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
}

bool zvcDirSchemaStep::OnSetActive()
{
    Update();
    SetButtonsFromName();
    return true;
}

void zvcDirSchemaStep::OnCommand(int id, int notify)
{
    if (notify != EN_UPDATE || (id != 1191 && id != 1540))
        return;
    std::string* last = id == 1191 ? &m_lastEnterprise : &m_lastSite;
    // On a refusal the filter has already put the last accepted text back into the control, and
    // the members still match it, so there is nothing to update.
    if (!filterEdit(*this, id, last, withoutQuote)) {
        CUiKernel::Get().Beep();
        return;
    }
    Update();
    // The site is left as typed until Next, which is why OnWizardNext trims it on both sides but
    // the enterprise only on the right.
    if (id == 1191) {
        m_enterprise = TrimLeft(m_enterprise);
        m_lastEnterprise = m_enterprise;
        ShowFields();
        SetButtonsFromName();
    }
}

int zvcDirSchemaStep::OnWizardNext()
{
    Update();
    m_enterprise = TrimRight(m_enterprise);
    m_site = Trim(m_site);
    ShowFields();
    return 0;
}

// --- Server -------------------------------------------------------------------

bool zvcSvrInfoStep::OnInitDialog()
{
    // The suggestion is cut to 15 characters although the field accepts 32. One with a character
    // outside the allowed set is dropped, not repaired.
    m_serverName = HostFacts().ComputerName().substr(0, 15);
    if (!ContainsOnly(m_serverName, kServerNameCharacters))
        m_serverName.clear();
    m_lastName = m_serverName;
    LimitText(1541, 32);
    LimitText(1505, 14);
    LimitText(1506, 14);
    ShowFields();
    return true;
}

void zvcSvrInfoStep::Update()
{
    m_serverName = GetItemText(1541);
    m_password = GetItemText(1505);
    m_confirmation = GetItemText(1506);
}

void zvcSvrInfoStep::ShowFields()
{
    SetItemText(1541, m_serverName);
    SetItemText(1505, m_password);
    SetItemText(1506, m_confirmation);
}

void zvcSvrInfoStep::SetButtonsFromFields()
{
    Update();
    // The confirmation plays no part here; a mismatch is reported only when Next is pressed.
    bool ok = !m_serverName.empty() && ContainsOnly(m_serverName, kServerNameCharacters) && !m_password.empty();
    SetButtons(ok ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

bool zvcSvrInfoStep::OnSetActive()
{
    SetButtonsFromFields();
    return true;
}

void zvcSvrInfoStep::OnCommand(int id, int notify)
{
    if (notify != EN_UPDATE)
        return;
    if (id == 1541) {
        if (!FilterEditText(*this, 1541, &m_lastName, kServerNameCharacters)) {
            CUiKernel::Get().Beep();
            return;
        }
        Update();
        m_serverName = TrimLeft(m_serverName);
        m_lastName = m_serverName;
        ShowFields();
        SetButtonsFromFields();
    } else if (id == 1505 || id == 1506) {
        Update();
        std::string& field = id == 1505 ? m_password : m_confirmation;
        // Unlike the server name, both ends are trimmed on each edit, so neither password field
        // can begin or end with a blank.
        field = Trim(field);
        ShowFields();
        SetButtonsFromFields();
    }
}

int zvcSvrInfoStep::OnWizardNext()
{
    Update();
    m_serverName = TrimRight(m_serverName);
    m_password = TrimRight(m_password);
    m_confirmation = TrimRight(m_confirmation);
    ShowFields();
    // A mismatch keeps the page open with both entries still in place.
    if (!m_password.empty() && m_password == m_confirmation)
        return 0;
    CUiKernel::Get().Beep();
    ShowResourceMessage(47105, MB_OK | MB_ICONSTOP);
    return -1;
}

// --- Mail route -----------------------------------------------------------------

void zvcNetRouteStep::Update()
{
    // With neither of the two buttons checked the route is 0, so 1510 need not be read.
    m_route = IsChecked(1240) ? 2 : IsChecked(1239) ? 1 : 0;
    m_routeHost = GetItemText(1241);
    m_relayHost = GetItemText(1242);
}

void zvcNetRouteStep::ShowFields()
{
    CheckItem(1510, m_route == 0);
    CheckItem(1239, m_route == 1);
    CheckItem(1240, m_route == 2);
    SetItemText(1241, m_routeHost);
    SetItemText(1242, m_relayHost);
}

// Each host field is usable only for its own route, and the test button for routes 1 and 2. Next
// is held back only for route 2 without a relay host; the host of route 1 is optional.
void zvcNetRouteStep::UpdateRouteControls()
{
    Update();
    EnableItem(1241, m_route == 1);
    EnableItem(1242, m_route == 2);
    EnableItem(1529, m_route != 0);
    bool next = m_route != 2 || !m_relayHost.empty();
    SetButtons(next ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

bool zvcNetRouteStep::OnSetActive()
{
    if (GetItemText(1529).empty())
        SetItemText(1529, "&Test");
    // Has to come first: UpdateRouteControls reads the controls back into the members.
    ShowFields();
    UpdateRouteControls();
    return true;
}

void zvcNetRouteStep::OnCommand(int id, int notify)
{
    if (notify == BN_CLICKED) {
        std::string server;
        switch (id) {
        case 1510:
            UpdateRouteControls();
            break;
        case 1239:
            // Route 1 needs a configured name server. Without one, Update has not run yet, so
            // m_route still holds the previous choice and ShowFields puts that button back.
            if (ReadTcpipNameServer(&server)) {
                UpdateRouteControls();
            } else {
                ShowFormattedMessage("", 32506, 32502, MB_ICONSTOP);
                ShowFields();
            }
            break;
        case 1240:
            UpdateRouteControls();
            break;
        case 1529:
            // Takes over what is on screen, so the test uses the current route and host.
            Update();
            // Stays disabled until the test is over, so that a second one cannot be started
            // meanwhile.
            EnableItem(1529, false);
            SetItemText(1529, "In Progress");
            if (m_route == 1)
                TestNameServer();
            else if (m_route == 2)
                TestHost(&m_relayHost);
            SetItemText(1529, "&Test");
            EnableItem(1529, true);
            break;
        default:
            break;
        }
        return;
    }
    if (notify == EN_UPDATE && (id == 1241 || id == 1242)) {
        Update();
        std::string& host = id == 1241 ? m_routeHost : m_relayHost;
        host = TrimLeft(host);
        ShowFields();
        UpdateRouteControls();
    }
}

void zvcNetRouteStep::TestNameServer()
{
    std::string server;
    // This is the server from the TCP/IP settings, not the typed host. The typed one is tested
    // afterwards, whatever the result here, if there is one.
    ReadTcpipNameServer(&server);
    if (IsValidMailHost(server)) {
        if (PingHost(server)) {
            ShowFormattedMessage(server, 32509, 32502, MB_ICONINFORMATION);
        } else {
            CUiKernel::Get().Beep();
            ShowFormattedMessage(server, 32507, 32502, MB_ICONSTOP);
        }
    } else {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(server, 32508, 32502, MB_ICONSTOP);
    }
    if (!m_routeHost.empty())
        TestHost(&m_routeHost);
}

// Takes a pointer to the page's own member so that the trimmed name also reaches the field. The
// form of the name is checked before the ping, so a malformed one is not contacted.
void zvcNetRouteStep::TestHost(std::string* host)
{
    *host = TrimRight(*host);
    ShowFields();
    if (!IsValidMailHost(*host)) {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(*host, 32508, 32502, MB_ICONSTOP);
    } else if (PingHost(*host)) {
        ShowFormattedMessage(*host, 32503, 32502, MB_ICONINFORMATION);
    } else {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(*host, 32504, 32502, MB_ICONSTOP);
    }
}

int zvcNetRouteStep::OnWizardNext()
{
    Update();
    m_routeHost = TrimRight(m_routeHost);
    m_relayHost = TrimRight(m_relayHost);
    ShowFields();
    // The button state only ensures that some text is present; its form is checked here, and a
    // refusal keeps the page open.
    if (m_route == 2 && !IsValidMailHost(m_relayHost)) {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(m_relayHost, 32508, 32502, MB_ICONSTOP);
        return -1;
    }
    // Route 0 jumps to page 302; the other routes continue with 0.
    return m_route == 0 ? 302 : 0;
}

// --- Address formats --------------------------------------------------------------

const char* const zvcNetAddrStep::kDisplayFormats[6] = {"First Middle Last",  "First M Last",  "First Last",
                                                        "Last, First Middle", "Last, First M", "Last, First"};
// Runs parallel to kDisplayFormats: index 3, "Last, First Middle", pairs with 407. Reorder or
// extend both arrays together.
const int zvcNetAddrStep::kDisplayValues[6] = {403, 402, 401, 407, 406, 405};
const char* const zvcNetAddrStep::kAddressFormats[6] = {
    "First.Middle.Last", "First.M.Last", "First.Last", "FLast", "FirstL", "Last"};
// Parallel to kAddressFormats in the same way, so index 2, "First.Last", pairs with 443.
const int zvcNetAddrStep::kAddressValues[6] = {445, 444, 443, 442, 441, 440};

bool zvcNetAddrStep::OnInitDialog()
{
    for (int id : {1024, 1047}) {
        CControl* c = Ctl(id);
        if (c == nullptr)
            continue;
        c->items.clear();
        // The list order is the array order, so a selection can serve as an array index. This
        // expression needs both arrays to have the same length.
        for (const char* text : id == 1024 ? kDisplayFormats : kAddressFormats)
            c->items.push_back(text);
        c->selection = 0;
        c->text = c->items[0];
    }
    return true;
}

void zvcNetAddrStep::Update()
{
    const CControl* d = Ctl(1024);
    const CControl* a = Ctl(1047);
    // A missing control or a selection outside 0 to 5 becomes 0. SampleAddress indexes
    // kAddressFormats without a check of its own and depends on this range.
    m_displayFormat = d != nullptr && d->selection >= 0 && d->selection < 6 ? d->selection : 0;
    m_addressFormat = a != nullptr && a->selection >= 0 && a->selection < 6 ? a->selection : 0;
    m_option1040 = IsChecked(1040);
    m_option1409 = IsChecked(1409);
    m_option1079 = IsChecked(1079);
}

bool zvcNetAddrStep::OnSetActive()
{
    SetButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return true;
}

int zvcNetAddrStep::OnWizardNext()
{
    Update();
    return 0;
}

// --- Mail domain ------------------------------------------------------------------

bool zvcNetHostsStep::OnInitDialog()
{
    m_subdomain = "lumetra";
    LimitText(1057, 64);
    ShowFields();
    return true;
}

void zvcNetHostsStep::Update()
{
    m_subdomain = GetItemText(1057);
    m_noSubdomain = IsChecked(1052);
}

void zvcNetHostsStep::ShowFields()
{
    SetItemText(1057, m_subdomain);
    CheckItem(1052, m_noSubdomain);
}

// Joins the format text, "@", the subdomain with a dot, and the local domain. Format 2 with
// "lumetra" starts with First.Last, followed by "@" and "lumetra."; with m_noSubdomain set, the
// "lumetra." part is left out.
std::string zvcNetHostsStep::SampleAddress() const
{
    std::string sample = zvcNetAddrStep::kAddressFormats[m_sheet->m_addresses.m_addressFormat];
    sample += "@";
    if (!m_noSubdomain)
        sample += TrimRight(m_subdomain) + ".";
    return sample + LocalMailDomain();
}

void zvcNetHostsStep::Recompute()
{
    SetItemText(1053, SampleAddress());
    SetButtons(m_subdomain.empty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
}

bool zvcNetHostsStep::OnSetActive()
{
    Update();
    // Needed at each activation, because the address format may have changed on the other page
    // since the last visit.
    Recompute();
    return true;
}

void zvcNetHostsStep::OnCommand(int id, int notify)
{
    if (id == 1057 && notify == EN_UPDATE) {
        Update();
        m_subdomain = TrimLeft(m_subdomain);
        ShowFields();
        Recompute();
    } else if (id == 1052 && notify == BN_CLICKED) {
        // The check box alters no text, so unlike the edit above this needs no ShowFields.
        Update();
        Recompute();
    }
}

int zvcNetHostsStep::OnWizardNext()
{
    Update();
    // SampleAddress trims a copy only; the stored subdomain loses its trailing blanks here.
    m_subdomain = TrimRight(m_subdomain);
    ShowFields();
    return 0;
}
