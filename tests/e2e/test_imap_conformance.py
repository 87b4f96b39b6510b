"""Unmodified clients against the suite as a user starts it: the mail server
and the IMAP server, mailboxes made over the administration protocol and
mail delivered over SMTP. imaplib walks every command with its expected
answer, curl lists, fetches, searches and appends, fetchmail hands each
message to a delivery program as it was sent, and afterwards the "Errors"
log holds nothing unexpected."""

import email.utils
import imaplib
import os
import re
import shutil
import smtplib
import stat
import subprocess
import time
import unittest

from harness import wait_for
from imap_support import admin_session, start_with_imap_mailboxes

# "Postmaster" may use the server's TEST command (the marker of the
# "Errors" log).
ACCOUNTS = ("walker", "curly", "keeper", "taker", "waiter", "Postmaster")
imaplib.Commands.setdefault("TEST", ("NONAUTH", "AUTH", "SELECTED"))
SELF_TEST_ERRORS = {"Local hostname has no domain name component", "Can't submit DNS query",
                    "Can't connect to target host"}


def message(n, subject, body=None, sender="sender@example.org", to="user@example.com"):
    """A small message as a client would send it over SMTP."""
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <m%d@example.org>\r\n"
            "\r\n%s" % (sender, to, subject, email.utils.formatdate(1600000000 + n * 86400),
                        n, body or "body of message %d\r\nsecond line\r\n" % n)).encode()


class ConformanceCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.suite = start_with_imap_mailboxes(ACCOUNTS)

        def index_serves():
            with cls.admin() as c:
                return all(c.ask("LOOKUP " + name) == "+OK " + name for name in ACCOUNTS)
        wait_for(index_serves, 60, 0.5, "the new mailboxes in the delivery index")

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    @classmethod
    def admin(cls):
        return admin_session(cls.suite)

    def send(self, to, *bodies):
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=60) as smtp:
            for body in bodies:
                smtp.sendmail("sender@example.org", [to], body)

    def imap(self, name):
        m = imaplib.IMAP4("127.0.0.1", self.suite.imap_port(), timeout=60)
        m.login(name, "pw-" + name)
        return m

    def wait_inbox(self, name, count):
        """Waits until INBOX holds count messages (the fetcher runs while a
        session is logged in); returns the bytes of each in UID order."""
        m = self.imap(name)
        try:
            def ready():
                typ, data = m.select("INBOX", readonly=True)
                return typ == "OK" and int(data[0]) >= count
            wait_for(ready, 60, 0.5, "delivery to INBOX of " + name)
            typ, data = m.uid("FETCH", "1:*", "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            return [part[1] for part in data if isinstance(part, tuple)]
        finally:
            m.logout()

    def assert_no_unexpected_errors(self):
        """The "Errors" log holds only what the reaper's self-test finds at
        start: a host without a domain name or a name server, and the IMAP
        listener probed before it listens.  The IMAP server sends its
        records to the mail server, which writes them: a marker record it
        is asked for last (TEST EVENT), once in the log, shows that every
        record it sent before is there too."""
        marker = "log-marker-%d.dat" % time.monotonic_ns()
        m = self.imap("Postmaster")
        try:
            typ, _ = m._simple_command("TEST", "EVENT", "FILE", "OPEN", "TMPFILE", marker)
            self.assertEqual(typ, "OK")
        finally:
            m.logout()

        def records():
            found = [dict(r) for r in self.suite.log_records("Errors")]
            return found if any(r.get("Filename") == marker for r in found) else None
        unexpected = [r for r in wait_for(records, 30, 0.1, "the marker in the Errors log")
                      if r.get("Filename") != marker
                      and (r.get("Module") != "Reaper" or r.get("Error") not in SELF_TEST_ERRORS)]
        self.assertEqual(unexpected, [])


def run(call):
    """A command's (type, data); a tagged BAD, which imaplib raises, as
    ("BAD", [text])."""
    try:
        return call()
    except imaplib.IMAP4.error as e:
        return "BAD", [str(e).encode()]


def numbers(text):
    """A check of a SEARCH answer: the numbers, in order."""
    return lambda lines: len(lines) == 1 and lines[0].split() == text.split()


def flat(data):
    """Untagged data as text lines (literals joined to their line)."""
    out = []
    for part in data:
        if isinstance(part, tuple):
            out.append((part[0] + part[1]).decode(errors="replace"))
        elif part is not None and part != b")":
            out.append(part.decode(errors="replace"))
    return out


class Walk(ConformanceCase):
    """imaplib through every command the server has, each with its answer,
    while a second session and a later login see the same store."""

    def check(self, steps):
        for label, call, typ, expected in steps:
            with self.subTest(step=label):
                got_typ, data = run(call)
                self.assertEqual(got_typ, typ, (label, data))
                if callable(expected):
                    self.assertTrue(expected(flat(data)), (label, data))
                elif isinstance(expected, str):
                    self.assertRegex(" | ".join(flat(data)), expected)
                elif expected is not None:
                    self.assertEqual(flat(data), expected)

    def test_every_command(self):
        subjects = ("alpha", "beta", "gamma")
        for n, subject in enumerate(subjects, 1):
            self.send("walker", message(n, subject))
            self.wait_inbox("walker", n)
        a = self.imap("walker")
        b = self.imap("walker")
        self.addCleanup(b.logout)
        appended = message(9, "appended", "kept as given\r\n")
        fresh = imaplib.IMAP4("127.0.0.1", self.suite.imap_port(), timeout=60)
        self.check([
            ("CAPABILITY before LOGIN", fresh.capability, "OK", ["IMAP4rev1 IMAP4 UIDPLUS"]),
            ("LOGIN refused", lambda: fresh._simple_command("LOGIN", "walker", '"wrong"'), "NO",
             r"Login refused"),
            ("LOGIN", lambda: fresh.login("walker", "pw-walker"), "OK", None),
            ("LOGOUT at once", fresh.logout, "BYE", None),
        ])
        self.check([
            ("CAPABILITY", a.capability, "OK", ["IMAP4rev1 IMAP4 UIDPLUS"]),
            ("NOOP", a.noop, "OK", None),
            ("CREATE a/b", lambda: a.create("Projects/2024"), "OK", None),
            ("CREATE superior made with it", lambda: a.create("Projects"), "NO", r"Folder already exists"),
            ("CREATE INBOX", lambda: a.create("INBOX"), "BAD", r"INBOX may not be created"),
            ("LIST *", lambda: a.list('""', "*"), "OK",
             ['() "/" INBOX', '() "/" Projects', '() "/" Projects/2024']),
            ("LIST %", lambda: a.list('""', "%"), "OK", ['() "/" INBOX', '() "/" Projects']),
            # The reference and the pattern make "Projects/*".
            ("LIST with a reference", lambda: a.list('"Projects/"', "*"), "OK", ['() "/" Projects/2024']),
            ("LIST empty pattern", lambda: a.list('""', '""'), "OK", ['(\\Noselect) "/" ""']),
            ("SUBSCRIBE", lambda: a.subscribe("Projects"), "OK", None),
            ("SUBSCRIBE again", lambda: a.subscribe("Projects"), "NO", r"already exists"),
            ("LSUB", lambda: a.lsub('""', "*"), "OK", ['() "/" Projects']),
            ("UNSUBSCRIBE", lambda: a.unsubscribe("Projects"), "OK", None),
            ("UNSUBSCRIBE again", lambda: a.unsubscribe("Projects"), "NO", r"does not exist"),
            ("LSUB empty", lambda: a.lsub('""', "*"), "OK", []),
            ("CREATE with a blank", lambda: a.create('"Old Mail"'), "OK", None),
            ("LIST quotes it", lambda: a.list('""', "Old*"), "OK", ['() "/" "Old Mail"']),
            ("STATUS quotes it", lambda: a.status('"Old Mail"', "(MESSAGES)"), "OK", ['"Old Mail" (MESSAGES 0)']),
            ("DELETE with a blank", lambda: a.delete('"Old Mail"'), "OK", None),
            ("RENAME", lambda: a.rename("Projects/2024", "Archive"), "OK", None),
            ("RENAME missing", lambda: a.rename("Nowhere", "Else"), "NO", r"Folder does not exist"),
            ("LIST after RENAME", lambda: a.list('""', "*"), "OK",
             ['() "/" Archive', '() "/" INBOX', '() "/" Projects']),
            ("STATUS", lambda: a.status("INBOX", "(MESSAGES RECENT UIDNEXT UNSEEN)"), "OK",
             ["INBOX (MESSAGES 3 RECENT 3 UIDNEXT 4 UNSEEN 3)"]),
            ("STATUS UIDVALIDITY", lambda: a.status("Archive", "(UIDVALIDITY)"), "OK",
             r"^Archive \(UIDVALIDITY \d+\)$"),
            ("STATUS missing", lambda: a.status("Nowhere", "(MESSAGES)"), "NO", r"Folder does not exist"),
            ("APPEND", lambda: a.append("Archive", "(\\Flagged)", '"17-Dec-2026 10:00:00 +0000"', appended),
             "OK", r"^\[APPENDUID \d+ 1\]"),
            ("APPEND missing", lambda: a.append("Nowhere", None, None, appended), "NO", r"^\[TRYCREATE\]"),
            ("APPEND bad date", lambda: a.append("Archive", None, '"17-Dec-2026"', appended),
             "BAD", r"Command is malformed"),
            ("SELECT", lambda: a.select("INBOX"), "OK", ["3"]),
            ("SELECT data", lambda: ("OK", a.response("UIDVALIDITY")[1]), "OK", r"^\d+$"),
            # The session holds the \Recent its SELECT announced.
            ("STATUS of the selected folder", lambda: a.status("INBOX", "(MESSAGES RECENT UNSEEN)"), "OK",
             ["INBOX (MESSAGES 3 RECENT 3 UNSEEN 3)"]),
            ("FETCH", lambda: a.fetch("1:*", "(UID FLAGS)"), "OK",
             ["1 (UID 1 FLAGS (\\Recent))", "2 (UID 2 FLAGS (\\Recent))",
              "3 (UID 3 FLAGS (\\Recent))"]),
            ("FETCH header field", lambda: a.fetch("2", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"), "OK",
             [r"2 (BODY[HEADER.FIELDS (SUBJECT)] {17}Subject: beta" + "\r\n\r\n"]),
            ("FETCH body sets \\Seen", lambda: a.fetch("1", "(BODY[TEXT])"), "OK",
             lambda d: "body of message 1" in d[0] and "\\Seen" in "".join(d)),
            ("FETCH missing", lambda: a.fetch("9", "(FLAGS)"), "NO", r"Specified message\(s\) not found"),
            ("FETCH bad set", lambda: a.fetch("1:x", "(FLAGS)"), "BAD", r"Message set specifier not valid"),
            ("STORE +FLAGS", lambda: a.store("2", "+FLAGS", "(\\Flagged)"), "OK",
             ["2 (FLAGS (\\Flagged \\Recent))"]),
            ("STORE -FLAGS.SILENT", lambda: a.store("2", "-FLAGS.SILENT", "(\\Flagged)"), "OK", []),
            ("STORE FLAGS", lambda: a.store("3", "FLAGS", "(\\Deleted \\Answered)"), "OK",
             ["3 (FLAGS (\\Answered \\Deleted \\Recent))"]),
            # A keyword is valid; the store keeps none (PERMANENTFLAGS says so).
            ("STORE keyword", lambda: a.store("1", "+FLAGS", "(work)"), "OK",
             ["1 (FLAGS (\\Seen \\Recent))"]),
            ("SEARCH", lambda: a.search(None, "SUBJECT", "beta"), "OK", numbers("2")),
            ("SEARCH flags", lambda: a.search(None, "OR", "SEEN", "DELETED"), "OK", numbers("1 3")),
            ("SEARCH none", lambda: a.search(None, "FLAGGED"), "OK", numbers("")),
            ("UID SEARCH", lambda: a.uid("SEARCH", "UNDELETED"), "OK", numbers("1 2")),
            ("UID FETCH", lambda: a.uid("FETCH", "2:3", "(FLAGS)"), "OK",
             ["2 (FLAGS (\\Recent) UID 2)", "3 (FLAGS (\\Answered \\Deleted \\Recent) UID 3)"]),
            # A UID that names no message is no error.
            ("UID FETCH beyond", lambda: a.uid("FETCH", "99", "(FLAGS)"), "OK", []),
            ("UID STORE", lambda: a.uid("STORE", "2", "+FLAGS", "(\\Answered)"), "OK",
             ["2 (FLAGS (\\Answered \\Recent) UID 2)"]),
            ("COPY", lambda: a.copy("1:2", "Archive"), "OK", None),
            ("COPYUID", lambda: ("OK", a.response("COPYUID")[1]), "OK", r"^\d+ 1:2 2:3$"),
            ("UID COPY", lambda: a.uid("COPY", "3", "Archive"), "OK", None),
            ("COPY missing", lambda: a.copy("1", "Nowhere"), "NO", r"^\[TRYCREATE\]"),
            ("COPY none", lambda: a.copy("7", "Archive"), "NO", r"Specified message\(s\) not found"),
            ("other session selects", lambda: b.select("INBOX"), "OK", ["3"]),
            ("CHECK", a.check, "OK", None),
            ("EXPUNGE", a.expunge, "OK", ["3"]),
            ("other session told", lambda: (b.noop()[0], b.response("EXPUNGE")[1]), "OK", ["3"]),
            ("other session sees", lambda: b.fetch("1:*", "(UID FLAGS)"), "OK",
             ["1 (UID 1 FLAGS (\\Seen))", "2 (UID 2 FLAGS (\\Answered))"]),
            ("UID EXPUNGE", lambda: a.uid("EXPUNGE", "1:*"), "OK", []),
            ("CLOSE", a.close, "OK", None),
            ("EXAMINE", lambda: a.select("Archive", readonly=True), "OK", ["4"]),
            ("STORE read-only", lambda: a.store("1", "+FLAGS", "(\\Deleted)"), "NO",
             r"Cannot modify read-only folder"),
            ("EXPUNGE read-only", a.expunge, "NO", r"Cannot modify read-only folder"),
            ("FETCH read-only", lambda: a.fetch("1:*", "(FLAGS)"), "OK",
             ["1 (FLAGS (\\Flagged \\Recent))", "2 (FLAGS (\\Seen \\Recent))",
              "3 (FLAGS (\\Answered \\Recent))", "4 (FLAGS (\\Answered \\Deleted \\Recent))"]),
            ("APPEND kept its date", lambda: a.fetch("1", "(INTERNALDATE)"), "OK",
             ['1 (INTERNALDATE "17-Dec-2026 10:00:00 +0000")']),
            ("SELECT missing", lambda: a.select("Nowhere"), "NO", r"Folder does not exist"),
            ("SELECT again", lambda: a.select("Archive"), "OK", ["4"]),
            ("STORE all", lambda: a.store("1:3", "+FLAGS.SILENT", "(\\Deleted)"), "OK", []),
            ("CLOSE expunges", a.close, "OK", None),
            ("STATUS after CLOSE", lambda: a.status("Archive", "(MESSAGES)"), "OK", ["Archive (MESSAGES 0)"]),
            ("DELETE", lambda: a.delete("Archive"), "OK", None),
            ("DELETE INBOX", lambda: a.delete("INBOX"), "BAD", r"INBOX may not be deleted"),
            ("DELETE missing", lambda: a.delete("Archive"), "NO", r"Folder does not exist"),
            ("LIST at the end", lambda: a.list('""', "*"), "OK", ['() "/" INBOX', '() "/" Projects']),
            ("LOGOUT", a.logout, "BYE", None),
        ])
        # A new login and the session that stayed see one store.
        c = self.imap("walker")
        self.addCleanup(c.logout)
        self.assertEqual(c.select("INBOX"), ("OK", [b"2"]))
        seen = flat(c.fetch("1:*", "(UID FLAGS RFC822.SIZE)")[1])
        self.assertEqual(flat(b.fetch("1:*", "(UID FLAGS RFC822.SIZE)")[1]), seen)
        self.assertEqual([re.sub(r" RFC822.SIZE \d+", "", x) for x in seen],
                         ["1 (UID 1 FLAGS (\\Seen))", "2 (UID 2 FLAGS (\\Answered))"])
        self.assertEqual(flat(c.list('""', "*")[1]), ['() "/" INBOX', '() "/" Projects'])
        # The size a client is told is the size of what it then reads.
        typ, data = c.fetch("1:*", "(RFC822.SIZE BODY.PEEK[])")
        sized = [p for p in data if isinstance(p, tuple)]
        self.assertEqual(len(sized), 2)
        for head, body in sized:
            self.assertEqual(int(re.search(rb"RFC822.SIZE (\d+)", head).group(1)), len(body), head)
        self.assert_no_unexpected_errors()


class Curl(ConformanceCase):
    """curl's imap:// URLs: the folder list, a message by UID, a search and
    an upload read back byte for byte."""

    def curl(self, *args):
        cmd = ["curl", "-sS", "--max-time", "60", "--user", "curly:pw-curly", *args]
        out = subprocess.run(cmd, capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, (args, out.stderr))
        return out.stdout

    def url(self, path=""):
        return "imap://127.0.0.1:%d/%s" % (self.suite.imap_port(), path)

    def test_list_fetch_search_append(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        sent = [message(1, "first"), message(2, "second", "line\r\n.dotted\r\n" + "x" * 1500 + "\r\n")]
        for n, body in enumerate(sent, 1):
            self.send("curly", body)
            stored = self.wait_inbox("curly", n)
        m = self.imap("curly")
        self.assertEqual(m.create("Drafts")[0], "OK")
        m.logout()

        listing = self.curl(self.url()).decode().splitlines()
        self.assertEqual(sorted(listing), ['* LIST () "/" Drafts', '* LIST () "/" INBOX'])
        for uid, data in enumerate(stored, 1):
            with self.subTest(uid=uid):
                self.assertTrue(data.endswith(sent[uid - 1]))
                self.assertEqual(self.curl(self.url("INBOX;UID=%d" % uid)), data)
        cases = [("SEARCH SUBJECT second", [b"2"]), ("SEARCH ALL", [b"1", b"2"]),
                 ("SEARCH OR SUBJECT first FROM nobody", [b"1"]), ("UID SEARCH TEXT dotted", [b"2"]),
                 ("SEARCH SUBJECT nothing", [])]
        for command, found in cases:
            with self.subTest(command=command):
                words = self.curl(self.url("INBOX"), "-X", command).split()
                self.assertEqual(words[:2], [b"*", b"SEARCH"])
                self.assertEqual(words[2:], found)

        upload = os.path.join(self.suite.dir, "upload.eml")
        text = message(3, "uploaded", "made by curl\r\n\r\nwith an empty line\r\n")
        with open(upload, "wb") as f:
            f.write(text)
        self.curl("-T", upload, self.url("Drafts"))
        self.assertEqual(self.curl(self.url("Drafts;UID=1")), text)
        m = self.imap("curly")
        self.assertEqual(m.status("Drafts", "(MESSAGES UNSEEN)")[1], [b"Drafts (MESSAGES 1 UNSEEN 0)"])
        m.logout()
        self.assert_no_unexpected_errors()


MDA = """#!/bin/sh
# Writes the message on standard input to a new file in the folder given.
f=$(mktemp "$1/msg.XXXXXX") && cat > "$f"
"""


class Fetchmail(ConformanceCase):
    """fetchmail over IMAP hands every message to its delivery program as it
    was sent, with --keep (the messages stay, seen) and without (they go)."""

    def run_fetchmail(self, name, keep):
        d = os.path.join(self.suite.dir, "fetchmail-" + name)
        out = os.path.join(d, "out")
        os.makedirs(out, exist_ok=True)
        mda = os.path.join(d, "mda")
        with open(mda, "w") as f:
            f.write(MDA)
        os.chmod(mda, 0o755)
        rc = os.path.join(d, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 protocol IMAP port %d auth password\n'
                    '  user "%s" there with password "pw-%s" is "local" here\n'
                    '  options no rewrite sslproto "" %s\n  mda "%s %s"\n'
                    % (self.suite.imap_port(), name, name, "keep" if keep else "nokeep", mda, out))
        os.chmod(rc, stat.S_IRUSR | stat.S_IWUSR)
        args = ["fetchmail", "-f", rc, "--nosyslog", "-N", "-v"] + (["--keep"] if keep else [])
        result = subprocess.run(args, capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, HOME=d))
        delivered = []
        for n in sorted(os.listdir(out)):
            with open(os.path.join(out, n), "rb") as f:
                delivered.append(f.read())
            os.remove(os.path.join(out, n))
        return result, delivered

    def assert_as_sent(self, sent, delivered):
        """Each message arrives once, whole, behind header lines that the
        servers and fetchmail put on top."""
        self.assertEqual(len(delivered), len(sent))
        for body in sent:
            want = body.replace(b"\r\n", b"\n")
            found = [d for d in delivered if d.replace(b"\r\n", b"\n").endswith(want)]
            self.assertEqual(len(found), 1, (body[:200], delivered))
            added = found[0].replace(b"\r\n", b"\n")[:-len(want)]
            self.assertNotIn(b"\n\n", added)
            self.assertTrue(re.match(rb"^([\x21-\x39\x3b-\x7e]+:.*\n([ \t].*\n)*)*$", added), added)

    def inbox(self, name):
        """The number of messages in INBOX and the flags of each."""
        m = self.imap(name)
        try:
            typ, data = m.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            if data == [b"0"]:
                return 0, []
            return int(data[0]), flat(m.fetch("1:*", "(FLAGS)")[1])
        finally:
            m.logout()

    def test_keep_and_remove(self):
        if shutil.which("fetchmail") is None:
            self.skipTest("fetchmail is not installed")
        cases = [("keeper", True), ("taker", False)]
        for name, keep in cases:
            with self.subTest(account=name):
                sent = [message(1, "one for " + name),
                        message(2, "two", ".starts with a dot\r\n..two dots\r\n" + "y" * 2500 + "\r\nend\r\n"),
                        message(3, "three", "\r\n\r\nafter blank lines\r\n", to="a@example.com, b@example.com")]
                for n, body in enumerate(sent, 1):
                    self.send(name, body)
                    self.wait_inbox(name, n)
                result, delivered = self.run_fetchmail(name, keep)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assert_as_sent(sent, delivered)
                if keep:
                    self.assertEqual(self.inbox(name), (3, ["%d (FLAGS (\\Seen))" % i for i in (1, 2, 3)]))
                    # Nothing new: fetchmail answers 1 and hands nothing on.
                    result, delivered = self.run_fetchmail(name, keep)
                    self.assertEqual((result.returncode, delivered), (1, []), result.stdout + result.stderr)
                else:
                    self.assertEqual(self.inbox(name), (0, []))
        self.assert_no_unexpected_errors()

    def test_first_run_after_the_first_login_finds_the_mail_that_waited(self):
        # "waiter" has never logged in: its mail waits in the mail store
        # until a login starts the fetcher's pass, which the login awaits, so
        # that fetchmail's very first run hands it on.
        sent = [message(1, "waited one"), message(2, "waited two")]
        self.send("waiter", *sent)
        wait_for(lambda: len(self.suite.files("Mailboxes", "waiter")) == 2, 60, 0.2,
                 "the mail in the mail store")
        result, delivered = self.run_fetchmail("waiter", True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_as_sent(sent, delivered)


if __name__ == "__main__":
    unittest.main()
