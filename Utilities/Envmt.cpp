/*
 * Answers questions about the host by name and checks that the host is named well enough for mail.
 * Single names come from the system's host name, then from a look-up of it, then from the stored
 * host parameters, and the first source that gives a usable answer wins. Address lists are
 * gathered as bracketed items and joined or indexed at the end. An empty string stands for "no
 * value" throughout, and Envmt_Read turns it into 0.
 */
#include "Envmt.h"

#include "ErrMsg.h"
#include "HostParams.h"
#include "Log.h"
#include "Str.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// The result of the read is not passed on; callers tell a missing value by the empty string.
std::string registryValue(const char* name)
{
    std::string value;
    HostParams_Read(name, &value);
    return value;
}

// The system's host name; false after posting and logging the failure.
bool systemName(std::string* name)
{
    if (HostParams_SystemHostName(name) == 0)
        return true;
    SysErr("gethostname", "Can't discover local hostname");
    Log_PostError();
    return false;
}

// The official name of a look-up of the host name; false after posting and
// logging the failure.
bool officialName(const std::string& host, std::string* name)
{
    HostLookup found;
    int rc = HostParams_LookupHost(host.c_str(), &found);
    if (rc == 0) {
        *name = found.officialName;
        return true;
    }
    // The look-up returns a code of its own, which is turned into an errno value because SysErr
    // takes its text from errno.
    errno = HostParams_ErrorCode(rc);
    SysErr("gethostbyname", "Can't discover local hostname");
    Log_PostError();
    return false;
}

// "host.domain.name" gives "domain.name"; a name without a dot gives an empty string.
std::string afterFirstDot(const std::string& name)
{
    size_t dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string hostname()
{
    std::string name;
    if (!systemName(&name))
        name = registryValue("Hostname");
    // Without a dot, find gives npos and substr keeps the whole name.
    return name.substr(0, name.find('.'));
}

// A dot in the system's name settles the answer without a look-up. A look-up that fails, or whose
// official name has no dot, falls through to the stored "Domain" value, so a logged look-up
// failure does not mean that no domain is returned.
std::string domain()
{
    std::string name;
    if (!systemName(&name))
        return registryValue("Domain");
    if (name.find('.') != std::string::npos)
        return afterFirstDot(name);
    std::string official;
    if (officialName(name, &official) && official.find('.') != std::string::npos)
        return afterFirstDot(official);
    return registryValue("Domain");
}

std::string registryFullName()
{
    std::string host = registryValue("Hostname");
    std::string dom = registryValue("Domain");
    // Both halves are required, since one alone would give a name with a leading or trailing dot.
    if (host.empty() || dom.empty())
        return std::string();
    return host + "." + dom;
}

// Takes the same path as domain() but keeps the whole name, and ends with the name joined from the
// two stored values.
std::string fullName()
{
    std::string name;
    if (!systemName(&name))
        return registryFullName();
    if (name.find('.') != std::string::npos)
        return name;
    std::string official;
    if (officialName(name, &official) && official.find('.') != std::string::npos)
        return official;
    return registryFullName();
}

std::string bracketed(uint32_t address)
{
    in_addr a{};
    // The address is stored as it comes, in network byte order, which is what inet_ntop expects.
    a.s_addr = address;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string("[") + text + "]";
}

// The host's addresses: those of a look-up of its name, then those of its
// interfaces that the look-up did not give.  0, or -1 after posting.
int addresses(std::vector<std::string>* items)
{
    std::string name;
    // Failures here are posted but not logged, unlike in systemName, because Envmt_Read returns -1
    // for them and leaves the logging to its caller.
    if (HostParams_SystemHostName(&name) != 0) {
        SysErr("gethostname", "Can't discover local hostname");
        return -1;
    }
    HostLookup found;
    int rc = HostParams_LookupHost(name.c_str(), &found);
    if (rc != 0) {
        errno = HostParams_ErrorCode(rc);
        SysErr("gethostbyname", "Can't read local host information");
        return -1;
    }
    std::vector<uint32_t> all = found.addresses;
    std::vector<uint32_t> local;
    if (HostParams_InterfaceAddresses(&local) != 0) {
        SysErr("getifaddrs", "Can't read local host information");
        return -1;
    }
    for (uint32_t a : local) {
        bool seen = false;
        // The scan covers the list as it grows, so an address that two interfaces share is also
        // added just once.
        for (uint32_t known : all)
            seen = seen || known == a;
        if (!seen)
            all.push_back(a);
    }
    for (uint32_t a : all)
        items->push_back(bracketed(a));
    return 0;
}

void dnsAddresses(std::vector<std::string>* items)
{
    std::string servers = registryValue("NameServer");
    size_t i = 0;
    while (i < servers.size()) {
        size_t start = servers.find_first_not_of(" \t", i);
        if (start == std::string::npos)
            break;
        size_t end = servers.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = servers.size();
        std::string word = servers.substr(start, end - start);
        in_addr a{};
        // Words that are not dotted IPv4 addresses, such as IPv6 servers, are left out without an
        // error.
        if (inet_pton(AF_INET, word.c_str(), &a) == 1)
            items->push_back(bracketed(a.s_addr));
        i = end;
    }
}

// The list, or its n-th item; whole items only, as many as fit the output.
std::string listValue(const std::vector<std::string>& items, int instance)
{
    // Instances count from 1, and 0 asks for the whole list. With two items, instance 2 gives the
    // second and instance 3 an empty string.
    if (instance > 0)
        return static_cast<size_t>(instance) <= items.size() ? items[static_cast<size_t>(instance) - 1] : std::string();
    std::string value;
    for (const std::string& item : items) {
        // The size includes the separating blank, and one byte must remain for the terminator: a
        // total of 4095 still fits, 4096 does not. The list ends at the first item that does not
        // fit, even if a later one is shorter.
        size_t needed = value.size() + (value.empty() ? 0 : 1) + item.size();
        if (needed >= ENVMT_BUFSIZE)
            break;
        if (!value.empty())
            value += ' ';
        value += item;
    }
    return value;
}

} // namespace

// Matches the name ignoring case and returns 1 with a value, 0 when the name is unknown or has no
// value, and -1 after posting when the addresses can't be gathered. The output is emptied first,
// so it holds an empty string unless 1 is returned. A null output just asks whether there is a
// value.
int Envmt_Read(const char* name, int instance, char* output)
{
    if (output != nullptr)
        output[0] = '\0';
    if (name == nullptr || instance < 0)
        return 0;
    std::string value;
    bool single = true;
    std::vector<std::string> items;
    if (strcasecmp(name, "Hostname") == 0) {
        value = hostname();
    } else if (strcasecmp(name, "Domain") == 0) {
        value = domain();
    } else if (strcasecmp(name, "FullyQualifiedDomainName") == 0) {
        value = fullName();
    } else if (strcasecmp(name, "Addresses") == 0) {
        single = false;
        if (addresses(&items) < 0)
            return -1;
    } else if (strcasecmp(name, "DnsAddresses") == 0) {
        single = false;
        dnsAddresses(&items);
    } else {
        return 0;
    }
    if (single) {
        // A single value counts as a list of one: instances 0 and 1 both give it, and higher ones
        // do not exist.
        if (instance > 1)
            return 0;
    } else {
        value = listValue(items, instance);
    }
    if (value.empty())
        return 0;
    if (output != nullptr)
        Str_Copy(output, ENVMT_BUFSIZE, value.c_str());
    return 1;
}

namespace {

// Ends a failed step with its comments.
void failStep(TestStep** step, const char* first, const char* second)
{
    Test_Comment(*step, first);
    Test_Comment(*step, second);
    Test_End(step, -1);
}

// The problem posted with its suggestion, written to the "Errors" log.
void logProblem(const char* text, const char* suggestion)
{
    ErrMsg_PostMessage(text);
    // The parameter goes to the newest message, so the message has to be posted first.
    ErrMsg_PostParameter("Suggestion", suggestion);
    Log_PostError();
}

} // namespace

// Runs two steps nested in an outer one. Each way out ends the inner step before the outer one,
// and the outer step's end supplies the return value.
int Envmt_Test(TestStep* parent)
{
    TestStep* outer = nullptr;
    TestStep* step = nullptr;
    Test_Begin(parent, nullptr, "Checking host environment", &outer);
    Test_Begin(outer, nullptr, "Checking hostname", &step);
    // Only the presence of a value matters here, so no buffer is given.
    int r = Envmt_Read("Hostname", 0, nullptr);
    if (r < 0) {
        Log_PostError();
        failStep(&step,
                 "Unable to read Quillon Mail configuration information:", "please see the Errors log for details.");
        return Test_End(&outer, -1);
    }
    if (r == 0) {
        logProblem("Local hostname is not set up", "Check TCP/IP configuration");
        failStep(&step, "The local hostname has not been set up.  Please check the", "local TCP/IP configuration.");
        return Test_End(&outer, -1);
    }
    Test_End(&step, 1);

    Test_Begin(outer, nullptr, "Checking domain name", &step);
    char name[ENVMT_BUFSIZE];
    r = Envmt_Read("FullyQualifiedDomainName", 0, name);
    if (r < 0) {
        Log_PostError();
        failStep(&step, "Unable to discover the local hostname:", "please see the Errors log for details.");
        return Test_End(&outer, -1);
    }
    // A qualified name ends the test with success; a result of 0 goes on to the explanation below.
    if (r > 0) {
        std::string comment = std::string("Fully-qualified domain name: ") + name;
        Test_Comment(step, comment.c_str());
        Test_End(&step, 1);
        return Test_End(&outer, 1);
    }
    logProblem("Local hostname has no domain name component", "Check TCP/IP and DNS configuration");
    static const char* const explanation[] = {
        "The local hostname has no domain name component - it takes",
        "the form 'host' rather than 'host.domain.name'.  Although",
        "a hostname in this form can successfully use the TCP/IP",
        "network protocols, it cannot participate in an SMTP mail",
        "network.  Please check the local TCP/IP and DNS",
        "configuration.  If you don't know what your domain name",
        "should be, please consult your network administrator",
        "or Internet service provider.",
    };
    for (const char* line : explanation)
        Test_Comment(step, line);
    Test_End(&step, -1);
    return Test_End(&outer, -1);
}
