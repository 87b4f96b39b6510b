// Service accounts: the user-account class over the accounts stand-in,
// the checks of the installing user, access lists, and the install action
// that makes the two service accounts.
#pragma once

#include <string>
#include <vector>

class CInstallApp;
class adlcPropSet;

// Access mask and inheritance flags of the folder security.
enum : unsigned {
    GENERIC_ALL_ACCESS = 0x10000000u,
    OBJECT_CONTAINER_INHERIT = 3u,
};

class CNtUser {
public:
    // domain "." means this computer.  Throws the partner kernel's
    // internal-error exception when the domain controller look-up fails
    // for another reason than "there is none".
    CNtUser(const std::string& name, const std::string& domain);
    // "DOMAIN\name" (a domain "." again this computer); without "\" the
    // whole text is the name on this computer.
    explicit CNtUser(const std::string& fullName);

    const std::string& Name() const { return m_name; }
    const std::string& Domain() const { return m_domain; }
    const std::string& FullName() const { return m_fullName; }
    const std::string& Controller() const { return m_controller; }

    // Each returns 0 or an error number (Exists: true when found in the
    // account's own domain, compared exactly).
    bool Exists() const;
    // existed (when given): the account was there already (still 0).
    int Add(const std::string& password, const std::string& comment, bool* existed = nullptr);
    int SetPassword(const std::string& password);
    int AddRight(const char* server, const std::string& right);
    int AddToGroup(const char* server, const std::string& group);
    // 0 and the identifier.
    int LookupSid(std::string* sid) const;

private:
    void Init(const std::string& name, const std::string& domain);
    std::string m_name, m_domain, m_fullName, m_controller;
};

// Checks of the installing user (0 when the check ran).
int IsAdministrator(int* flag);
int IsDomainUser(int* flag);
int HasAdminPrivilege(int* flag);

// Records a new access list for the path (with merge: its present entries
// first), one entry for each identifier, and keeps the path to its owner
// (folders 0700, files 0600 or 0700: no group or other bits).  1, or 0.
int SetFileAccess(const std::string& path, unsigned mask, unsigned aceFlags, const std::vector<std::string>& sids,
                  bool merge);

// The account action: makes (or gives new passwords to) the product
// account and the mail account.  1, or 0 after its message.
int CreateServiceAccounts(CInstallApp& app, adlcPropSet& props);
