// The attribute catalogue of the administration protocol: for each object
// kind an ordered table of the attributes it knows, with who may read or
// change them and where each one lives.
#pragma once

// Access flags.
enum {
    CATALOGUE_READABLE = 1,  // SHOW allowed; the value goes into the change record
    CATALOGUE_WRITABLE = 2,  // carried by the table; the kind decides what may change
    CATALOGUE_OWNSHOW = 4,   // the mailbox's own login may SHOW it
    CATALOGUE_OWNCHANGE = 8, // the mailbox's own login may change it
};

// Value kinds.
enum {
    CATALOGUE_ENVIRONMENT = 1,   // host-environment value (Envmt_Read)
    CATALOGUE_CONFIGURATION = 2, // attribute of the object's "_Configuration.dat"
    CATALOGUE_LIST = 3,          // list file "_" + name + ".dat" in the object's directory
    CATALOGUE_VOLATILE = 4,      // volatile attribute of the object's directory
    CATALOGUE_MESSAGEPART = 5,   // a part of a message file
    CATALOGUE_FILETIME = 6,      // the message file's modification time
    CATALOGUE_SUBOBJECTS = 7,    // the sub-directories of the object's directory
    CATALOGUE_MESSAGES = 8,      // the message files of the object's directory
    CATALOGUE_HEADERFIELDS = 9,  // the header field names of a message
    CATALOGUE_NAMES = 10,        // the attribute names of the object
    CATALOGUE_DEFAULTED = 11,    // SERVER: the names of the table that show their default (no value is set)
};

// Value forms: what each value of an attribute must be for ADD and SET to
// store it.
enum {
    CATALOGUE_TEXT = 0,    // any text
    CATALOGUE_SECONDS = 1, // a whole number of seconds
    CATALOGUE_COUNT = 2,   // a whole number, 0 or more
    CATALOGUE_PORT = 3,    // a TCP port: a number from 1 to 65535 or a service name
};

struct AttributeSpec {
    const char* name; // null ends a table
    unsigned short flags;
    unsigned short kind;
    unsigned short form = CATALOGUE_TEXT;
};

// The table of an object kind (ADMIN_SERVER, ADMIN_MAILBOX, ...), ended by
// an entry without a name; null for an object kind that has none.
const AttributeSpec* Catalogue_Table(int object);

// The entry of name (ignoring case) in the object's table: 1 with *info set
// to it, or 0 with *info holding the name, flags 0 and the kind of names
// outside the table (a message part for ADMIN_MESSAGE, a host-environment
// value for ADMIN_ENVIRONMENT, else a "_Configuration.dat" attribute).  The
// server's settings outside the table that its listeners read as ports
// ("SmtpInboundPort", "Pop3InboundPort", "ImapInboundPort") have the port
// form.
int Catalogue_Find(int object, const char* name, AttributeSpec* info);

// Whether a value is of the attribute's form: 1 it is, 0 it is not, with
// *refusal the reply line that says what the value must be, -1 a failure
// (posted) while checking it.  Seconds: a decimal number, with an optional
// sign; a count: a decimal number, "+" allowed, never negative; each then
// nothing but blanks.  A port: Listener_ParsePort.
int Catalogue_CheckValue(const AttributeSpec& info, const char* value, const char** refusal);
