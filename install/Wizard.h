// The install wizard: the sheet in wizard mode, the base page, and the ten
// pages (welcome, requirement checks, directory organisation, server, mail
// route, address formats, mail domain, destination folders, and the two
// summaries).
#pragma once

#include "Ui.h"
#include "WizardValues.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CInstallApp;
class CMainWnd;
class zvcPropSheet;

// The install modes that the installed-version check sets.
enum InstallMode {
    Fresh = 0,
    Upgrade = 1,
    Incomplete = 2,
    NewerInstalled = 3,
    LegacyKeyPresent = 5,
};

// What the requirement checks ask of the host; tests replace it.
class IHostFacts {
public:
    virtual ~IHostFacts() = default;
    // The domain of the account the process runs under ("" in a workgroup:
    // the account is one of this computer).
    virtual std::string UserDomain();
    virtual std::string ComputerName();
    // 1 member of Administrators, 0 not, -1 the token cannot be read.
    virtual int IsLocalAdministrator();
    // The account of the user's domain: 0 and the privilege, 2453 no
    // domain controller, another number: the query failed.
    virtual int DomainAccount(bool* administrator);
    // The kernel's major version, -1 when it cannot be read.
    virtual int OsMajorVersion();
    // This computer's host name as the resolver gives it ("" when unknown).
    virtual std::string OfficialHostName();
    // Runs the reachability test of a host; -1 when it cannot be started.
    virtual int Ping(const std::string& host);
};
IHostFacts& HostFacts();
void SetHostFacts(IHostFacts* facts);

class zvcBasePage : public CWnd {
public:
    explicit zvcBasePage(int templateId) : CWnd(templateId) {}
    void Attach(zvcPropSheet* sheet) { m_sheet = sheet; }
    zvcPropSheet* Sheet() const { return m_sheet; }
    CInstallApp* App() const;
    CMainWnd* Main() const;

    virtual bool OnSetActive() { return true; }
    virtual int OnWizardNext() { return 0; }
    virtual int OnWizardBack() { return 0; }
    virtual bool OnWizardFinish() { return true; }
    virtual bool OnQueryCancel();
    // The sheet's Cancel (not a dialog's).
    void OnCancel() override;
    void OnOK() override {}

    // Reads the fields from the controls / writes them back.
    virtual void Update() {}
    virtual void ShowFields() {}
    void SetButtons(int flags);
    void PressButton(int button);

    bool m_confirmCancel = true;

protected:
    zvcPropSheet* m_sheet = nullptr;
};

// Trims blanks at the start, the end or both.
std::string TrimLeft(const std::string& s);
std::string TrimRight(const std::string& s);
std::string Trim(const std::string& s);

// The character filter of an edit as a person types: true and the text
// becomes the last accepted one; false, the last accepted text back and
// the caret one to the left.
bool FilterEditText(CWnd& window, int id, std::string* lastAccepted, const std::string& allowed);
bool ContainsOnly(const std::string& text, const std::string& set);
bool IsIpLiteral(const std::string& text);
bool IsValidMailHost(const std::string& text);
bool PingHost(const std::string& host);
bool ReadTcpipNameServer(std::string* server);
std::string ReadRegisteredOrganization();
// The part of this computer's host name after its first ".", or
// "<local-domain>".
std::string LocalMailDomain();
// Runs "ping -c 1 -W 5 -- <host>" from PATH: its exit status, or -1 when
// it cannot be started.
int RunPing(const std::string& host);

extern const char kServerNameCharacters[];

class zvcWelcomeStep : public zvcBasePage {
public:
    zvcWelcomeStep() : zvcBasePage(301) {}
    bool OnSetActive() override;
    int OnWizardNext() override;
};

// The agreement's edit control: a scroll that has shown the end of the
// text lets the dialog's OK be pressed (an empty text: any scroll).
class CAgreementEdit : public CControlWnd {
public:
    bool OnNotify(int notify) override;
};

class CLicenseAgreementDlg : public CWnd {
public:
    explicit CLicenseAgreementDlg(const std::string& sourceDirectory) : CWnd(314), m_sourceDirectory(sourceDirectory) {}
    bool OnInitDialog() override;
    static constexpr size_t kMaxText = 16384;

private:
    std::string m_sourceDirectory;
    CAgreementEdit m_agreement;
};

// The environment report.
class zvcCheckEnvironmentStep : public CWnd {
public:
    zvcCheckEnvironmentStep() : CWnd(321) {}
    void AddReportLine(int textId, ...);
    const std::string& Report() const { return m_report; }
    void Clear() { m_report.clear(); }
    bool OnInitDialog() override;

private:
    std::string m_report;
};

class CStopServicesDlg : public CWnd {
public:
    CStopServicesDlg(const std::string& caption, const std::string& text) : CWnd(319), m_text(text)
    {
        m_caption = caption;
    }
    bool OnInitDialog() override;

private:
    std::string m_text;
};

class CStopApplicationsDlg : public CWnd {
public:
    CStopApplicationsDlg(zvcPropSheet* sheet, const std::string& caption, const std::string& text);
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    zvcPropSheet* m_sheet;
    std::string m_text;
};

// True when a window titled as text 44102 or 44103 is open: a file of
// that name in $QLM_ROOT/windows.d naming a live process.
bool FindPartnerApplications();

class zvcCheckRequirementStep : public zvcBasePage {
public:
    zvcCheckRequirementStep() : zvcBasePage(365) {}
    bool OnSetActive() override;
    bool OnMessage(int msg, long wParam, long lParam) override;
    int OnWizardNext() override;
    // 1 all passed, 0 some failed, -1 not run.
    int RunChecks(zvcCheckEnvironmentStep& report);
    int CheckInstalledVersion();

private:
    // 1 all stopped, 0 some still run, -1 could not be done.
    int StopPartnerServices();
};

class zvcDirSchemaStep : public zvcBasePage {
public:
    zvcDirSchemaStep() : zvcBasePage(317) {}
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnCommand(int id, int notify) override;
    int OnWizardNext() override;
    int OnWizardBack() override { return 301; }
    void Update() override;
    void ShowFields() override;
    int m_grouping = 0;
    std::string m_enterprise, m_site;

private:
    void SetButtonsFromName();
    std::string m_lastEnterprise, m_lastSite;
};

class zvcSvrInfoStep : public zvcBasePage {
public:
    zvcSvrInfoStep() : zvcBasePage(316) {}
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnCommand(int id, int notify) override;
    int OnWizardNext() override;
    void Update() override;
    void ShowFields() override;
    std::string m_serverName, m_password, m_confirmation;

private:
    void SetButtonsFromFields();
    std::string m_lastName;
};

class zvcNetRouteStep : public zvcBasePage {
public:
    zvcNetRouteStep() : zvcBasePage(328) {}
    bool OnSetActive() override;
    void OnCommand(int id, int notify) override;
    int OnWizardNext() override;
    void Update() override;
    void ShowFields() override;
    void UpdateRouteControls();
    int m_route = 0;
    std::string m_routeHost, m_relayHost;

private:
    void TestNameServer();
    void TestHost(std::string* host);
};

class zvcNetAddrStep : public zvcBasePage {
public:
    zvcNetAddrStep() : zvcBasePage(329) {}
    bool OnInitDialog() override;
    bool OnSetActive() override;
    int OnWizardNext() override;
    void Update() override;
    int m_displayFormat = 0, m_addressFormat = 0;
    int m_option1040 = 0, m_option1409 = 0, m_option1079 = 0;
    static const char* const kDisplayFormats[6];
    static const int kDisplayValues[6];
    static const char* const kAddressFormats[6];
    static const int kAddressValues[6];
};

class zvcNetHostsStep : public zvcBasePage {
public:
    zvcNetHostsStep() : zvcBasePage(330) {}
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnCommand(int id, int notify) override;
    int OnWizardNext() override;
    void Update() override;
    void ShowFields() override;
    std::string SampleAddress() const;
    std::string m_subdomain;
    int m_noSubdomain = 0;

private:
    void Recompute();
};

class zvcSelectPathStep : public zvcBasePage {
public:
    zvcSelectPathStep() : zvcBasePage(302) {}
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnCommand(int id, int notify) override;
    int OnWizardNext() override;
    int OnWizardBack() override;
    void Update() override;
    void ShowFields() override;
    // Refreshes 1507, 1508, 1509; true when the program drive has room.
    bool UpdateSpace();
    // "%1.1f MB" of a byte count; the required size in KB gives "???" for 0.
    static std::string Megabytes(uint64_t bytes);
    static std::string RequiredText(uint64_t kilobytes);
    static bool EnoughRoom(uint64_t requiredKb, uint64_t freeBytes);
    std::string m_programFolder, m_dataFolder;
    uint64_t m_requiredKb = 0;

private:
    void SetButtonsFromFields();
    // 0 accepted; else the page stays after a message.
    bool CheckFolder(const std::string& folder, bool program);
};

class zvcFinishStep : public zvcBasePage {
public:
    zvcFinishStep() : zvcBasePage(313) {}
    bool OnSetActive() override;
    bool OnWizardFinish() override;
    std::string Summary() const;
};

class zvcUpgradeSummaryStep : public zvcBasePage {
public:
    zvcUpgradeSummaryStep() : zvcBasePage(380) {}
    bool OnSetActive() override;
    int OnWizardBack() override { return 301; }
    bool OnWizardFinish() override;
};

class zvcPropSheet : public CWnd, public IWizardSheet {
public:
    zvcPropSheet(CInstallApp* app, CMainWnd* main);
    CInstallApp* App() const { return m_app; }
    CMainWnd* Main() const { return m_main; }

    zvcBasePage* ActivePage() const { return m_active; }
    int ActiveTemplate() const { return m_active != nullptr ? m_active->TemplateId() : 0; }
    // Creates the window and shows the first page.
    void Start();
    bool SetActivePage(zvcBasePage* page);
    zvcBasePage* PageById(int templateId);

    CWnd* InputWindow() override { return m_active != nullptr ? static_cast<CWnd*>(m_active) : this; }
    std::vector<std::pair<std::string, int>> Buttons() const override;
    void PressButtonId(int id) override;
    bool OnMessage(int msg, long wParam, long lParam) override;
    // The buttons the pages set, and the Cancel button's state.
    int WizardButtons() const { return m_buttons; }
    bool CancelEnabled() const { return m_cancelEnabled; }
    void EnableCancel(bool enable) { m_cancelEnabled = enable; }
    // The install type that Finish selected (0 before).
    int FinishedType() const { return m_finishedType; }
    void Finished(int installType);
    // A page ended the wizard: no page follows the one that did.
    void EndWizard() { m_ending = true; }
    // The values of the naming and mail network pages.
    const WizardValues& Values() const override;

    zvcWelcomeStep m_welcome;
    zvcCheckRequirementStep m_requirements;
    zvcDirSchemaStep m_dirSchema;
    zvcSvrInfoStep m_server;
    zvcNetRouteStep m_route;
    zvcNetAddrStep m_addresses;
    zvcNetHostsStep m_hosts;
    zvcSelectPathStep m_paths;
    zvcFinishStep m_finish;
    zvcUpgradeSummaryStep m_upgrade;

private:
    void Press(int button);
    CInstallApp* m_app;
    CMainWnd* m_main;
    std::vector<zvcBasePage*> m_pages;
    zvcBasePage* m_active = nullptr;
    int m_buttons = 0;
    bool m_cancelEnabled = true;
    int m_finishedType = 0;
    bool m_ending = false;
    mutable WizardValues m_values;
};

// Process-wide state of the wizard (the licence-shown and cancelled-once
// flags, the stop-applications dialog); cleared for a new run.
void ResetWizardState();
bool LicenseShown();
