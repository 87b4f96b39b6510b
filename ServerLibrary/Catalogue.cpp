/*
 * Answers, from constant tables, which attributes an object kind has, who may use them, where a
 * value lives and what form it must have. Catalogue_Table picks the table for a kind, and
 * Catalogue_Find searches it and copies the entry out, or makes up an entry without access flags
 * for a name the table lacks. Catalogue_CheckValue then judges a value by the form in that entry,
 * so the look-up comes first. The tables are never written, so look-ups need no lock.
 */
#include "Catalogue.h"

#include "Admin.h"
#include "Listener.h"

#include <cctype>
#include <strings.h>

namespace {

constexpr unsigned short R = CATALOGUE_READABLE;
constexpr unsigned short W = CATALOGUE_WRITABLE;
constexpr unsigned short OS = CATALOGUE_OWNSHOW;
constexpr unsigned short OC = CATALOGUE_OWNCHANGE;
// SECONDS and COUNT go in the form column, which holds one value for an entry; unlike the flags
// above they must not be or-ed together.
constexpr unsigned short SECONDS = CATALOGUE_SECONDS;
constexpr unsigned short COUNT = CATALOGUE_COUNT;

// A row that leaves the form out gets CATALOGUE_TEXT from the member's default. New rows go before
// the nameless one, where findIn stops.
const AttributeSpec environmentTable[] = {
    {"Hostname", R, CATALOGUE_ENVIRONMENT},
    {"Domain", R, CATALOGUE_ENVIRONMENT},
    {"FullyQualifiedDomainName", R, CATALOGUE_ENVIRONMENT},
    {"Addresses", R, CATALOGUE_ENVIRONMENT},
    {"DnsAddresses", R, CATALOGUE_ENVIRONMENT},
    {"Attributes", R, CATALOGUE_NAMES},
    {nullptr, 0, 0},
};

// The value "-1" passes for the SECONDS rows but is refused for RouterMaximumHops, whose form is
// COUNT.
const AttributeSpec serverTable[] = {
    {"FirewallHost", R | W, CATALOGUE_CONFIGURATION},
    {"MailServerHost", R | W, CATALOGUE_CONFIGURATION},
    {"Aliases", R | W, CATALOGUE_CONFIGURATION},
    {"RouterMaximumHops", R | W, CATALOGUE_CONFIGURATION, COUNT},
    {"MessageExpiryInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"EventExpiryInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"ConfigurationPollInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"WorkPollInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"CleanupInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SenderMinimumRetryInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SenderMaximumRetryInterval", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutInitial220", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutMail250", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutRcpt250", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutData354", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutDataWrite", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutDot250", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutCommand", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"SmtpTimeoutAck", R | W, CATALOGUE_CONFIGURATION, SECONDS},
    {"ClientTypes", R | W, CATALOGUE_LIST},
    {"Messages", R, CATALOGUE_MESSAGES},
    {"Attributes", R, CATALOGUE_NAMES},
    {"DefaultedAttributes", R, CATALOGUE_DEFAULTED},
    {nullptr, 0, 0},
};

// Server settings outside the table with a value form: the listeners' ports.
const AttributeSpec serverPortSettings[] = {
    {"SmtpInboundPort", 0, CATALOGUE_CONFIGURATION, CATALOGUE_PORT},
    {"Pop3InboundPort", 0, CATALOGUE_CONFIGURATION, CATALOGUE_PORT},
    {"ImapInboundPort", 0, CATALOGUE_CONFIGURATION, CATALOGUE_PORT},
    {nullptr, 0, 0},
};

// Password is the one row without R, which keeps its value out of SHOW and the change record.
// Privileges has OS but not OC: a mailbox's own login sees its privileges but can't change them.
const AttributeSpec mailboxTable[] = {
    {"ClientType", R | W | OS, CATALOGUE_CONFIGURATION},
    {"Usernames", R | W | OS, CATALOGUE_LIST},
    {"DefaultRedirection", R | W | OS | OC, CATALOGUE_CONFIGURATION},
    {"ReportTarget", R | W | OS | OC, CATALOGUE_CONFIGURATION},
    {"FinalDestination", R | W | OS, CATALOGUE_CONFIGURATION},
    {"Password", W | OC, CATALOGUE_CONFIGURATION},
    {"Members", R | W | OS | OC, CATALOGUE_LIST},
    {"Privileges", R | W | OS, CATALOGUE_CONFIGURATION},
    {"Pop3LockedOutUntil", R | OS, CATALOGUE_VOLATILE},
    {"AdministrationLockedOutUntil", R | OS, CATALOGUE_VOLATILE},
    {"ImapLockedOutUntil", R | OS, CATALOGUE_CONFIGURATION},
    {"Mailboxes", R, CATALOGUE_SUBOBJECTS},
    {"Messages", R | OS, CATALOGUE_MESSAGES},
    {"Attributes", R | OS, CATALOGUE_NAMES},
    {nullptr, 0, 0},
};

const AttributeSpec domainTable[] = {
    {"RetryTime", R, CATALOGUE_VOLATILE}, {"RetryInterval", R, CATALOGUE_VOLATILE},
    {"Domains", R, CATALOGUE_SUBOBJECTS}, {"Messages", R, CATALOGUE_MESSAGES},
    {"Attributes", R, CATALOGUE_NAMES},   {nullptr, 0, 0},
};

const AttributeSpec logTable[] = {
    {"Logs", R, CATALOGUE_SUBOBJECTS},
    {"Attributes", R, CATALOGUE_NAMES},
    {nullptr, 0, 0},
};

// ReportTarget is also in the mailbox table, there as a configuration attribute: a name has a
// meaning only together with its object kind.
const AttributeSpec messageTable[] = {
    {"UpdateTime", R, CATALOGUE_FILETIME},
    {"Text", R, CATALOGUE_MESSAGEPART},
    {"ReportTarget", R, CATALOGUE_MESSAGEPART},
    {"Recipients", R, CATALOGUE_MESSAGEPART},
    {"Header", R, CATALOGUE_MESSAGEPART},
    {"HeaderFields", R, CATALOGUE_HEADERFIELDS},
    {"Body", R, CATALOGUE_MESSAGEPART},
    {"Attributes", R, CATALOGUE_NAMES},
    {nullptr, 0, 0},
};

} // namespace

const AttributeSpec* Catalogue_Table(int object)
{
    switch (object) {
    case ADMIN_ENVIRONMENT:
        return environmentTable;
    case ADMIN_SERVER:
        return serverTable;
    case ADMIN_MAILBOX:
        return mailboxTable;
    case ADMIN_DOMAIN:
        return domainTable;
    case ADMIN_LOG:
        return logTable;
    case ADMIN_MESSAGE:
        return messageTable;
    default:
        // findIn takes this null as an empty table, so Catalogue_Find still answers 0 for such a
        // kind.
        return nullptr;
    }
}

namespace {

const AttributeSpec* findIn(const AttributeSpec* table, const char* name)
{
    for (const AttributeSpec* a = table; a != nullptr && a->name != nullptr; a++)
        if (strcasecmp(a->name, name) == 0)
            return a;
    return nullptr;
}

// A decimal number, with a sign where allowed, then nothing but blanks.
bool isNumber(const char* value, bool negativeAllowed)
{
    // With negatives refused, "-5" fails because p stays on the "-" and no digit is found; "" and
    // " 5" fail the same way, while "+30 " passes. The digits are not converted, so their size is
    // not judged.
    const char* p = value;
    if (*p == '+' || (negativeAllowed && *p == '-'))
        p++;
    const char* digits = p;
    while (std::isdigit(static_cast<unsigned char>(*p)))
        p++;
    // Settled before the blanks are skipped: p moves on over them, so a later test would take "+ "
    // for a number.
    bool number = p > digits;
    while (*p == ' ' || *p == '\t')
        p++;
    return number && *p == '\0';
}

} // namespace

int Catalogue_Find(int object, const char* name, AttributeSpec* info)
{
    const AttributeSpec* entry = findIn(Catalogue_Table(object), name);
    if (entry != nullptr) {
        *info = *entry;
        // The copy carries the table's spelling of the name. For a name outside the table *info
        // borrows the caller's pointer instead, which must then outlive it.
        return 1;
    }
    unsigned short kind = object == ADMIN_MESSAGE       ? CATALOGUE_MESSAGEPART
                          : object == ADMIN_ENVIRONMENT ? CATALOGUE_ENVIRONMENT
                                                        : CATALOGUE_CONFIGURATION;
    // Only the form is taken from this entry: the flags stay 0 and the name keeps the caller's
    // spelling, so a port setting still counts as outside the table.
    const AttributeSpec* port = object == ADMIN_SERVER ? findIn(serverPortSettings, name) : nullptr;
    *info = AttributeSpec{name, 0, kind};
    if (port != nullptr)
        info->form = port->form;
    return 0;
}

int Catalogue_CheckValue(const AttributeSpec& info, const char* value, const char** refusal)
{
    *refusal = nullptr;
    switch (info.form) {
    case CATALOGUE_SECONDS:
        if (isNumber(value, true))
            return 1;
        *refusal = "-InappropriateRequest Value must be a number of seconds";
        return 0;
    case CATALOGUE_COUNT:
        if (isNumber(value, false))
            return 1;
        *refusal = "-InappropriateRequest Value must be a whole number, 0 or more";
        return 0;
    case CATALOGUE_PORT: {
        int port = 0;
        int r = Listener_ParsePort(value, &port);
        if (r == 0)
            *refusal = "-InappropriateRequest Value must be a port number from 1 to 65535 or a service name";
        // On -1 *refusal is still null, so a caller must tell -1 from 0 before using the line.
        return r;
    }
    default:
        // Plain text: the value is not looked at, so an empty one passes too.
        return 1;
    }
}
