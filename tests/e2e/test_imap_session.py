"""The IMAP server beside the mail server, as a user meets it: logging in
(the name resolved by the administration service, the lock-out), mail
delivered over SMTP reaching INBOX, the folder commands through imaplib,
curl and a raw socket, shared accounts, a deleted mailbox, the operations
log and a fetcher killed in the middle of its work."""

import collections
import glob
import imaplib
import os
import random
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import unittest

import test_admin
from harness import Suite, wait_for
from imap_support import RawImap

IMAP_TYPE = "IMAP: Internet Message Access Protocol"
MAILBOXES = {
    "ann": IMAP_TYPE, "bob": IMAP_TYPE, "cat": IMAP_TYPE, "dot": IMAP_TYPE,
    "eli": IMAP_TYPE, "fay": IMAP_TYPE, "gus": "POP3: Post Office Protocol",
    "Postmaster": IMAP_TYPE, "lock": IMAP_TYPE, "gone": IMAP_TYPE, "kim": IMAP_TYPE,
    "hal": IMAP_TYPE, "ord": IMAP_TYPE, "slow": IMAP_TYPE, "stall": IMAP_TYPE,
}


def folder_messages(box_path, folder="INBOX"):
    d = os.path.join(box_path, "@folders", folder)
    return sorted(p for p in glob.glob(os.path.join(d, "*")) if not os.path.basename(p).startswith("_"))


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class ImapCase(unittest.TestCase):
    """One mail server and one IMAP server for the class; each test uses
    mailboxes of its own."""

    EXTRA_CONFIG = {}

    @classmethod
    def setUpClass(cls):
        s = cls.suite = Suite(dict({"WorkPollInterval": 1}, **cls.EXTRA_CONFIG))
        cls.boxes = {}
        for name, ctype in MAILBOXES.items():
            cls.boxes[name] = s.make_mailbox(name, users=[name.lower()], password="Clear: pw-" + name,
                                             attributes={"ClientType": ctype})
        s.make_mailbox("Boss", users=["boss"], password="Clear: bosspw",
                       attributes={"Privileges": "Administration"})
        s.start("console")
        s.start_imap()

        def index_serves():
            with RawImap(s.imap_port()) as c:
                return c.login("ann", "pw-ann").startswith("L OK")
        wait_for(index_serves, 30, 0.5, "the delivery index")

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    def imap(self, name):
        m = imaplib.IMAP4("127.0.0.1", self.suite.imap_port(), timeout=30)
        m.login(name.lower(), "pw-" + name)
        return m

    def raw(self, source="127.0.0.1"):
        return RawImap(self.suite.imap_port(), source)

    def send(self, to, body):
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            smtp.sendmail("sender@example.org", [to], body)

    def ops(self, predicate):
        return self.suite.wait_log("ImapOperations", predicate)


class Delivery(ImapCase):
    def test_mail_sent_over_smtp_reaches_inbox(self):
        body = (b"Subject: hello\r\nFrom: sender@example.org\r\n\r\nfirst\r\n"
                b".dotted line\r\n" + b"L" * 1500 + b"\r\nlast\r\n")
        m = self.imap("bob")
        try:
            typ, data = m.select("INBOX")
            self.assertEqual((typ, data), ("OK", [b"0"]))
            self.send("bob", body)

            def exists():
                m.noop()
                value = m.response("EXISTS")[1][-1]
                return value if value not in (None, b"0") else None
            self.assertEqual(wait_for(exists, 20, 0.2, "EXISTS"), b"1")
            typ, data = m.status("INBOX", "(MESSAGES UIDNEXT)")
            self.assertEqual(data, [b"INBOX (MESSAGES 1 UIDNEXT 2)"])
        finally:
            m.logout()
        files = folder_messages(self.boxes["bob"])
        self.assertEqual(len(files), 1)
        with open(files[0], "rb") as f:
            stored = f.read()
        self.assertTrue(stored.startswith(b"Return-Path: <sender@example.org>\r\nReceived: "), stored[:80])
        # The fields the server adds, then the message's own header, one
        # blank line, and its body.
        header, blank, text = stored.partition(b"\r\n\r\n")
        self.assertEqual(blank, b"\r\n\r\n", stored[:200])
        self.assertTrue(header.endswith(b"\r\nSubject: hello\r\nFrom: sender@example.org"), header)
        self.assertEqual(text, body.split(b"\r\n\r\n", 1)[1])
        self.assertEqual(self.suite.files("Mailboxes", "bob"), [])
        self.ops(lambda r: r.get("Event") == "New mail" and r.get("Mailbox") == "bob"
                 and r.get("Number of fetched messages") == "1")

    def test_pop3_mailbox_logs_in_and_keeps_its_mail(self):
        self.send("gus", b"Subject: for pop\r\n\r\nbody\r\n")
        self.send("hal", b"Subject: for imap\r\n\r\nbody\r\n")
        wait_for(lambda: self.suite.files("Mailboxes", "gus") and self.suite.files("Mailboxes", "hal"),
                 20, what="delivery")
        with self.raw() as c, self.raw() as control:
            self.assertEqual(c.login("gus", "pw-gus"),
                             "L OK Client type error, no new mail will be fetched")
            c.cmd("A", "SELECT INBOX")
            # The bound of the absence: an IMAP mailbox logged in after gus
            # has its mail fetched; a fetcher started at gus's login, before
            # that one, would have fetched gus's mail by then.
            self.assertTrue(control.login("hal", "pw-hal").startswith("L OK"))
            wait_for(lambda: not self.suite.files("Mailboxes", "hal") and folder_messages(self.boxes["hal"]),
                     20, what="the control mailbox's mail fetched")
            self.assertIn("* 0 EXISTS", c.cmd("B", "SELECT INBOX"))
        self.assertEqual(len(self.suite.files("Mailboxes", "gus")), 1)
        self.ops(lambda r: r.get("Event") == "IMAP login" and r.get("Mailbox") == "gus"
                 and r.get("Client type error") == "No new mail will be fetched")


class Commands(ImapCase):
    def test_folder_commands_through_imaplib(self):
        m = self.imap("cat")
        try:
            self.assertEqual(m.capability()[1], [b"IMAP4rev1 IMAP4 UIDPLUS"])
            self.assertEqual(m.create("Work/Old")[0], "OK")
            self.assertEqual(m.create("Work")[0], "NO")    # made as a superior
            self.assertEqual(sorted(m.list()[1]),
                             [b'() "/" INBOX', b'() "/" Work', b'() "/" Work/Old'])
            self.assertEqual(m.list('""', '""')[1], [b'(\\Noselect) "/" ""'])
            self.assertEqual(m.rename("Work/Old", "Archive")[0], "OK")
            self.assertEqual(m.subscribe("Archive")[0], "OK")
            self.assertEqual(m.subscribe("Archive")[0], "NO")
            self.assertEqual(m.lsub()[1], [b'() "/" Archive'])
            self.assertEqual(m.unsubscribe("Archive")[0], "OK")
            self.assertEqual(m.unsubscribe("Archive")[0], "NO")
            typ, data = m.append("Archive", "(\\Seen)", None, b"Subject: a\r\n\r\nbody\r\n")
            self.assertRegex(data[0].decode(), r"^\[APPENDUID \d+ 1\]")
            typ, data = m.append("Missing", None, None, b"Subject: a\r\n\r\nbody\r\n")
            self.assertEqual(typ, "NO")
            self.assertIn(b"[TRYCREATE]", data[0])
            self.assertEqual(m.status("Archive", "(MESSAGES UNSEEN)")[1],
                             [b"Archive (MESSAGES 1 UNSEEN 0)"])
            with self.assertRaisesRegex(imaplib.IMAP4.error, "Command is malformed"):
                m.status("Archive", "(BOGUS)")
            self.assertEqual(m.select("Archive")[1], [b"1"])
            self.assertEqual(m.copy("1", "INBOX")[0], "OK")
            self.assertRegex(m.response("COPYUID")[1][0].decode(), r"^\d+ 1 1$")
            self.assertEqual(m.copy("5", "INBOX")[0], "NO")
            self.assertEqual(m.uid("COPY", "99", "INBOX")[0], "OK")
            self.assertEqual(m.store("1", "+FLAGS", "(\\Deleted)")[1],
                             [b"1 (FLAGS (\\Deleted \\Seen \\Recent))"])
            self.assertEqual(m.expunge()[1], [b"1"])
            self.assertEqual(m.check()[0], "OK")
            self.assertEqual(m.close()[0], "OK")
            self.assertEqual(m.select("INBOX", readonly=True)[0], "OK")
            self.assertEqual(m.delete("Archive")[0], "OK")
            with self.assertRaisesRegex(imaplib.IMAP4.error, "INBOX may not be deleted"):
                m.delete("INBOX")
        finally:
            m.logout()
        self.ops(lambda r: r.get("Event") == "Append message to IMAP folder" and r.get("Mailbox") == "cat"
                 and r.get("IMAP folder name") == "Archive")
        self.ops(lambda r: r.get("Event") == "Copy messages" and r.get("Mailbox") == "cat"
                 and r.get("Source IMAP folder name") == "Archive"
                 and r.get("Target IMAP folder name") == "INBOX"
                 and r.get("Number of messages copied") == "1")
        self.ops(lambda r: r.get("Event") == "Expunge IMAP folder" and r.get("Mailbox") == "cat"
                 and r.get("Number of messages expunged") == "1")

    def test_raw_reader_and_dispatch(self):
        cases = [
            # (command line, expected answer: a regular expression)
            ("", r"^\* BAD .*Empty command line$"),
            ("t1", r"^t1 BAD .*Command missing$"),
            ("t2 FROB x", r"^t2 BAD .*Command unrecognized$"),
            ("t3 SELECT INBOX", r"^t3 BAD .*Command not allowed before LOGIN$"),
            ("t4 AUTHENTICATE x", r"^t4 NO .*Command not supported$"),
            ("t5 LOGIN", r"^t5 BAD .*Command is malformed$"),
            ("x" * 2000 + " NOOP", r"^\* BAD .*Command is malformed$"),
            ("t6 CAPABILITY", r"^t6 OK"),
        ]
        with self.raw() as c:
            for line, expected in cases:
                with self.subTest(line=line[:20]):
                    c.send(line)
                    self.assertRegex(c.line() if line != "t6 CAPABILITY" else c.until_tag("t6")[-1], expected)
            self.assertEqual(c.login("dot", "pw-dot"), "L OK completed")
            after = [
                ("a1 FETCH 1 FLAGS", r"^a1 BAD .*No folder selected$"),
                ("a2 LOGIN dot pw-dot", r"^a2 BAD .*Command not valid in this state$"),
                ("a3 TEST", r"^a3 BAD .*Command unrecognized$"),    # not POSTMASTER
                ("a4 FIND MAILBOXES *", r"^a4 OK"),
                ("a5 SELECT INBOX", r"^a5 OK \[READ-WRITE\]"),
                ("a6 XFETCH 1 x", r"^a6 BAD .*Command unrecognized$"),
                ("a7 GETUIDS 0", r"^a7 OK"),
                ("a8 UID FROB 1", r"^a8 BAD .*Command is malformed$"),
                # A UID set of 10 KiB naming no message.
                ("a9 UID EXPUNGE " + ",".join("%d:%d" % (i, i + 1) for i in range(1000000, 1001280, 2)),
                 r"^a9 OK"),
            ]
            for line, expected in after:
                with self.subTest(line=line[:20]):
                    self.assertRegex(c.cmd(line.split()[0], line.split(" ", 1)[1])[-1], expected)
            # Literals: 2,048 bytes are read, 2,049 end the session.
            c.send("b1 FIND {2048}")
            self.assertEqual(c.line(), "+ Ready")
            c.send(b"%" * 2048 + b"\r\n")
            self.assertRegex(c.until_tag("b1")[-1], r"^b1 OK")
            c.send("b2 FIND {2049}")
            self.assertRegex(c.line(), r"^\* BYE .*Disconnect")
            self.assertIsNone(c.line())

    def test_raw_find_getuids_and_test(self):
        with self.raw() as c:
            c.login("postmaster", "pw-Postmaster")
            c.cmd("a", "CREATE Box/Inner")
            self.assertEqual(c.cmd("b", "FIND ALL.MAILBOXES *")[:-1],
                             ["* MAILBOX Box", "* MAILBOX Box/Inner"])
            for i in range(3):
                c.send("c%d APPEND INBOX {15}" % i)
                self.assertEqual(c.line(), "+ Ready")
                c.send(b"Subject: x\r\n\r\nb\r\n")
                self.assertRegex(c.until_tag("c%d" % i)[-1], r"OK \[APPENDUID \d+ %d\]" % (i + 1))
            c.cmd("d", "SELECT INBOX")
            self.assertEqual(c.cmd("e", "GETUIDS 2")[0], "* GETUIDS 1 2:3")
            self.assertEqual(c.cmd("f", "GETUIDS 0")[0], "* GETUIDS")
            self.assertEqual(c.cmd("g", "TEST SHOW")[:-1],
                             ["* Account name is Postmaster", "* Currently selected mailbox is INBOX"])
            self.assertEqual(c.cmd("h", "TEST")[0], "TEST command takes the following parameters:")
            self.assertEqual(c.cmd("i", "TEST CLEAR wrong")[-1], "i NO login required")
            self.assertEqual(c.cmd("j", "TEST TRACE")[-1], "j OK not tracing")
            self.assertRegex(c.cmd("k", "TEST TRACE ON")[0], r"^\* TRACE _imap\d{5}$")
            c.cmd("l", "TEST CLEAR gleep")
            self.assertEqual(c.cmd("m", "TEST LIST")[:-1][0][:12], "* Del=N, au=")
            c.cmd("n", "TEST TRACE OFF")
        traces = glob.glob(os.path.join(self.boxes["Postmaster"], "@folders", "_imap*.log"))
        self.assertEqual(len(traces), 1)
        with open(traces[0], "rb") as f:
            text = f.read()
        self.assertIn(b"TEST CLEAR ****", text)
        self.assertNotIn(b"gleep", text)

    def test_large_append_is_spooled(self):
        pid = self.suite.imap_proc.pid
        size = 5 * 1024 * 1024
        before = vm_hwm(pid)
        with self.raw() as c:
            c.login("eli", "pw-eli")
            c.send("a APPEND INBOX {%d}" % size)
            self.assertEqual(c.line(), "+ Ready")
            line = b"y" * 1022 + b"\r\n"
            c.send(line * (size // len(line)) + b"z" * (size % len(line)) + b"\r\n")
            self.assertRegex(c.until_tag("a")[-1], r"^a OK \[APPENDUID \d+ 1\] completed$")
        self.assertLess(vm_hwm(pid) - before, 3 * 1024)   # KiB
        self.assertEqual(os.path.getsize(folder_messages(self.boxes["eli"])[0]), size)
        self.assertEqual(glob.glob(os.path.join(self.boxes["eli"], "@folders", "l*.tmp")), [])
        self.ops(lambda r: r.get("Event") == "Append message to IMAP folder"
                 and r.get("Mailbox") == "eli" and r.get("Data size") == str(size))

    def slow_reader(self, user, password):
        """A client with a small receive buffer, logged in with INBOX selected:
        its socket and the file its lines are read from."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", self.suite.imap_port()))
        reader = sock.makefile("rb")
        reader.readline()
        for tag, text in (("r1", 'LOGIN "%s" "%s"' % (user, password)), ("r2", "SELECT INBOX")):
            sock.sendall(("%s %s\r\n" % (tag, text)).encode())
            line = reader.readline()
            while line and not line.startswith(tag.encode() + b" "):
                line = reader.readline()
            self.assertTrue(line.startswith(tag.encode() + b" OK"), line)
        return sock, reader

    def meanwhile(self, user, password, count, flag):
        """While a client of the folder does not read: another session's
        SELECT, STORE of the flag on the last of count messages and APPEND,
        and a delivery that its update pass reports, each within 60 s."""
        with self.raw() as b:
            b.login(user, password, "b1")
            self.assertRegex(b.cmd("b2", "SELECT INBOX")[-1], r"^b2 OK ")
            self.assertRegex(b.cmd("b3", "STORE %d +FLAGS (%s)" % (count, flag))[-1], r"^b3 OK ")
            b.send("b4 APPEND INBOX {15}")
            self.assertEqual(b.line(), "+ Ready")
            b.send(b"Subject: s\r\n\r\nb\r\n")
            self.assertRegex(b.until_tag("b4")[-1], r"^b4 OK ")
            self.send(user, b"Subject: delivered\r\n\r\nnew\r\n")

            def delivered():
                lines = b.cmd("b5", "NOOP")
                return any(l == "* %d EXISTS" % (count + 2) for l in lines)
            wait_for(delivered, 60, 0.2, "the delivered message in the folder")

    def test_a_client_that_stops_reading_holds_only_its_own_session(self):
        # A FETCH of far more than the loopback socket buffers hold, to a
        # client that reads its first line and then nothing: another
        # session's SELECT, STORE and APPEND of the folder and the delivery
        # of new mail into it still complete (each within the socket
        # time-out of 60 s, where a folder lock held across the send would
        # hold them for the 30-minute write time-out); then the client reads
        # every byte, and the implicit \Seen of all the messages is kept.
        message = b"Subject: big\r\n\r\n" + (b"x" * 1022 + b"\r\n") * 512
        count = 48
        with self.raw() as w:
            w.login("slow", "pw-slow")
            for i in range(count):
                w.send("a%d APPEND INBOX {%d}" % (i, len(message)))
                self.assertEqual(w.line(), "+ Ready")
                w.send(message + b"\r\n")
                self.assertRegex(w.until_tag("a%d" % i)[-1], r"^a\d+ OK ")
        sock, reader = self.slow_reader("slow", "pw-slow")
        try:
            sock.sendall(b"r3 FETCH 1:* BODY[]\r\n")
            first = reader.readline()
            self.assertEqual(first, b"* 1 FETCH (BODY[] {%d}\r\n" % len(message))
            self.meanwhile("slow", "pw-slow", count, "\\Flagged")
            # The reader reads again: every message whole, then the tag.
            got = 0
            literal = first
            while True:
                m = re.match(rb"^\* (\d+) FETCH \(BODY\[\] \{(\d+)\}\r\n$", literal)
                self.assertIsNotNone(m, literal)
                self.assertEqual(int(m.group(1)), got + 1)
                self.assertEqual(reader.read(int(m.group(2))), message)
                got += 1
                self.assertRegex(reader.readline(), rb"^ FLAGS \(.*\\Seen.*\)\)\r\n$")
                literal = reader.readline()
                if literal.startswith(b"r3 "):
                    break
            self.assertEqual(got, count)
            self.assertTrue(literal.startswith(b"r3 OK"), literal)
        finally:
            reader.close()
            sock.close()
        with self.raw() as c:
            c.login("slow", "pw-slow")
            c.cmd("c1", "EXAMINE INBOX")
            lines = c.cmd("c2", "FETCH 1:%d FLAGS" % count)
            seen = [l for l in lines if l.startswith("* ") and "\\Seen" in l]
            self.assertEqual(len(seen), count, lines)

    def test_a_client_that_stops_reading_during_store_holds_only_its_own_session(self):
        # 4,096 messages and 64 STORE 1:* FLAGS sent at once by a client that
        # reads one line and then nothing: far more FETCH lines than the
        # loopback socket buffers hold, so the server waits on this client's
        # socket.  Another session's SELECT, STORE and APPEND of the folder,
        # its update pass, and the delivery of new mail into it still
        # complete (each within the socket time-out of 60 s); then the
        # client reads every command's lines and its OK, and the flags are
        # those of the last STORE, with the other session's \Seen.
        count, stores = 4096, 64
        with self.raw() as w:
            w.login("stall", "pw-stall")
            w.send("a1 APPEND INBOX {15}")
            self.assertEqual(w.line(), "+ Ready")
            w.send(b"Subject: s\r\n\r\nb\r\n")
            self.assertRegex(w.until_tag("a1")[-1], r"^a1 OK ")
            self.assertRegex(w.cmd("a2", "SELECT INBOX")[-1], r"^a2 OK ")
            told = []
            for i in range(count.bit_length() - 1):   # doubles the folder
                told += w.cmd("c%d" % i, "COPY 1:* INBOX") + w.cmd("n%d" % i, "NOOP")
                self.assertRegex(told[-1], r"^n\d+ OK ")
            self.assertEqual([l for l in told if l.endswith(" EXISTS")][-1], "* %d EXISTS" % count)
        words = "(\\Answered \\Flagged \\Draft)"
        sock, reader = self.slow_reader("stall", "pw-stall")
        try:
            sock.sendall(b"".join(b"s%d STORE 1:* %sFLAGS %s\r\n" % (i, b"-" if i % 2 else b"+",
                                                                      words.encode())
                                  for i in range(stores)))
            first = reader.readline()
            self.assertRegex(first, rb"^\* 1 FETCH \(FLAGS \(")
            self.meanwhile("stall", "pw-stall", count, "\\Seen")
            # The reader reads again: each STORE answers every message (and
            # those added meanwhile it was told of), then its tag.
            numbers = set()
            line = first
            for i in range(stores):
                while not line.startswith(b"s%d " % i):
                    m = re.match(rb"^\* (\d+) FETCH \(FLAGS \(", line)
                    if m is not None:
                        numbers.add(int(m.group(1)))
                    else:
                        self.assertRegex(line, rb"^\* \d+ (EXISTS|RECENT)\r\n$")
                    line = reader.readline()
                self.assertTrue(line.startswith(b"s%d OK" % i), line)
                self.assertLessEqual(set(range(1, count + 1)), numbers, i)
                numbers.clear()
                if i + 1 < stores:
                    line = reader.readline()
        finally:
            reader.close()
            sock.close()
        with self.raw() as c:
            c.login("stall", "pw-stall")
            c.cmd("c1", "EXAMINE INBOX")
            lines = [l.replace(" \\Recent", "").replace("\\Recent", "")
                     for l in c.cmd("c2", "FETCH 1:%d FLAGS" % count)[:-1]]
            expected = ["* %d FETCH (FLAGS (%s))" % (n, "\\Seen" if n == count else "")
                        for n in range(1, count + 1)]
            self.assertEqual(lines, expected)

    def test_login_literal_forges_no_record(self):
        with self.raw() as c:
            c.send("a LOGIN {24}")
            self.assertEqual(c.line(), "+ Ready")
            c.send(b"x\r\nEvent: forged record\r\n pw\r\n")
            self.assertRegex(c.until_tag("a")[-1], r"^a NO .*Login refused")
        self.ops(lambda r: r.get("Event") == "IMAP login refused" and r.get("Reason") == "Login command malformed")
        self.assertFalse([r for r in self.suite.log_records("ImapOperations")
                          if dict(r).get("Event") == "forged record"])

    def test_curl(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        url = "imap://127.0.0.1:%d/" % self.suite.imap_port()
        user = ["--user", "fay:pw-fay", "-s", "--max-time", "30"]
        out = subprocess.run(["curl", *user, url], capture_output=True, text=True)
        self.assertIn('* LIST () "/" INBOX', out.stdout)
        with open(os.path.join(self.suite.dir, "up.eml"), "wb") as f:
            f.write(b"Subject: curl\r\n\r\nuploaded\r\n")
        out = subprocess.run(["curl", *user, "-T", f.name, url + "INBOX"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        out = subprocess.run(["curl", *user, url, "-X", "STATUS INBOX (MESSAGES)"],
                             capture_output=True, text=True)
        self.assertIn("* STATUS INBOX (MESSAGES 1)", out.stdout)


class Accounts(ImapCase):
    def test_two_sessions_share_folders_and_expunges(self):
        a, b = self.raw(), self.raw()
        try:
            a.login("kim", "pw-kim")
            b.login("kim", "pw-kim")
            a.cmd("a1", "CREATE Shared")
            self.assertIn('* LIST () "/" Shared', b.cmd("b1", 'LIST "" *'))
            for t in ("a2", "a3"):
                a.send("%s APPEND Shared {15}" % t)
                a.line()
                a.send(b"Subject: s\r\n\r\nb\r\n")
                a.until_tag(t)
            a.cmd("a4", "SELECT Shared")
            b.cmd("b2", "SELECT Shared")
            a.cmd("a5", "STORE 1 +FLAGS (\\Deleted)")
            self.assertEqual(a.cmd("a6", "EXPUNGE")[:-1], ["* 1 EXPUNGE"])
            self.assertIn("* 1 EXPUNGE", b.cmd("b3", "NOOP"))
            a.cmd("a7", "CLOSE")
            self.assertRegex(a.cmd("a8", "DELETE Shared")[-1], r"^a8 OK")
        finally:
            a.close()
            b.close()
        self.ops(lambda r: r.get("Event") == "Delete IMAP folder and subordinates"
                 and r.get("Mailbox") == "kim" and r.get("IMAP folder name") == "Shared"
                 and r.get("Number of messages in folder") == "1")

    def test_deleted_mailbox_ends_the_session(self):
        with self.raw() as c:
            c.login("gone", "pw-gone")
            c.cmd("a", "NOOP")
            with test_admin.Client(self.suite) as admin:
                self.assertTrue(admin.ask("LOGIN CLEAR boss bosspw").startswith("+OK"))
                self.assertEqual(admin.ask("DELETE MAILBOX gone"), "+OK Mailbox deleted")
            c.cmd("b", "NOOP")
            c.send("c NOOP")
            self.assertEqual(c.line(), "* BYE #ServerLinkFailed Account has been deleted")
        self.ops(lambda r: r.get("Event") == "Mailbox removed" and r.get("Mailbox") == "gone")

    def test_lockout_by_address_and_reset(self):
        with self.raw("127.0.0.2") as c:
            for password in ("w1", "w1", "w2"):
                self.assertRegex(c.login("lock", password), r"^L NO .*Login refused")
            # The same wrong password counted once: one more locks.
            self.assertRegex(c.login("lock", "pw-lock"), r"^L OK")
        with self.raw("127.0.0.2") as c:
            for password in ("w3", "w4", "w5"):
                c.login("lock", password)
            self.assertRegex(c.login("lock", "pw-lock"), r"^L NO .*Login refused")
        self.suite.wait_log("Security", lambda r: r.get("Reason") == "Mailbox is locked out from this address"
                            and r.get("Host address") == "127.0.0.2")
        with self.raw("127.0.0.1") as c:
            self.assertRegex(c.login("lock", "pw-lock"), r"^L OK")
        with test_admin.Client(self.suite) as admin:
            admin.ask("LOGIN CLEAR boss bosspw")
            self.assertEqual(admin.ask("RESET MAILBOX lock"), "+OK Mailbox has been reset")
        with self.raw("127.0.0.2") as c:
            self.assertRegex(c.login("lock", "pw-lock"), r"^L OK")
        for event in ("IMAP connection", "IMAP connection ended", "IMAP login", "IMAP login refused"):
            self.ops(lambda r: r.get("Event") == event and r.get("Host address") == "127.0.0.2")


class IdleFarewell(ImapCase):
    EXTRA_CONFIG = {"ImapIdleTimeout": 1}

    def test_silent_client_gets_the_farewell(self):
        with self.raw() as c:
            self.assertRegex(c.line(), r"^\* BYE #ServerLinkFailed Disconnect after 30 minutes idle")
            self.assertIsNone(c.line())


class IdleTimeoutSetting(ImapCase):
    """"ImapIdleTimeout" is held between connections and read again once
    "ConfigurationPollInterval" has passed since the last reading."""

    EXTRA_CONFIG = {"ConfigurationPollInterval": 1}

    def first_line_within(self, seconds):
        with RawImap(self.suite.imap_port(), timeout=seconds) as c:
            try:
                return c.line()
            except (socket.timeout, TimeoutError):
                return "(nothing within %d s)" % seconds

    def test_a_changed_idle_time_out_reaches_the_next_connections(self):
        # Without the setting a silent client is not sent away (checked for
        # 3 s; the time-out is 30 minutes).
        self.assertEqual(self.first_line_within(3), "(nothing within 3 s)")
        self.suite.write_config({"WorkPollInterval": 1, "ConfigurationPollInterval": 1,
                                 "ImapIdleTimeout": 1})
        farewell = "* BYE #ServerLinkFailed Disconnect after 30 minutes idle, or channel read error"
        wait_for(lambda: self.first_line_within(5) == farewell, 60, 0.5,
                 "the changed idle time-out")


class FetcherKilled(ImapCase):
    """Messages sent while the IMAP server is killed again and again, at
    random moments, end in INBOX once each and whole, or stay in the mail
    store: none is lost, none is there twice."""

    MESSAGES = int(os.environ.get("QLM_FETCH_KILL_MESSAGES", "500"))
    KILLS = int(os.environ.get("QLM_FETCH_KILLS", "25"))

    def test_sigkill_loses_and_doubles_no_message(self):
        s = self.suite
        box = self.boxes["ann"]
        chance = random.Random(int(os.environ.get("QLM_FETCH_KILL_SEED", "36")))
        holder = self.raw()
        holder.login("ann", "pw-ann")
        sent = 0
        per_round = self.MESSAGES // self.KILLS
        for k in range(self.KILLS):
            fetched = len(folder_messages(box))
            with smtplib.SMTP("127.0.0.1", s.port("smtp"), timeout=30) as smtp:
                for i in range(per_round):
                    smtp.sendmail("sender@example.org", ["ann"],
                                  b"Subject: n%d\r\n\r\n" % sent + b"body %d\r\n" % sent * 20)
                    sent += 1
            # Killed once the fetcher has taken some of this round's messages
            # (how many is drawn), while it goes on with the others.
            wanted = fetched + chance.randint(1, max(1, per_round // 2))
            wait_for(lambda: len(folder_messages(box)) >= wanted, 60, 0.01,
                     "messages of round %d fetched" % k)
            os.kill(s.imap_proc.pid, signal.SIGKILL)
            s.imap_proc.wait()
            holder.close()
            s.stop_imap()
            s.start_imap()
            holder = self.raw()
            holder.login("ann", "pw-ann")

        def settled():
            return not s.files("Router") and not s.files("Mailboxes", "ann")
        wait_for(settled, 120, 0.5, "every message fetched")
        holder.close()
        # INBOX as a client sees it: each message once, whole.
        m = self.imap("ann")
        try:
            typ, data = m.select("INBOX")
            self.assertEqual(typ, "OK")
            count = int(data[0])
            typ, data = m.fetch("1:%d" % count, "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
        finally:
            m.logout()
        seen = collections.Counter()
        for item in data:
            if not isinstance(item, tuple):
                continue
            body = item[1]
            found = re.search(rb"Subject: n(\d+)\r\n\r\n", body)
            self.assertIsNotNone(found, body[:200])
            n = int(found.group(1))
            self.assertTrue(body.endswith(b"body %d\r\n" % n * 20), body[:200])
            seen[n] += 1
        self.assertEqual(sorted(n for n, c in seen.items() if c > 1), [], "delivered twice")
        self.assertEqual(set(seen), set(range(sent)), "lost")


def index_only(directory):
    """INBOX as a reader that knows only the folder index finds it in
    "_imap.idx": {UID: (flag words, size, date)} and the next UID."""
    with open(os.path.join(directory, "_imap.idx"), "rb") as f:
        lines = f.read().decode().split("\r\n")
    assert lines[0] == "1 _imap", lines[0]
    messages, next_uid, i = {}, 0, 1
    record = re.compile(r'^\((\d+) \d+ \d+ \S+ \(([^)]*)\) \([^)]*\) (\d+) "([^"]*)"\)$')
    while True:
        word, colon, number = lines[i].split()
        assert colon == ":", lines[i]
        i += 1
        if word == "EOF":
            return messages, next_uid
        if word == "NEXTUID":
            next_uid = int(number)
        elif word == "MESSAGES":
            for _ in range(int(number)):
                m = record.match(lines[i])
                assert m, lines[i]
                messages[int(m.group(1))] = (set(m.group(2).split()), int(m.group(3)), m.group(4))
                i += 1
        else:
            assert word in ("KEYWORDS", "SYSTEM", "PERUSER"), word


class OrderlyStop(ImapCase):
    """After an orderly stop the folder index and the folder list alone hold
    every change, for a reader that knows nothing of their logs."""

    def test_the_index_alone_holds_the_folder_after_an_orderly_stop(self):
        s = self.suite
        m = self.imap("ord")
        try:
            for i, flags in enumerate(["(\\Seen)", "", "(\\Flagged)", "", ""]):
                typ, _ = m.append("INBOX", flags or None, None,
                                  b"Subject: o%d\r\n\r\nbody\r\n" % i)
                self.assertEqual(typ, "OK")
            typ, data = m.select("INBOX")
            m.store("2", "+FLAGS", "(\\Answered)")
            m.store("4", "+FLAGS", "(\\Deleted)")
            m.expunge()
            typ, data = m.fetch("1:*", "(UID FLAGS RFC822.SIZE INTERNALDATE)")
            expected = {}
            for line in data:
                f = re.search(rb"UID (\d+) FLAGS \(([^)]*)\) RFC822.SIZE (\d+) INTERNALDATE \"([^\"]*)\"",
                              line)
                self.assertIsNotNone(f, line)
                uid, flags, size, date = int(f.group(1)), f.group(2).decode(), int(f.group(3)), f.group(4)
                expected[uid] = (set(flags.split()) - {"\\Recent"}, size, date.decode())
        finally:
            m.logout()
        s.stop_imap()   # SIGTERM to the console program: an orderly stop
        try:
            inbox = os.path.join(self.boxes["ord"], "@folders", "INBOX")
            found, next_uid = index_only(inbox)
            live = {uid: (flags - {"\\Recent"}, size, date) for uid, (flags, size, date) in found.items()
                    if "X-Expunged" not in flags}
            self.assertEqual(live, expected)
            self.assertEqual(next_uid, 6)
            self.assertFalse(os.path.exists(os.path.join(inbox, "_imaplog.jnl")))
            # The folder list names the \Recent boundary that SELECT moved.
            with open(os.path.join(self.boxes["ord"], "@folders", "_folders.idx"), "rb") as f:
                self.assertIn(b"N:INBOX:INBOX:1:6:\r\n", f.read())
        finally:
            s.start_imap()


if __name__ == "__main__":
    unittest.main()
