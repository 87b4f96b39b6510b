"""The object commands of the administration server, driven by a client on
loopback against the real mail server: mailboxes created and deleted, the
attribute dialogue over every object with the files it changes, the rights
of each privilege, message parts, and deleting and re-processing messages."""

import os
import smtplib
import time
import unittest

import test_admin
import test_routing
from harness import Suite, wait_for

NORIGHT = "-NoRight No privilege for attempted operation"
OPERAND = "-InappropriateRequest Invalid operand"
NOMESSAGE = "-NoSuchObject Message is locked or does not exist"
NOSUCH = "-NoSuchObject Does not exist"
FAILED = "#ObjectAccessFailed See Errors log for details"
NONWRITABLE = "-InappropriateRequest Non-writable attribute"
NONREADABLE = "-InappropriateRequest Non-readable attribute"
VALUES = "+OK Values end with '.'"
NAMES = "+OK Attribute names end with '.'"
DONE = "+OK Done"
PROMPT = {
    "SHOW": "+OK <Attribute>[: <MaxValues>]?  '.' to finish, 'Attributes' to list",
    "REMOVE": "+OK <Attribute>[: <Value>]?  '.' to finish",
    "ADD": "+OK <Attribute>: <Value>?  '.' to finish",
    "SET": "+OK <Attribute>: <Value>?  '.' to finish",
}
PROMPTS = set(PROMPT.values())
TCPIP_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"

# A message file as the SMTP receiver writes it: two Received fields in a
# row, a folded Subject, a dot-stuffed body line.
MESSAGE = (b"MAIL FROM:<sender@remote.test>\r\n"
           b"RCPT TO:<boss@localhost>\r\n"
           b"RCPT TO:<carol@localhost>\r\n"
           b"DATA\r\n"
           b"Received: from relay.remote.test by here; Wed, 16 Dec 2026 09:00:00 +0000\r\n"
           b"Received: from origin.remote.test\r\n"
           b"\tby relay.remote.test; Wed, 16 Dec 2026 08:59:00 +0000\r\n"
           b"Subject: Quarterly\r\n"
           b"\tfigures\r\n"
           b"From: sender@remote.test\r\n"
           b"\r\n"
           b"First line\r\n"
           b"..dotted\r\n"
           b"Last\r\n"
           b".\r\n")
MESSAGE_LINES = MESSAGE.decode().split("\r\n")[:-2]   # without "." and the end


def date_text(seconds):
    return time.strftime("%a, %d %b %Y %H:%M:%S %z", time.localtime(seconds))


class Client(test_admin.Client):
    """One administration connection, with the attribute dialogue."""

    def answer(self):
        """The lines that answer one line of a dialogue: up to and including
        the next prompt, error reply or "+OK Done"."""
        out = []
        while True:
            line = self.line()
            out.append(line)
            if line in (VALUES, NAMES):
                while True:
                    value = self.line()
                    out.append(value)
                    if value == ".":
                        break
                continue
            if line in PROMPTS or line == DONE or line[:1] in "-#":
                return out

    def dialogue(self, command, *lines):
        """Runs a whole dialogue; returns the answers, one list per line,
        after the command's first answer."""
        first = self.ask(command)
        assert first in PROMPTS, (command, first)
        answers = []
        for text in lines + (".",):
            self.send(text)
            answers.append(self.answer())
        assert answers[-1] == [DONE], answers[-1]
        return answers[:-1]


class AdminCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.suite = s = Suite()
        # A fully qualified name where the system has none, and a loopback
        # name server that knows no names, so that TEST SERVER and TEST
        # DOMAIN get their answers at once.
        s.set_registry({"Hostname": "mx", "Domain": "example.test", "NameServer": "127.0.0.1"},
                       TCPIP_KEY)
        cls.dns = test_routing.NameServer(s.port("domain"), {})
        os.makedirs(s.path("Mailboxes"), exist_ok=True)
        s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                       attributes={"Privileges": "Administration"})
        s.make_mailbox("Mon", users=["mon"], password="Clear: monpw",
                       attributes={"Privileges": "Monitor"})
        s.make_mailbox("Reader", users=["reader"], password="Clear: readerpw",
                       attributes={"Privileges": "ReadAllMail"})
        s.make_mailbox("Plain", users=["plain"], password="Clear: plainpw")
        s.make_mailbox("Carol", users=["carol"])
        s.make_mailbox("DeadLetters", attributes={"FinalDestination": "1"})
        s.start("console", wait_port="nwd-mbadmin")
        # The reaper's first pass ends by making the local host's target
        # directory; until then it may prune the empty ones of "Domains".
        wait_for(lambda: os.path.isdir(s.path("Domains", "test", "example", "mx")), 60,
                 what="the reaper's first pass")
        cls.logins = {"boss": "bosspw", "mon": "monpw", "reader": "readerpw", "plain": "plainpw"}

        def index_serves():
            with Client(s) as c:
                return c.ask("LOGIN CLEAR boss bosspw") == "+OK Boss"
        try:
            wait_for(index_serves, 30, 0.5, "the delivery index")
            cls.index = True
        except AssertionError:
            cls.index = False

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()
        cls.dns.stop()

    def setUp(self):
        if not self.index:
            self.fail("the delivery index served no login names within 30 s")

    # -- helpers -------------------------------------------------------------
    def client(self, login="boss"):
        c = Client(self.suite)
        reply = c.ask("LOGIN CLEAR %s %s" % (login, self.logins[login]))
        assert reply.startswith("+OK "), reply
        return c

    def host(self):
        """The fully qualified name of the host, as the server sees it."""
        with self.client() as c:
            return c.dialogue("SHOW ENVIRONMENT", "FullyQualifiedDomainName")[0][1]

    def path(self, *parts):
        return self.suite.path(*parts)

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def write(self, data, *parts):
        os.makedirs(os.path.dirname(self.path(*parts)), exist_ok=True)
        with open(self.path(*parts), "wb") as f:
            f.write(data)

    def records(self, **fields):
        return [dict(r) for r in self.suite.log_records("AdministrationOperations")
                if all(dict(r).get(k) == v for k, v in fields.items())]

    def message_files(self):
        found = []
        for top, _, names in os.walk(self.suite.workspace):
            found += [os.path.join(top, n) for n in names if n.endswith(".821")]
        return found

    def message_contents(self):
        """(name, bytes) of every message file; the router and the sender
        move files on while the tree is walked, so a file gone in between
        is passed over (a later walk finds it at its new place)."""
        for name in self.message_files():
            try:
                with open(name, "rb") as f:
                    yield name, f.read()
            except FileNotFoundError:
                continue

    # -- mailboxes -----------------------------------------------------------
    def test_create_and_delete_mailbox_with_folder_tree(self):
        with self.client() as c:
            self.assertEqual(c.ask("CREATE MAILBOX Alice"), "+OK Mailbox created")
            self.assertTrue(os.path.isdir(self.path("Mailboxes", "Alice")))
            self.assertEqual(c.ask("CREATE MAILBOX Alice"), "-WrongObjectState Mailbox already exists")
            self.assertEqual(c.ask("CREATE MAILBOX Kid@Nowhere"),
                             "-NoSuchObject Superior mailbox does not exist")
            self.assertEqual(c.ask("CREATE MAILBOX Kid@Alice"), "+OK Mailbox created")
            self.assertTrue(os.path.isdir(self.path("Mailboxes", "Alice", "Kid")))
            self.assertEqual(c.ask("DELETE MAILBOX Alice"),
                             "-WrongObjectState Mailbox has subordinate mailboxes")
            self.assertEqual(c.ask("DELETE MAILBOX Kid@Alice"), "+OK Mailbox deleted")

            # The IMAP folder store goes with the mailbox.
            self.write(b"x", "Mailboxes", "Alice", "@folders", "_check.dat")
            self.write(b"y", "Mailboxes", "Alice", "@folders", "INBOX", "1.msg")
            self.write(b"Password: Clear: a\r\n", "Mailboxes", "Alice", "_Configuration.dat")
            self.write(b"alice\r\n", "Mailboxes", "Alice", "_Usernames.dat")
            self.assertEqual(c.ask("DELETE MAILBOX alice"), "+OK Mailbox deleted")
            self.assertFalse(os.path.exists(self.path("Mailboxes", "Alice")))
            self.assertEqual(c.ask("DELETE MAILBOX Alice"), "-NoSuchObject Mailbox does not exist")

        deleted = sorted(r["Filename"] for r in self.records(Event="Mailbox file deleted",
                                                             **{"Mailbox name": "alice"}))
        self.assertEqual(deleted, [self.path("Mailboxes", "Alice", "_Configuration.dat"),
                                   self.path("Mailboxes", "Alice", "_Usernames.dat")])
        self.assertEqual(self.records(Event="Mailbox created", **{"Mailbox name": "Kid@Alice"})[0]
                         ["Administrator name"], "Boss")
        self.assertEqual(len(self.records(Event="Mailbox deleted", **{"Mailbox name": "alice"})), 1)

    def test_names_differing_in_case_reach_one_mailbox(self):
        with self.client() as c:
            self.assertEqual(c.ask("CREATE MAILBOX carol"), "-WrongObjectState Mailbox already exists")
            self.assertEqual(c.ask("CREATE MAILBOX Sub@CAROL"), "+OK Mailbox created")
            self.assertEqual(c.dialogue("SET MAILBOX SUB@carol", "ClientType: List: staff"), [[PROMPT["SET"]]])
            self.assertEqual(c.ask("DELETE MAILBOX sub@Carol"), "+OK Mailbox deleted")
        self.assertEqual([n for n in os.listdir(self.path("Mailboxes")) if n.lower() == "carol"], ["Carol"])
        self.assertFalse(os.path.exists(self.path("Mailboxes", "Carol", "Sub")))

    def test_names_with_empty_dot_or_dotdot_levels_reach_no_path(self):
        before = sorted(os.listdir(self.path("Mailboxes")))
        boss = sorted(os.listdir(self.path("Mailboxes", "Boss")))
        with self.client() as c:
            for name in ("..", ".", "..@Boss", "x@..", "a@@Boss", "Boss@"):
                self.assertEqual(c.ask("CREATE MAILBOX " + name), OPERAND, name)
                self.assertEqual(c.ask("DELETE MAILBOX " + name), "-NoSuchObject Mailbox does not exist", name)
                self.assertEqual(c.ask("SHOW MAILBOX " + name), NOSUCH, name)
            self.assertEqual(c.ask("RESET MAILBOX .."), OPERAND)
            for name in ("a..test", ".test", "test."):
                self.assertEqual(c.ask("SHOW DOMAIN " + name), NOSUCH, name)
                self.assertEqual(c.ask("RESET DOMAIN " + name), OPERAND, name)
            for name in ("..", "."):
                self.assertEqual(c.ask("SHOW LOG " + name), NOSUCH, name)
        self.assertEqual(sorted(os.listdir(self.path("Mailboxes"))), before)
        self.assertEqual(sorted(os.listdir(self.path("Mailboxes", "Boss"))), boss)
        domains = self.path("Domains")
        self.assertFalse(os.path.isdir(domains) and any(n.startswith("_") for n in os.listdir(domains)))

    # -- the attribute dialogue ---------------------------------------------
    def test_mailbox_attributes_and_lists_byte_exact(self):
        s = self.suite
        s.make_mailbox("Dora")
        with self.client() as c:
            answers = c.dialogue(
                "SET MAILBOX Dora",
                "ClientType: POP3: Post Office Protocol",
                "  defaultredirection:   dora@elsewhere.test",
                "Password: Clear: n3w",
                "ConfirmPassword: Clear: n3w",
                "Usernames: dora",
                "Members: a@x.test",
                "Note: .hidden")
            self.assertEqual(answers[3], [NONWRITABLE])
            self.assertEqual([a for i, a in enumerate(answers) if i != 3], [[PROMPT["SET"]]] * 6)
            c.dialogue("ADD MAILBOX Dora", "Privileges: Monitor", "Privileges: ReadAllMail",
                       "Privileges: Monitor", "Usernames: Dora.Smith", "Members: b@x.test", "Members:")
            self.assertEqual(self.read("Mailboxes", "Dora", "_Configuration.dat"),
                             b"ClientType: POP3: Post Office Protocol\r\n"
                             b"DefaultRedirection: dora@elsewhere.test\r\n"
                             b"Password: Clear: n3w\r\n"
                             b"Note: .hidden\r\n"
                             b"Privileges: Monitor\r\n"
                             b"Privileges: ReadAllMail\r\n"
                             b"Privileges: Monitor\r\n")
            self.assertEqual(self.read("Mailboxes", "Dora", "_Usernames.dat"), b"dora\r\nDora.Smith\r\n")
            self.assertEqual(self.read("Mailboxes", "Dora", "_Members.dat"), b"a@x.test\r\nb@x.test\r\n")

            answers = c.dialogue("REMOVE MAILBOX Dora", "Privileges: monitor", "Members: a@x.test")
            self.assertEqual(answers, [[PROMPT["REMOVE"]]] * 2)
            self.assertEqual(self.read("Mailboxes", "Dora", "_Members.dat"), b"b@x.test\r\n")
            self.assertIn(b"Privileges: ReadAllMail\r\n", self.read("Mailboxes", "Dora", "_Configuration.dat"))
            self.assertNotIn(b"Monitor", self.read("Mailboxes", "Dora", "_Configuration.dat"))

            answers = c.dialogue("SHOW MAILBOX Dora", "Privileges", "Usernames: 1", "Note",
                                 "Password", "ConfirmPassword", "Attributes: 16")
            self.assertEqual(answers[0], [VALUES, "ReadAllMail", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[1], [VALUES, "dora", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[2], [VALUES, "..hidden", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[3], [NONREADABLE])
            self.assertEqual(answers[4], [NONREADABLE])
            self.assertEqual(answers[5], [NAMES, "ClientType", "Usernames", "DefaultRedirection",
                                          "ReportTarget", "FinalDestination", "Password", "Members",
                                          "Privileges", "Pop3LockedOutUntil",
                                          "AdministrationLockedOutUntil", "ImapLockedOutUntil",
                                          "Mailboxes", "Messages", "Attributes", "Note", ".",
                                          PROMPT["SHOW"]])
            c.dialogue("SET MAILBOX Dora", "Usernames")
            self.assertFalse(os.path.exists(self.path("Mailboxes", "Dora", "_Usernames.dat")))

        password = self.records(Event="Mailbox attribute modified", **{"Attribute name": "Password"})
        self.assertEqual(len(password), 1)
        self.assertNotIn("Attribute value", password[0])
        self.assertEqual(self.records(Event="Mailbox attribute modified", **{"Attribute name": "ConfirmPassword"}), [])
        change = self.records(**{"Attribute name": "  defaultredirection".strip()})[0]
        self.assertEqual(list(change.items())[2:], [
            ("Event", "Mailbox attribute modified"), ("Mailbox name", "Dora"),
            ("Administrator name", "Boss"), ("Operation", "SET"),
            ("Attribute name", "defaultredirection"), ("Attribute value", "dora@elsewhere.test")])
        empty_add = self.records(Operation="ADD", **{"Attribute name": "Members", "Attribute value": ""})
        self.assertEqual(len(empty_add), 1)

    def test_set_dialogue_is_one_change_at_its_end(self):
        s = self.suite
        s.make_mailbox("Sally", users=["sally", "sal"],
                       attributes={"ClientType": "POP3: x", "Privileges": ["Monitor", "WriteLog"],
                                   "Note": "old"})
        config = ("Mailboxes", "Sally", "_Configuration.dat")
        users = ("Mailboxes", "Sally", "_Usernames.dat")
        before = self.read(*config)
        with self.client() as c:
            self.assertEqual(c.ask("SET MAILBOX Sally"), PROMPT["SET"])
            for line in ("Privileges: ReadAllMail", "Usernames: s.one", "privileges: Monitor",
                         "Usernames: S.Two", "Note", "Note: new", "Usernames: s.one"):
                c.send(line)
                self.assertEqual(c.line(), PROMPT["SET"], line)
            # Nothing has changed before the dialogue's end...
            self.assertEqual(self.read(*config), before)
            self.assertEqual(self.read(*users), b"sal\r\nsally\r\n")
            c.send(".")
            self.assertEqual(c.line(), DONE)
            # ...and then each attribute holds all the values its lines gave.
            self.assertEqual(self.read(*config),
                             b"ClientType: POP3: x\r\nPrivileges: ReadAllMail\r\n"
                             b"Privileges: Monitor\r\nNote: new\r\n")
            self.assertEqual(self.read(*users), b"s.one\r\nS.Two\r\n")
            self.assertEqual(self.read("Mailboxes", "Sally", "_Usernames.bak"), b"sal\r\nsally\r\n")

            # A line without a value leaves the attribute none.
            c.dialogue("SET MAILBOX Sally", "Note: gone", "Note", "Usernames")
            self.assertNotIn(b"Note", self.read(*config))
            self.assertFalse(os.path.exists(self.path(*users)))

        # A dialogue that ends without its "." changes nothing.
        def closed_records():
            return [r for r in self.suite.log_records("Errors")
                    if "Peer has closed network connection" in dict(r).values()]
        closed = len(closed_records())
        c = self.client()
        self.assertEqual(c.ask("SET MAILBOX Sally"), PROMPT["SET"])
        c.send("Privileges: Administration")
        self.assertEqual(c.line(), PROMPT["SET"])
        c.close()
        # The session has ended once its receiver has written the lost connection.
        wait_for(lambda: len(closed_records()) > closed, 30, what="the end of the session")
        self.assertNotIn(b"Administration", self.read(*config))
        records = [(r["Attribute name"], r.get("Attribute value"))
                   for r in self.records(Operation="SET", **{"Mailbox name": "Sally"})]
        self.assertEqual(records, [("Privileges", "ReadAllMail"), ("privileges", "Monitor"),
                                   ("Usernames", "s.one"), ("Usernames", "S.Two"),
                                   ("Usernames", "s.one"), ("Note", ""), ("Note", "new"),
                                   ("Note", "gone"), ("Note", ""), ("Usernames", "")])

    def test_set_that_cannot_be_written_fails_at_its_end(self):
        self.suite.make_mailbox("Brim", attributes={"Filler": ["f" * 900] * 4})
        before = self.read("Mailboxes", "Brim", "_Configuration.dat")
        with self.client() as c:
            self.assertEqual(c.ask("SET MAILBOX Brim"), PROMPT["SET"])
            c.send("Extra: " + "e" * 900)
            self.assertEqual(c.line(), PROMPT["SET"])
            c.send(".")
            self.assertEqual(c.line(), FAILED)
            # The session goes on.
            self.assertEqual(c.dialogue("SHOW MAILBOX Brim", "Extra"), [[VALUES, ".", PROMPT["SHOW"]]])
        self.assertEqual(self.read("Mailboxes", "Brim", "_Configuration.dat"), before)
        self.assertEqual(self.records(**{"Mailbox name": "Brim", "Attribute name": "Extra"}), [])

    def test_listings_are_sorted(self):
        s = self.suite
        for name in ("zeta", "Alpha", "mike", "Bravo"):
            s.make_mailbox(name + "@Sorted")
        for name in ("Zulu", "echo", "Delta"):
            os.makedirs(self.path("Logs", name), exist_ok=True)
        stamps = {"NEWEST00.821": 3000, "OLDEST00.821": 1000, "MIDDLE00.821": 2000}
        for name, stamp in stamps.items():
            self.write(MESSAGE, "Mailboxes", "Sorted", name)
            os.utime(self.path("Mailboxes", "Sorted", name), (1_700_000_000 + stamp,) * 2)
        with self.client() as c:
            answers = c.dialogue("SHOW MAILBOX Sorted", "Mailboxes", "Messages")
            self.assertEqual(answers[0], [VALUES, "Alpha@Sorted", "Bravo@Sorted", "mike@Sorted",
                                          "zeta@Sorted", ".", PROMPT["SHOW"]])
            self.assertEqual([line.split(":")[0] for line in answers[1][1:-2]],
                             ["Mailboxes/Sorted/OLDEST00.821", "Mailboxes/Sorted/MIDDLE00.821",
                              "Mailboxes/Sorted/NEWEST00.821"])
            logs = c.dialogue("SHOW LOG", "Logs")[0][1:-2]
            self.assertEqual(logs, sorted(logs, key=str.lower))
            self.assertEqual(c.dialogue("SHOW MAILBOX Sorted", "Mailboxes: 2")[0],
                             [VALUES, "Alpha@Sorted", "Bravo@Sorted", ".", PROMPT["SHOW"]])

    def test_server_attributes_defaults_and_lists(self):
        # What the harness wrote: the free ports of the POP3 and IMAP listeners.
        ports = self.read("_Configuration.dat")
        with self.client() as c:
            answers = c.dialogue("SHOW SERVER", "WorkPollInterval", "ClientTypes", "Aliases")
            self.assertEqual(answers[0], [VALUES, "15", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[1], [VALUES, "List: manually maintained mailing list",
                                          "POP3: Post Office Protocol", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[2], [VALUES, ".", PROMPT["SHOW"]])
            c.dialogue("SET SERVER", "WorkPollInterval: 20", "Aliases: [10.0.0.1]")
            c.dialogue("ADD SERVER", "Aliases: mail.example.test")
            self.assertEqual(self.read("_Configuration.dat"), ports +
                             b"WorkPollInterval: 20\r\nAliases: [10.0.0.1]\r\nAliases: mail.example.test\r\n")
            answers = c.dialogue("SHOW SERVER", "WorkPollInterval: 1", "aliases: 1", "Aliases: -3",
                                 "Attributes: 2")
            self.assertEqual(answers[0], [VALUES, "20", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[1], [VALUES, "[10.0.0.1]", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[2], [VALUES, "[10.0.0.1]", "mail.example.test", ".", PROMPT["SHOW"]])
            self.assertEqual(answers[3], [NAMES, "FirewallHost", "MailServerHost", ".", PROMPT["SHOW"]])
            c.dialogue("REMOVE SERVER", "WorkPollInterval", "Aliases")
        self.assertEqual(self.read("_Configuration.dat"), ports)
        record = self.records(Event="Server attribute modified", Operation="REMOVE")[0]
        self.assertNotIn("Mailbox name", record)
        self.assertEqual(record["Attribute value"], "")

    def test_settings_refuse_values_their_readers_cannot_use(self):
        port = "-InappropriateRequest Value must be a port number from 1 to 65535 or a service name"
        count = "-InappropriateRequest Value must be a whole number, 0 or more"
        seconds = "-InappropriateRequest Value must be a number of seconds"
        original = self.read("_Configuration.dat")
        self.addCleanup(self.write, original, "_Configuration.dat")
        cases = [
            # command, line, refusal (None: taken)
            ("SET", "Pop3InboundPort: notaport", port),
            ("SET", "Pop3InboundPort: 0", port),
            ("SET", "Pop3InboundPort: 65536", port),
            ("SET", "pop3inboundport: 110 111", port),
            ("ADD", "SmtpInboundPort: -25", port),
            ("SET", "ImapInboundPort: qlm-no-such-service", port),
            ("SET", "RouterMaximumHops: -5", count),
            ("ADD", "RouterMaximumHops: abc", count),
            ("SET", "WorkPollInterval: soon", seconds),
            ("SET", "Pop3InboundPort: pop3", None),       # a name of the services file
            ("SET", "SmtpInboundPort: 65535", None),
            ("SET", "ImapInboundPort: 1", None),
            ("SET", "RouterMaximumHops: 0", None),
            ("SET", "RouterMaximumHops: +40", None),
        ]
        with self.client() as c:
            for command, line, refusal in cases:
                with self.subTest(line):
                    name, value = line.split(": ", 1)
                    before_file = self.read("_Configuration.dat")
                    before_shown = c.dialogue("SHOW SERVER", name)
                    before_records = len(self.records(Event="Server attribute modified"))
                    answers = c.dialogue(command + " SERVER", line)
                    if refusal is not None:
                        # The refusal stands as the prompt; nothing changes
                        # and nothing is recorded.
                        self.assertEqual(answers, [[refusal]])
                        self.assertEqual(self.read("_Configuration.dat"), before_file)
                        self.assertEqual(c.dialogue("SHOW SERVER", name), before_shown)
                        self.assertEqual(len(self.records(Event="Server attribute modified")),
                                         before_records)
                    else:
                        self.assertEqual(answers, [[PROMPT[command]]])
                        self.assertEqual(c.dialogue("SHOW SERVER", name),
                                         [[VALUES, value, ".", PROMPT["SHOW"]]])
                        self.assertEqual(self.records(Event="Server attribute modified")[-1]
                                         ["Attribute value"], value)

    def test_defaulted_attributes_name_the_settings_without_a_value(self):
        original = self.read("_Configuration.dat")
        self.addCleanup(self.write, original, "_Configuration.dat")
        with self.client() as c:
            names = c.dialogue("SHOW SERVER", "DefaultedAttributes")[0]
            self.assertEqual(names[0], NAMES)
            self.assertIn("WorkPollInterval", names)
            self.assertIn("RouterMaximumHops", names)
            self.assertNotIn("Aliases", names)       # no default
            self.assertNotIn("ClientTypes", names)   # a list
            c.dialogue("SET SERVER", "WorkPollInterval: 15")
            after = c.dialogue("SHOW SERVER", "DefaultedAttributes", "WorkPollInterval")
            self.assertEqual(after[0], [n for n in names if n != "WorkPollInterval"])
            self.assertEqual(after[1], [VALUES, "15", ".", PROMPT["SHOW"]])
            self.assertEqual(c.dialogue("SET SERVER", "DefaultedAttributes: x"), [[NONWRITABLE]])

    def test_domain_and_log_attributes(self):
        with self.client() as c:
            answers = c.dialogue("SHOW DOMAIN never.seen.test", "RetryTime", "Domains", "Messages")
            self.assertEqual(answers, [[VALUES, ".", PROMPT["SHOW"]]] * 3)
            self.assertTrue(os.path.isdir(self.path("Domains", "test", "seen", "never")))
            self.assertEqual(c.dialogue("ADD DOMAIN Never.Seen.Test", "Relay: backup.test"),
                             [[PROMPT["ADD"]]])
            self.assertEqual(self.read("Domains", "test", "seen", "never", "_Configuration.dat"),
                             b"Relay: backup.test\r\n")
            self.assertEqual(c.dialogue("SHOW DOMAIN test", "Domains"),
                             [[VALUES, "example.test", "seen.test", ".", PROMPT["SHOW"]]])
            self.assertEqual(c.dialogue("SHOW DOMAIN seen.test", "Domains")[0][1], "never.seen.test")
            os.makedirs(self.path("Domains", "[10", "1"), exist_ok=True)
            self.assertEqual(c.dialogue("SHOW DOMAIN [10", "Domains")[0][1], "[10.1")

            logs = c.dialogue("SHOW LOG", "Logs")[0]
            for name in ("AdministrationOperations", "Errors", "Security"):
                self.assertIn(name, logs)
            self.assertEqual(c.ask("SHOW LOG Nonexistent"), NOSUCH)
            c.dialogue("SET LOG errors", "Keep: 5")
            self.assertEqual(self.read("Logs", "Errors", "_Configuration.dat"), b"Keep: 5\r\n")
        record = self.records(Event="Log attribute modified")[0]
        self.assertEqual(record["Log name"], "errors")
        self.assertEqual(self.records(Event="Domain attribute modified")[0]["Domain name"], "Never.Seen.Test")

    def test_environment(self):
        with self.client() as c:
            answers = c.dialogue("SHOW ENVIRONMENT", "Addresses", "Attributes", "Nothing",
                                 "hostname", "FullyQualifiedDomainName")
            self.assertIn("[127.0.0.1]", answers[0])
            self.assertEqual(len(answers[3]), 4)
            self.assertEqual(answers[4], [VALUES, self.host(), ".", PROMPT["SHOW"]])
            self.assertEqual(answers[1], [NAMES, "Hostname", "Domain", "FullyQualifiedDomainName",
                                          "Addresses", "DnsAddresses", "Attributes", ".",
                                          PROMPT["SHOW"]])
            self.assertEqual(answers[2], [VALUES, ".", PROMPT["SHOW"]])

    def test_refusals_stand_as_the_prompt(self):
        with self.client() as c:
            self.assertEqual(c.ask("ADD MAILBOX Carol"), PROMPT["ADD"])
            for line in ("Mailboxes: x", "Pop3LockedOutUntil: x", "Messages: x", "Attributes: x"):
                c.send(line)
                self.assertEqual(c.line(), NONWRITABLE, line)
            c.send("")          # an empty name: the prompt again
            self.assertEqual(c.line(), PROMPT["ADD"])
            c.send("X" * 1500 + ": long")
            self.assertEqual(c.line(), OPERAND)
            c.sock.sendall(b"Nul: cut\x00here\r\n")
            self.assertEqual(c.line(), OPERAND)
            c.send(".")
            self.assertEqual(c.line(), DONE)
            self.assertEqual(c.ask("SHOW NOTHING"), OPERAND)
        config = self.path("Mailboxes", "Carol", "_Configuration.dat")
        written = self.read(config) if os.path.exists(config) else b""
        self.assertNotIn(b"XXXX", written)
        self.assertNotIn(b"Nul", written)

    def test_change_beyond_the_attribute_file_limit_is_refused(self):
        self.suite.make_mailbox("Full")
        with self.client() as c:
            c.dialogue("ADD MAILBOX Full", *["Filler: " + "f" * 900] * 4)
            before = self.read("Mailboxes", "Full", "_Configuration.dat")
            self.assertEqual(c.dialogue("ADD MAILBOX Full", "Filler: " + "g" * 900), [[FAILED]])
            self.assertEqual(c.dialogue("SET MAILBOX Full", "Extra: value"), [[PROMPT["SET"]]])
        after = self.read("Mailboxes", "Full", "_Configuration.dat")
        self.assertEqual(after, before + b"Extra: value\r\n")
        self.assertEqual(len(self.records(**{"Mailbox name": "Full", "Attribute name": "Filler"})), 4)
        self.assertTrue(any(dict(r).get("Error") == "Attribute file would be too large"
                            for r in self.suite.log_records("Errors")))

    def test_imap_lockout_and_reset_mailbox(self):
        s = self.suite
        s.make_mailbox("Locked", attributes={"ImapLockedOutUntil": date_text(time.time() + 3600),
                                             "ClientType": "IMAP: x"})
        s.make_mailbox("Expired", attributes={"ImapLockedOutUntil": date_text(time.time() - 60)})
        with self.client() as c:
            answers = c.dialogue("SHOW MAILBOX Locked", "ImapLockedOutUntil")
            self.assertEqual(len(answers[0]), 4)
            self.assertEqual(c.dialogue("SHOW MAILBOX Expired", "ImapLockedOutUntil"),
                             [[VALUES, ".", PROMPT["SHOW"]]])
            self.assertFalse(os.path.exists(self.path("Mailboxes", "Expired", "_Configuration.dat")))
            self.assertEqual(c.ask("RESET MAILBOX locked"), "+OK Mailbox has been reset")
        self.assertEqual(self.read("Mailboxes", "Locked", "_Configuration.dat"), b"ClientType: IMAP: x\r\n")

    # -- rights ----------------------------------------------------------------
    def test_rights_table(self):
        s = self.suite
        self.write(MESSAGE, "Mailboxes", "Carol", "RIGHTS01.821")
        self.write(MESSAGE, "Mailboxes", "Plain", "RIGHTS02.821")
        carol_msg = "SHOW MESSAGE Mailboxes/Carol/RIGHTS01.821"
        plain_msg = "SHOW MESSAGE Mailboxes/Plain/RIGHTS02.821"
        S, A = PROMPT["SHOW"], PROMPT["SET"]
        table = [
            # command                              boss      mon       reader    plain
            ("CREATE MAILBOX Carol", ("-WrongObjectState Mailbox already exists", NORIGHT, NORIGHT, NORIGHT)),
            ("DELETE MAILBOX Nobody", ("-NoSuchObject Mailbox does not exist", NORIGHT, NORIGHT, NORIGHT)),
            ("DELETE MESSAGE Router/NOFILE00.821", (NOMESSAGE, NORIGHT, NORIGHT, NORIGHT)),
            ("RESET MAILBOX Carol", ("+OK Mailbox has been reset", NORIGHT, NORIGHT, NORIGHT)),
            ("RESET DOMAIN rights.test", ("+OK Domain will be retried", NORIGHT, NORIGHT, NORIGHT)),
            ("RESET MESSAGE Mailboxes/Carol/NOFILE00.821", (NOMESSAGE,) * 4),
            ("SHOW SERVER", (S, S, NORIGHT, NORIGHT)),
            ("SET SERVER", (A, NORIGHT, NORIGHT, NORIGHT)),
            ("SHOW ENVIRONMENT", (S, S, NORIGHT, NORIGHT)),
            ("SHOW LOG", (S, S, NORIGHT, NORIGHT)),
            ("SHOW DOMAIN rights.test", (S, S, NORIGHT, NORIGHT)),
            ("SET DOMAIN rights.test", (A, NORIGHT, NORIGHT, NORIGHT)),
            ("SHOW MAILBOX Carol", (S, S, NORIGHT, NORIGHT)),
            ("SET MAILBOX Carol", (A, NORIGHT, NORIGHT, NORIGHT)),
            ("SHOW MAILBOX Nobody", (NOSUCH, NOSUCH, NORIGHT, NORIGHT)),
            ("SHOW MAILBOX plain", (S, S, NORIGHT, S)),
            ("SET MAILBOX PLAIN", (A, NORIGHT, NORIGHT, A)),
            (carol_msg, (S, NOMESSAGE, S, NOMESSAGE)),
            (plain_msg, (S, NOMESSAGE, S, S)),
            ("TEST SERVER", ("+OK Test report ends with '.'",) * 2 + (NORIGHT, NORIGHT)),
        ]
        for login, column in zip(("boss", "mon", "reader", "plain"), range(4)):
            with self.client(login) as c:
                for command, expected in table:
                    reply = c.ask(command)
                    self.assertEqual(reply, expected[column], (login, command))
                    if reply in PROMPTS:
                        c.send(".")
                        self.assertEqual(c.line(), DONE)
                    elif reply.startswith("+OK Test report"):
                        while c.line() != ".":
                            pass
                        # The name server knows no names, so the look-up
                        # of the host's own name fails.
                        self.assertEqual(c.line(), "#ObjectAccessFailed At least one test failed", login)
        # Without the right nothing is looked up or made.
        with self.client("plain") as c:
            self.assertEqual(c.ask("SHOW DOMAIN fresh.rights.test"), NORIGHT)
            self.assertEqual(c.ask("ADD LOG Brandnew"), NORIGHT)
        self.assertFalse(os.path.exists(self.path("Domains", "test", "rights", "fresh")))
        self.assertTrue(os.path.exists(self.path("Mailboxes", "Carol", "RIGHTS01.821")))

    def test_own_login_attributes(self):
        self.write(MESSAGE, "Mailboxes", "Plain", "OWNMSG01.821")
        with self.client("plain") as c:
            answers = c.dialogue("SHOW MAILBOX Plain", "Password", "Mailboxes", "Messages",
                                 "Privileges", "Unlisted")
            self.assertEqual(answers[0], [NORIGHT])
            self.assertEqual(answers[1], [NORIGHT])
            self.assertEqual(answers[2][0], VALUES)
            self.assertIn("Mailboxes/Plain/OWNMSG01.821: " +
                          date_text(os.path.getmtime(self.path("Mailboxes", "Plain", "OWNMSG01.821"))),
                          answers[2])
            self.assertEqual(answers[3], [VALUES, ".", PROMPT["SHOW"]])
            self.assertEqual(answers[4], [NORIGHT])
            answers = c.dialogue("SET MAILBOX plain", "Privileges: Administration", "Usernames: root",
                                 "DefaultRedirection: me@else.test", "Members: friend@x.test",
                                 "Password: Clear: plainpw")
            self.assertEqual(answers, [[NORIGHT], [NORIGHT], [PROMPT["SET"]], [PROMPT["SET"]],
                                       [PROMPT["SET"]]])
        config = self.read("Mailboxes", "Plain", "_Configuration.dat")
        self.assertNotIn(b"Privileges", config)
        self.assertIn(b"DefaultRedirection: me@else.test\r\n", config)
        self.assertEqual(self.read("Mailboxes", "Plain", "_Usernames.dat"), b"plain\r\n")

    # -- messages --------------------------------------------------------------
    def test_show_message_parts(self):
        self.write(MESSAGE, "Mailboxes", "Boss", "PARTS001.821")
        ident = "Mailboxes/Boss/PARTS001.821"
        listing = ident + ": " + date_text(os.path.getmtime(self.path("Mailboxes", "Boss", "PARTS001.821")))
        with self.client("reader") as c:
            answers = c.dialogue("SHOW MESSAGE " + listing, "Text", "Text: 2", "ReportTarget",
                                 "Recipients", "Header", "HeaderFields", "Body", "header-subject",
                                 "Header-Received", "Header-Subject: 1", "UpdateTime", "Attributes",
                                 "Nothing")
        body = lambda lines: [VALUES] + lines + [".", PROMPT["SHOW"]]
        header = MESSAGE_LINES[4:10]
        self.assertEqual(answers[0], body(MESSAGE_LINES))
        self.assertEqual(answers[1], body(MESSAGE_LINES[:2]))
        self.assertEqual(answers[2], body(["<sender@remote.test>"]))
        self.assertEqual(answers[3], body(["<boss@localhost>", "<carol@localhost>"]))
        self.assertEqual(answers[4], body(header))
        self.assertEqual(answers[5], body(["Received", "Subject", "From"]))
        self.assertEqual(answers[6], body(["First line", "..dotted", "Last"]))
        self.assertEqual(answers[7], body(["Subject: Quarterly", "\tfigures"]))
        self.assertEqual(answers[8], body(header[:3]))
        self.assertEqual(answers[9], body(["Subject: Quarterly"]))
        self.assertEqual(answers[10], body([listing.split(": ", 1)[1]]))
        self.assertEqual(answers[11], [NAMES, "UpdateTime", "Text", "ReportTarget", "Recipients",
                                       "Header", "HeaderFields", "Body", "Attributes", ".",
                                       PROMPT["SHOW"]])
        self.assertEqual(answers[12], body([]))

    def test_show_message_delivered_over_smtp(self):
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            smtp.sendmail("sender@remote.test", ["carol@" + self.host()],
                          b"Subject: Over the wire\r\n\tand folded\r\nX-Tag: 7\r\n\r\n.leading dot\r\nend\r\n")

        def shown():
            # The message waits in "Router", or has been delivered to Carol.
            for name, data in self.message_contents():
                if b"Over the wire" not in data:
                    continue
                ident = os.path.relpath(name, self.suite.workspace)
                with self.client() as c:
                    if c.ask("SHOW MESSAGE " + ident) != PROMPT["SHOW"]:
                        continue
                    answers = []
                    for line in ("Header-Subject", "HeaderFields", "Body", "ReportTarget", "."):
                        c.send(line)
                        answers.append(c.answer())
                    # Taken by the router meanwhile: look again where it went.
                    if any(a[0].startswith("-NoSuchObject") for a in answers):
                        continue
                    return ident, answers
            return None
        ident, answers = wait_for(shown, what="the message over SMTP")
        self.assertEqual(answers[0], [VALUES, "Subject: Over the wire", "\tand folded", ".", PROMPT["SHOW"]])
        self.assertEqual(answers[1][:2], [VALUES, "Received"])
        self.assertEqual(answers[1][-4:], ["Subject", "X-Tag", ".", PROMPT["SHOW"]])
        self.assertEqual(answers[2], [VALUES, "..leading dot", "end", ".", PROMPT["SHOW"]])
        self.assertEqual(answers[3], [VALUES, "<sender@remote.test>", ".", PROMPT["SHOW"]])
        self.assertTrue(ident.startswith(("Router/", "Mailboxes/")), ident)

    def test_identifiers_name_only_queued_message_files(self):
        self.write(b"x\r\n", "Logs", "Errors", "123.log")
        self.write(MESSAGE, "Mailboxes", "Boss", "IDENT001.821")
        refused = ["Mailboxes/Boss/_Configuration.dat", "Mailboxes/Boss/_Usernames.dat",
                   "Mailboxes/_Usernames.idx", "Logs/Errors/123.log", "_Configuration.dat",
                   "Mailboxes/Boss/../Boss/IDENT001.821", "Router/../Mailboxes/Boss/IDENT001.821",
                   "Mailboxes/IDENT001.821", "Boss/IDENT001.821", "Mailboxes//Boss/IDENT001.821",
                   "/Mailboxes/Boss/IDENT001.821", "Mailboxes/Boss/.IDENT001.821",
                   "Mailboxes/Boss/@folders/IDENT001.821", ""]
        with self.client() as c:
            for ident in refused:
                for command in ("SHOW", "DELETE", "RESET"):
                    self.assertEqual(c.ask("%s MESSAGE %s" % (command, ident)), NOMESSAGE,
                                     (command, ident))
            self.assertEqual(c.ask("SHOW MESSAGE Mailboxes\\Boss\\IDENT001.821"), PROMPT["SHOW"])
            c.send(".")
            self.assertEqual(c.line(), DONE)
        self.assertTrue(os.path.exists(self.path("Mailboxes", "Boss", "_Configuration.dat")))
        self.assertTrue(os.path.exists(self.path("Logs", "Errors", "123.log")))
        self.assertTrue(os.path.exists(self.path("Mailboxes", "Boss", "IDENT001.821")))

    def test_delete_message_reports_to_the_sender(self):
        self.write(MESSAGE, "Mailboxes", "Carol", "DELETE01.821")
        self.write(MESSAGE.replace(b"sender@", b"dead@"), "Mailboxes", "DeadLetters", "DELETE02.821")
        with self.client() as c:
            self.assertEqual(c.ask("DELETE MESSAGE Mailboxes/Carol/DELETE01.821"), "+OK Message deleted")
            self.assertEqual(c.ask("DELETE MESSAGE Mailboxes/DeadLetters/DELETE02.821"),
                             "+OK Message deleted")
            self.assertEqual(c.ask("DELETE MESSAGE Mailboxes/Carol/DELETE01.821"), NOMESSAGE)
        self.assertFalse(os.path.exists(self.path("Mailboxes", "Carol", "DELETE01.821")))
        self.assertFalse(os.path.exists(self.path("Mailboxes", "DeadLetters", "DELETE02.821")))

        # remote.test does not exist here: the router soon makes a dead
        # letter of the report, which holds it whole after "The rejected
        # message follows:".  Whichever of the two a walk finds will do.
        def report(address):
            for _, data in self.message_contents():
                if b"Subject: Undeliverable mail" not in data:
                    continue
                if b"RCPT TO:<%s>" % address in data or b"\r\nTo: %s\r\n" % address in data:
                    return data
            return None
        data = wait_for(lambda: report(b"sender@remote.test"), what="the report")
        host = self.host().encode()
        self.assertIn(b"\r\n\r\nMessage was deleted by operator <boss@%s>\r\n\r\n" % host, data)
        self.assertIn(b"\r\n%s unable to deliver mail to the following recipient(s):\r\n" % host, data)
        self.assertIn(b"\r\n\r\nThe rejected message follows:\r\n\r\n", data)
        self.assertIn(b"Subject: Quarterly\r\n", data)
        self.assertIsNone(report(b"dead@remote.test"))
        record = self.records(Event="Message deleted by administrator")
        self.assertEqual(sorted(r["Filename"] for r in record),
                         [self.path("Mailboxes", "Carol", "DELETE01.821"),
                          self.path("Mailboxes", "DeadLetters", "DELETE02.821")])

    def test_reset_message_sends_a_copy_for_reprocessing(self):
        self.write(MESSAGE.replace(b"RCPT TO:<carol@localhost>\r\n", b""),
                   "Mailboxes", "Carol", "RESET001.821")
        self.write(MESSAGE, "Mailboxes", "Plain", "RESET002.821")
        with self.client("plain") as c:
            # Without the right only the own mailbox counts.
            self.assertEqual(c.ask("RESET MESSAGE Mailboxes/Carol/RESET001.821"), NOMESSAGE)
            self.assertEqual(c.ask("RESET MESSAGE Mailboxes/Carol/RESET002.821"),
                             "+OK Message sent for reprocessing")
        self.assertFalse(os.path.exists(self.path("Mailboxes", "Plain", "RESET002.821")))
        with self.client() as c:
            self.assertEqual(c.ask("RESET MESSAGE Mailboxes/Carol/RESET001.821"),
                             "+OK Message sent for reprocessing")
        self.assertFalse(os.path.exists(self.path("Mailboxes", "Carol", "RESET001.821")))

        def copies():
            # One walk can meet a file twice (before and after a move): the
            # copies are told apart by the administrator who sent them.
            found = set()
            for _, data in self.message_contents():
                if b"Subject: Quarterly" in data and b" administrator " in data:
                    found.add(data.split(b" administrator ")[1].split(b"@")[0])
            return found if len(found) >= 2 else None
        self.assertEqual(wait_for(copies, what="the re-processed copies"), {b"boss", b"plain"})
        self.assertEqual(sorted(r["Administrator name"] for r in
                                self.records(Event="Message sent for reprocessing")), ["Boss", "Plain"])

    def test_reset_domain_and_test_domain(self):
        with self.client("mon") as c:
            self.assertEqual(c.ask("TEST DOMAIN nowhere.test"), "+OK Test report ends with '.'")
            report = []
            while True:
                line = c.line()
                if line == ".":
                    break
                report.append(line)
            self.assertEqual(report[0], "Checking access to domain nowhere.test")
            self.assertEqual(c.line(), "#ObjectAccessFailed At least one test failed")
        with self.client() as c:
            self.assertEqual(c.ask("RESET DOMAIN retry.test"), "+OK Domain will be retried")
        self.assertTrue(os.path.isdir(self.path("Domains", "test", "retry")))


if __name__ == "__main__":
    unittest.main()
