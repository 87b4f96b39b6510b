"""Reading mail over IMAP: messages of every common shape sent over SMTP
reach INBOX and are read back with imaplib (every FETCH item and macro),
curl (whole messages and sections) and mutt in tmux; hostile messages
leave the server up and can still be fetched whole."""

import email
import email.policy
import glob
import imaplib
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest
from email.message import EmailMessage

from harness import Suite, wait_for
from imap_support import RawImap

IMAP_TYPE = "IMAP: Internet Message Access Protocol"
POLICY = email.policy.SMTP


def build_messages():
    """(subject, bytes) of the messages the tests send, in order."""
    out = []
    m = EmailMessage(policy=POLICY)
    m["From"] = "Ann Sender <ann@example.org>"
    m["To"] = "reader@example.com"
    m["Subject"] = "plain"
    m.set_content("just text\nsecond line\n")
    out.append(m)

    m = EmailMessage(policy=POLICY)
    m["From"] = "ann@example.org"
    m["To"] = "reader@example.com"
    m["Subject"] = "alternative"
    m.set_content("the plain form\n")
    m.add_alternative("<p>the html form</p>\n", subtype="html")
    out.append(m)

    m = EmailMessage(policy=POLICY)
    m["From"] = "ann@example.org"
    m["To"] = "reader@example.com"
    m["Subject"] = "mixed"
    m.set_content("see the attachment\n")
    m.add_attachment(bytes(range(256)) * 4, maintype="application", subtype="octet-stream",
                     filename="data.bin")
    out.append(m)

    inner = EmailMessage(policy=POLICY)
    inner["From"] = "inner@example.net"
    inner["Subject"] = "the inner one"
    inner.set_content("inner body\n")
    m = EmailMessage(policy=POLICY)
    m["From"] = "ann@example.org"
    m["To"] = "reader@example.com"
    m["Subject"] = "forwarded"
    m.set_content("forwarding\n")
    m.add_attachment(inner)
    out.append(m)

    raw = []
    raw.append(("eight-bit", b"From: ann@example.org\r\nTo: reader@example.com\r\n"
                b"Subject: =?utf-8?q?caf=C3=A9?= eight-bit\r\nContent-Type: text/plain; charset=utf-8\r\n"
                b"Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xc3\xa9 au lait\r\n"))
    raw.append(("group", b"From: ann@example.org\r\nTo: Friends: a@example.com, b@example.com;\r\n"
                b"Subject: group\r\n\r\nto a group\r\n"))
    raw.append(("long line", b"From: ann@example.org\r\nTo: reader@example.com\r\n"
                b"Subject: long line\r\n\r\n" + b"L" * 3000 + b"\r\nend\r\n"))
    return [(str(x["Subject"]), x.as_bytes()) for x in out] + raw


class FetchCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.suite = Suite({"WorkPollInterval": 1})
        cls.boxes = {}
        for name in ("reader", "hostile"):
            cls.boxes[name] = s.make_mailbox(name, users=[name], password="Clear: pw-" + name,
                                             attributes={"ClientType": IMAP_TYPE})
        s.start("console")
        s.start_imap()

        def serves():
            with RawImap(s.imap_port()) as c:
                return c.login("reader", "pw-reader").startswith("L OK")
        wait_for(serves, 30, 0.5, "the IMAP server")
        cls.messages = build_messages()
        for _, body in cls.messages:
            cls.send("reader", body)
        stored = cls.wait_stored("reader", len(cls.messages))
        # Deliveries may overtake each other: messages are found by their bytes.
        cls.uid = {}
        cls.stored = {}
        for name, sent in cls.messages:
            uids = [u for u, data in enumerate(stored, 1) if data.endswith(sent)]
            assert len(uids) == 1, (name, uids)
            cls.uid[name] = uids[0]
            cls.stored[name] = stored[uids[0] - 1]

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    @classmethod
    def send(cls, to, body):
        with smtplib.SMTP("127.0.0.1", cls.suite.port("smtp"), timeout=60) as smtp:
            smtp.sendmail("sender@example.org", [to], body)

    @classmethod
    def wait_stored(cls, box, count):
        """The message files of INBOX in UID order, once there are count."""
        def ready():
            m = imaplib.IMAP4("127.0.0.1", cls.suite.imap_port(), timeout=60)
            try:
                m.login(box, "pw-" + box)
                typ, data = m.select("INBOX")
                return typ == "OK" and int(data[0]) >= count
            finally:
                m.logout()
        wait_for(ready, 60, 0.5, "delivery to INBOX")
        d = os.path.join(cls.boxes[box], "@folders", "INBOX")
        files = sorted(glob.glob(os.path.join(d, "D*.822")))
        out = []
        for path in files:
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def imap(self, box="reader"):
        m = imaplib.IMAP4("127.0.0.1", self.suite.imap_port(), timeout=60)
        m.login(box, "pw-" + box)
        self.addCleanup(m.logout)
        return m


def literal(data):
    """The bytes of the first literal of an imaplib FETCH answer."""
    for part in data:
        if isinstance(part, tuple):
            return part[1]
    raise AssertionError("no literal in %r" % (data,))


def text_of(data):
    return b"".join(p[0] if isinstance(p, tuple) else p for p in data if p is not None)


class ImapLib(FetchCase):
    def test_whole_messages_and_sections_are_the_stored_bytes(self):
        m = self.imap()
        m.select("INBOX", readonly=True)
        for name, stored in self.stored.items():
            n = self.uid[name]
            with self.subTest(message=name):
                self.assertTrue(stored.startswith(b"Return-Path: <sender@example.org>\r\n"))
                typ, data = m.uid("FETCH", str(n), "(BODY.PEEK[] RFC822.SIZE)")
                self.assertEqual(typ, "OK")
                self.assertEqual(literal(data), stored)
                self.assertIn(b"RFC822.SIZE %d" % len(stored), text_of(data))
                header, _, body = stored.partition(b"\r\n\r\n")
                typ, data = m.fetch(str(n), "(BODY.PEEK[HEADER])")
                self.assertEqual(literal(data), header + b"\r\n\r\n")
                typ, data = m.fetch(str(n), "(BODY.PEEK[TEXT])")
                self.assertEqual(literal(data), body)
                typ, data = m.fetch(str(n), "(RFC822.HEADER)")
                self.assertEqual(literal(data), header + b"\r\n\r\n")
                typ, data = m.fetch(str(n), "(BODY.PEEK[]<10.20>)")
                self.assertEqual(literal(data), stored[10:30])
                self.assertIn(b"BODY[]<10>", text_of(data))

    def test_parts_against_an_independent_count(self):
        """BODY[n] of each leaf of the multipart messages is the text between
        its MIME header and the next delimiter (the line end before it is the
        delimiter's, RFC 2046 §5.1.1), and BODYSTRUCTURE gives those sizes."""
        m = self.imap()
        m.select("INBOX", readonly=True)
        for name in ("alternative", "mixed", "forwarded"):
            n = self.uid[name]
            stored = self.stored[name]
            boundary = re.search(rb'boundary="([^"]+)"', stored).group(1)
            pieces = stored.split(b"\r\n--" + boundary)
            parts = pieces[1:-1]   # between the first delimiter and the closing one
            typ, data = m.fetch(str(n), "(BODYSTRUCTURE)")
            structure = text_of(data)
            for i, piece in enumerate(parts, 1):
                piece = piece[2:]                     # the delimiter's line end
                mime, _, content = piece.partition(b"\r\n\r\n")
                typ, data = m.fetch(str(n), "(BODY.PEEK[%d] BODY.PEEK[%d.MIME])" % (i, i))
                got = [p[1] for p in data if isinstance(p, tuple)]
                self.assertEqual(got[0], content, (n, i))
                self.assertEqual(got[1], mime + b"\r\n\r\n", (n, i))
                self.assertIn(b" %d" % len(content), structure)
            if name == "forwarded":
                # The embedded message: its header and body as parts of part 2.
                inner = parts[1][2:].partition(b"\r\n\r\n")[2]
                typ, data = m.fetch(str(n), "(BODY.PEEK[2.HEADER] BODY.PEEK[2.TEXT])")
                got = [p[1] for p in data if isinstance(p, tuple)]
                head, _, text = inner.partition(b"\r\n\r\n")
                self.assertEqual(got[0], head + b"\r\n\r\n")
                self.assertEqual(got[1], text)
                self.assertIn(b'("MESSAGE" "RFC822" ', structure)
                self.assertIn(b'"the inner one"', structure)

    def test_every_item_and_macro(self):
        m = self.imap()
        m.select("INBOX")
        plain = str(self.uid["plain"])
        typ, data = m.fetch(plain, "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY BODYSTRUCTURE)")
        self.assertEqual(typ, "OK")
        line = text_of(data).decode()
        self.assertRegex(line, r'^(\d) \(UID \1 FLAGS \(\) INTERNALDATE "\d\d-\w{3}-\d{4} \d\d:\d\d:\d\d [+-]\d{4}" '
                               r'RFC822.SIZE \d+ ENVELOPE \(')
        self.assertIn('(("Ann Sender" NIL "ann" "example.org"))', line)
        self.assertIn('BODY ("TEXT" "PLAIN" ("charset" "utf-8") NIL NIL "7BIT" ', line)
        self.assertIn('BODYSTRUCTURE ("TEXT" "PLAIN" ("charset" "utf-8") NIL NIL "7BIT" ', line)
        for macro, words in (("ALL", ["FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE"]),
                             ("FAST", ["FLAGS", "INTERNALDATE", "RFC822.SIZE"]),
                             ("FULL", ["FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", "BODY"])):
            typ, data = m.fetch("1:*", macro)
            self.assertEqual(typ, "OK", macro)
            lines = [p for p in data if not isinstance(p, bytes) or p != b")"]
            self.assertEqual(len(lines), len(self.stored), macro)
            for w in words:
                self.assertIn(w.encode() + b" ", text_of(data), macro)
        # The group and the encoded word are in the envelope as sent.
        typ, data = m.fetch("%d,%d" % (self.uid["eight-bit"], self.uid["group"]), "ENVELOPE")
        text = text_of(data)
        self.assertIn(b'"=?utf-8?q?caf=C3=A9?= eight-bit"', text)
        self.assertIn(b'((NIL NIL "Friends" NIL)(NIL NIL "a" "example.com")(NIL NIL "b" "example.com")'
                      b'(NIL NIL NIL NIL))', text)
        # The field list comes back as requested.
        typ, data = m.fetch(plain, "(BODY.PEEK[HEADER.FIELDS (Subject From)])")
        self.assertIn(b"BODY[HEADER.FIELDS (Subject From)]", data[0][0])
        self.assertEqual(data[0][1], b"From: Ann Sender <ann@example.org>\r\nSubject: plain\r\n\r\n")
        # RFC822.PEEK and RFC822.TEXT.PEEK leave \Seen alone; RFC822.TEXT sets it.
        long = str(self.uid["long line"])
        m.fetch(long, "(RFC822.PEEK RFC822.TEXT.PEEK)")
        self.assertEqual(m.fetch(long, "FLAGS")[1], [("%s (FLAGS ())" % long).encode()])
        typ, data = m.fetch(long, "RFC822.TEXT")
        self.assertIn(b"FLAGS (\\Seen)", text_of(data))
        self.assertEqual(literal(data), b"L" * 3000 + b"\r\nend\r\n")
        # UID FETCH of nothing answers OK, FETCH of nothing NO; an unknown
        # item is a syntax error, a missing part an invalid parameter.
        self.assertEqual(m.uid("FETCH", "900:901", "FLAGS"), ("OK", [None]))
        with self.assertRaisesRegex(imaplib.IMAP4.error, "BAD.*syntax"):
            m.fetch(plain, "(XYZ)")
        with self.assertRaisesRegex(imaplib.IMAP4.error, "parameters not valid"):
            m.fetch(plain, "BODY[9]")
        self.assertEqual(m.fetch("900", "FLAGS")[0], "NO")


class Curl(FetchCase):
    def test_curl_fetches_messages_and_sections(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        base = "imap://127.0.0.1:%d/INBOX" % self.suite.imap_port()
        for name in ("plain", "mixed", "long line"):
            uid, stored = self.uid[name], self.stored[name]
            out = subprocess.run(["curl", "-s", "--user", "reader:pw-reader", "%s;UID=%d" % (base, uid)],
                                 capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, stored)
        out = subprocess.run(["curl", "-s", "--user", "reader:pw-reader",
                              "%s;UID=%d;SECTION=1" % (base, self.uid["mixed"])],
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b"see the attachment\r\n")
        out = subprocess.run(["curl", "-s", "--user", "reader:pw-reader",
                              "%s;UID=%d;SECTION=HEADER" % (base, self.uid["plain"])],
                             capture_output=True, timeout=60)
        self.assertEqual(out.stdout, self.stored["plain"].partition(b"\r\n\r\n")[0] + b"\r\n\r\n")


class Mutt(FetchCase):
    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "mutt").stdout.decode(errors="replace")

    def test_mutt_lists_and_shows_each_message(self):
        if shutil.which("mutt") is None or shutil.which("tmux") is None:
            self.skipTest("mutt or tmux is not installed")
        home = tempfile.mkdtemp(dir=self.suite.root if hasattr(self.suite, "root") else None)
        self.addCleanup(shutil.rmtree, home, True)
        rc = os.path.join(home, "muttrc")
        with open(rc, "w") as f:
            f.write('set imap_user="reader"\nset imap_pass="pw-reader"\n'
                    'set folder="imap://127.0.0.1:%d/"\nset spoolfile="+INBOX"\n'
                    'set ssl_starttls=no\nset ssl_force_tls=no\nset imap_passive=no\n'
                    'set header_cache=""\nset message_cachedir=""\nset sort=mailbox-order\n'
                    'set pager_stop=yes\nset wait_key=no\nset mark_old=no\nset move=no\n'
                    'set timeout=5\nset mail_check=5\nset charset="utf-8"\n' % self.suite.imap_port())
        self.socket = "qlm-fetch-%d" % os.getpid()
        env = "HOME=%s TERM=xterm LANG=C.UTF-8" % home
        self.tmux("new-session", "-d", "-s", "mutt", "-x", "200", "-y", "50",
                  "env %s mutt -n -F %s" % (env, rc))
        self.addCleanup(self.tmux, "kill-server")
        subjects = [s for s, _ in self.messages]
        wait_for(lambda: all(s[:10] in self.screen() for s in ("plain", "alternativ", "long line")),
                 60, 0.5, "the message index in mutt")
        screen = self.screen()
        for s in ("plain", "alternative", "mixed", "forwarded", "group", "long line"):
            self.assertIn(s, screen)
        shows = {"plain": "just text", "alternative": "the plain form", "mixed": "see the attachment",
                 "forwarded": "forwarding", "eight-bit": "au lait", "group": "to a group",
                 "long line": "LLLLLLLLLL"}
        for name, expected in shows.items():
            n = self.uid[name]
            # The number opens the jump prompt; once the jump is done (the
            # prompt gone), Enter shows the message.
            prompt = "Jump to message: %d" % n
            self.tmux("send-keys", "-t", "mutt", str(n))
            wait_for(lambda: prompt in self.screen(), 30, 0.1, "the prompt " + prompt)
            self.tmux("send-keys", "-t", "mutt", "Enter")
            wait_for(lambda: prompt not in self.screen(), 30, 0.1, "the jump to %d" % n)
            self.tmux("send-keys", "-t", "mutt", "Enter")
            wait_for(lambda: expected in self.screen(), 30, 0.3, "message %d in the pager" % n)
            self.tmux("send-keys", "-t", "mutt", "q")
            wait_for(lambda: "plain" in self.screen() and expected not in self.screen()
                     or "long line" in self.screen(), 30, 0.3, "back to the index")
        self.assertEqual(len(subjects), 7)


class Hostile(FetchCase):
    def test_hostile_messages_leave_the_server_up_and_fetchable(self):
        nested = b"".join(b"Content-Type: multipart/mixed; boundary=b%d\r\n\r\n--b%d\r\n" % (i, i)
                          for i in range(10000)) + b"\r\ninnermost\r\n"
        many = b"".join(b"X-Field-%d: value\r\n" % i for i in range(100000)) + b"Subject: many\r\n\r\nbody\r\n"
        longname = b"X-" + b"N" * 200 + b": value\r\nSubject: long name\r\n\r\nbody\r\n"
        mbox = b"From someone@example.org Mon Jan  1 00:00:00 2024\r\nSubject: mbox\r\n\r\nbody\r\n"
        hostile = [b"Subject: nested\r\n" + nested, many, longname, mbox]
        for body in hostile:
            self.send("hostile", body)
        stored = self.wait_stored("hostile", len(hostile))
        m = self.imap("hostile")
        m.select("INBOX")
        for body in hostile:
            n = [u for u, data in enumerate(stored, 1) if data.endswith(body)][0]
            with self.subTest(message=n):
                typ, data = m.fetch(str(n), "(RFC822)")
                self.assertEqual(typ, "OK")
                self.assertEqual(literal(data), stored[n - 1])
                typ, data = m.fetch(str(n), "(BODY.PEEK[] BODYSTRUCTURE ENVELOPE BODY.PEEK[HEADER])")
                self.assertEqual(typ, "OK")
                self.assertEqual(literal(data), stored[n - 1])
                text = text_of(data)
                self.assertEqual(text.count(b"("), text.count(b")"))
        # Still serving.
        with RawImap(self.suite.imap_port()) as c:
            self.assertTrue(c.login("reader", "pw-reader").startswith("L OK"))


if __name__ == "__main__":
    unittest.main()
