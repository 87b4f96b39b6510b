/*
 * Makes or refreshes the two service accounts of the product and puts access lists on files and
 * folders. CreateServiceAccounts drives the account work: each account is added or given a new
 * password, then granted the service logon right, and its full name and password stay in the
 * CInstallApp object for the steps that create services. CNtUser settles its names once, while
 * being constructed; its later calls hand the plain account name, or the identifier looked up from
 * it, to the Accounts functions. SetFileAccess is separate from the accounts and works on one path
 * at a time.
 */
#include "NtUser.h"

#include "Accounts.h"
#include "Exceptions.h"
#include "InstallApp.h"
#include "InstallUi.h"
#include "Partner.h"
#include "Password.h"
#include "Resources.h"
#include "ServiceManager.h"

#include <cstring>
#include <sys/stat.h>

namespace {

const unsigned USER_FLAGS = ACCT_FLAG_SCRIPT | ACCT_FLAG_NORMAL_ACCOUNT | ACCT_FLAG_DONT_EXPIRE_PASSWD; // 0x10201

// Only the exact text "." is replaced; an empty domain passes through unchanged.
std::string thisComputerOr(const std::string& domain)
{
    return domain == "." ? Accounts_ComputerName() : domain;
}

} // namespace

CNtUser::CNtUser(const std::string& name, const std::string& domain)
{
    Init(name, domain);
}

CNtUser::CNtUser(const std::string& fullName)
{
    // The split is at the first backslash, so "A\B\c" gives the domain "A" and the name "B\c".
    size_t slash = fullName.find('\\');
    if (slash == std::string::npos)
        Init(fullName, ".");
    else
        Init(fullName.substr(slash + 1), fullName.substr(0, slash));
}

void CNtUser::Init(const std::string& name, const std::string& domain)
{
    m_name = name;
    m_domain = thisComputerOr(domain);
    m_fullName = m_domain + "\\" + m_name;
    // A computer without a domain controller is an ordinary case and is accepted. With another
    // error the constructor throws, so the caller never holds a half-resolved user.
    int r = Accounts_GetDomainController(m_domain.c_str(), &m_controller);
    if (r != ACCT_OK && r != ACCT_NO_DOMAIN_CONTROLLER)
        throw glocCQInternalError(r, __FILE__, __LINE__);
}

bool CNtUser::Exists() const
{
    std::string sid, domain;
    // The look-up takes the name alone, so it may find an account of that name in another domain;
    // the comparison with m_domain turns that into false. It is case-sensitive.
    return Accounts_LookupName(m_name.c_str(), &sid, &domain) == ACCT_OK && domain == m_domain;
}

int CNtUser::Add(const std::string& password, const std::string& comment, bool* existed)
{
    if (existed != nullptr)
        *existed = false;
    AccountUser user;
    user.name = m_name;
    user.comment = comment;
    user.flags = USER_FLAGS;
    int r = Accounts_AddUser(user, password.c_str());
    // A name already taken counts as success. Only the existed flag tells the caller that the
    // password passed in was not applied, which is why makeAccount asks for it.
    if (r == ACCT_GROUP_EXISTS || r == ACCT_USER_EXISTS) {
        if (existed != nullptr)
            *existed = true;
        return ACCT_OK;
    }
    return r;
}

int CNtUser::SetPassword(const std::string& password)
{
    return Accounts_SetPassword(m_name.c_str(), password.c_str());
}

int CNtUser::LookupSid(std::string* sid) const
{
    std::string domain;
    // The domain found is dropped here, so unlike Exists this gives the identifier without
    // comparing it with m_domain.
    return Accounts_LookupName(m_name.c_str(), sid, &domain);
}

int CNtUser::AddRight(const char*, const std::string& right)
{
    std::string sid;
    // Rights are attached to the identifier, not the name, so the account must exist before this
    // call; otherwise the look-up error is returned and nothing is granted.
    if (int r = LookupSid(&sid); r != ACCT_OK)
        return r;
    return Accounts_AddRight(sid.c_str(), right.c_str());
}

int CNtUser::AddToGroup(const char*, const std::string& group)
{
    std::string sid;
    if (int r = LookupSid(&sid); r != ACCT_OK)
        return r;
    int r = Accounts_AddGroupMember(group.c_str(), sid.c_str());
    // Being a member already is the wanted state, so a repeated install passes here.
    return r == ACCT_MEMBER_IN_ALIAS ? ACCT_OK : r;
}

int IsAdministrator(int* flag)
{
    *flag = Accounts_IsAdministrator();
    return 1;
}

int IsDomainUser(int* flag)
{
    std::string name, domain;
    if (!GetProcessUser(&name, &domain))
        return 0;
    *flag = domain == Accounts_ComputerName() ? 0 : 1;
    return 1;
}

int HasAdminPrivilege(int* flag)
{
    *flag = Accounts_IsAdministrator();
    return 0;
}

int SetFileAccess(const std::string& path, unsigned mask, unsigned aceFlags, const std::vector<std::string>& sids,
                  bool merge)
{
    struct stat st;
    // A symbolic link is refused, because the chmod at the end would follow it and change the file
    // it points to.
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return 0;
    std::vector<AccountAce> list;
    // Without merge the list starts empty and the old entries are replaced. With merge the new
    // entries go after the present ones, with no check for an identifier listed twice.
    if (merge && Accounts_GetAccessList(path.c_str(), &list) != ACCT_OK)
        return 0;
    for (const std::string& sid : sids)
        list.push_back({sid, mask, aceFlags});
    if (Accounts_SetAccessList(path.c_str(), list) != ACCT_OK)
        return 0;
    // A folder gets the full 0700; a file keeps just its owner bits, so 0755 becomes 0700 and 0644
    // becomes 0600. The access list has been recorded by now and stays if chmod fails.
    mode_t mode = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700);
    return chmod(path.c_str(), mode) == 0 ? 1 : 0;
}

namespace {

// Makes the account or gives it the new password; 0, or the error shown
// with text 47310.
int makeAccount(const CNtUser& user, const std::string& password, const std::string& comment)
{
    // Casting the const away is allowed because serviceAccount passes an object that is not const
    // itself.
    CNtUser& u = const_cast<CNtUser&>(user);
    bool existed = user.Exists();
    int r = existed ? ACCT_OK : u.Add(password, comment, &existed);
    // An account that exists (or that another process made meanwhile) is
    // given the new password: the password kept must be the account's.
    if (r == ACCT_OK && existed)
        r = u.SetPassword(password);
    if (r != ACCT_OK)
        ShowFormatted(47310, user.FullName().c_str(), r);
    return r;
}

// One service account with a new password and the right to log on as a
// service; its full name and password are kept.  1, or 0 after its message.
int serviceAccount(const std::string& name, const std::string& domain, const std::string& comment,
                   std::string* fullName, std::string* kept)
{
    CNtUser user(name, domain);
    char password[PASSWORD_BUFSIZE];
    if (!GeneratePassword(password)) {
        ShowFormatted(47310, user.FullName().c_str(), ACCT_INTERNAL_ERROR);
        return 0;
    }
    // The password leaves the local buffer only when the account really has it. The buffer is
    // wiped on both outcomes, before the returns below; explicit_bzero is used because a plain
    // memset of a dying buffer may be optimized away.
    int r = makeAccount(user, password, comment);
    if (r == 0) {
        *fullName = user.FullName();
        *kept = password;
    }
    explicit_bzero(password, sizeof password);
    if (r != 0)
        return 0;
    // The name and password are already handed out at this point, so after a failure here the
    // caller must go by the 0, not by the strings.
    if (r = user.AddRight(nullptr, "SeServiceLogonRight"); r != 0) {
        ShowFormatted(47311, user.FullName().c_str(), r);
        return 0;
    }
    return 1;
}

int accountsStep(CInstallApp& app, adlcPropSet& props)
{
    std::string who, domain;
    // If the process user can't be found, the accounts are made on this computer instead of in the
    // user's domain.
    if (!GetProcessUser(&who, &domain))
        domain = Accounts_ComputerName();
    const std::string computer = Accounts_ComputerName();

    // Done once, ahead of both serviceAccount calls, since each of them generates a password.
    InitPasswordAlphabet();
    if (!serviceAccount(app.m_resources.LoadString(44001) + "-" + computer, domain,
                        "Calderic Lumetra Account for " + computer, &app.m_productAccount, &app.m_productPassword))
        return 0;
    props.SetAttr(0x120003, app.m_productAccount.c_str());
    // The property gets the result of laEncryptPasswd, while m_productPassword keeps the plain
    // text that the service creation needs later.
    props.SetAttr(0x120004, laEncryptPasswd(app.m_productPassword.c_str()).c_str());
    // Only the product account joins the administrators; the mail account below gets no group
    // here.
    if (int r = CNtUser(app.m_productAccount).AddToGroup(nullptr, ACCT_ADMINISTRATORS); r != 0) {
        ShowFormatted(47327, app.m_productAccount.c_str(), r);
        return 0;
    }
    // On a computer named HOST the account is "qlmail-HOST". Its result is the result of the whole
    // step.
    return serviceAccount("qlmail-" + computer, domain, "Quillon Mail SMTP and POP3 account for " + computer,
                          &app.m_mailAccount, &app.m_mailPassword);
}

} // namespace

int CreateServiceAccounts(CInstallApp& app, adlcPropSet& props)
{
    CStatusDlg status(47318, 32526);
    int result = 0;
    try {
        // Both kinds of exception end as the same 0 as an ordinary failure, each after its own
        // message: the internal error shows its code, the others show ACCT_INTERNAL_ERROR.
        // Exceptions outside these types pass on to the caller.
        result = accountsStep(app, props);
    } catch (const glocCQInternalError& e) {
        ShowFormatted(47310, app.m_resources.LoadString(44001).c_str(), static_cast<int>(e.Code()));
        result = 0;
    } catch (const glocExceptionBase&) {
        ShowFormatted(47310, app.m_resources.LoadString(44001).c_str(), ACCT_INTERNAL_ERROR);
        result = 0;
    }
    InstallUi().Repaint();
    return result;
}
