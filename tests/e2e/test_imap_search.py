"""SEARCH and UID SEARCH through imaplib over a folder of appended messages:
every key, NOT, OR and lists, sets, dates, CHARSET, the error answers, and
deeply nested input answered while another session goes on."""

import glob
import imaplib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Suite, wait_for
from imap_support import RawImap

IMAP_TYPE = "IMAP: Internet Message Access Protocol"

MESSAGES = [
    (b"From: Alice <alice@x.com>\r\nTo: bob@y.org\r\nSubject: hello world\r\n"
     b"Date: Mon, 1 Feb 2021 10:00:00 +0000\r\n\r\napple\r\n", r"(\Seen)", '"01-Feb-2021 10:00:00 +0000"'),
    (b"From: carol@z.net\r\nTo: alice@x.com\r\nCc: dave@w.com\r\nSubject: meeting\r\n"
     b"X-Tag: blue\r\nDate: 15 Mar 2022 08:00:00 +0100\r\n\r\nbanana " + b"p" * 2000 + b"\r\n",
     r"(\Answered \Flagged)", '"15-Mar-2022 08:00:00 +0100"'),
    (b"From: bob@y.org\r\nSubject: broken\r\nDate: garbage\r\n\r\ncherry\r\n",
     r"(\Deleted \Draft)", None),
]


class SearchCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.suite = Suite({"WorkPollInterval": 1})
        s.make_mailbox("finder", users=["finder"], password="Clear: pw-finder",
                       attributes={"ClientType": IMAP_TYPE})
        s.start("console")
        s.start_imap()

        def serves():
            with RawImap(s.imap_port()) as c:
                return c.login("finder", "pw-finder").startswith("L OK")
        wait_for(serves, 30, 0.5, "the IMAP server")
        m = cls.connect()
        for text, flags, date in MESSAGES:
            typ, _ = m.append("INBOX", flags, date, text)
            assert typ == "OK"
        m.logout()

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    @classmethod
    def connect(cls):
        m = imaplib.IMAP4("127.0.0.1", cls.suite.imap_port(), timeout=60)
        m.login("finder", "pw-finder")
        return m

    def setUp(self):
        self.m = self.connect()
        self.addCleanup(self.m.logout)
        self.m.select("INBOX")

    def test_keys(self):
        today = time.strftime("%d-%b-%Y")
        cases = [
            ("ALL", "1 2 3"), ("SEEN", "1"), ("UNSEEN", "2 3"), ("NOT UNSEEN", "1"),
            ("ANSWERED", "2"), ("UNANSWERED", "1 3"), ("FLAGGED", "2"), ("UNFLAGGED", "1 3"),
            ("DELETED", "3"), ("UNDELETED", "1 2"), ("DRAFT", "3"), ("UNDRAFT", "1 2"),
            ("KEYWORD x", ""), ("UNKEYWORD x", "1 2 3"),
            ("FROM a@x.com", ""), ("FROM alice@x.com", "1"), ("TO alice", "2"), ("CC dave", "2"),
            ('SUBJECT "hello world"', "1"), ("HEADER X-Tag blue", "2"),
            ("BODY meeting", ""), ("TEXT meeting", "2"), ("BODY banana", "2"), ("TEXT cherry", "3"),
            ("LARGER 1000", "2"), ("SMALLER 1000", "1 3"),
            ("BEFORE 1-Jan-2022", "1"), ("ON 15-Mar-2022", "2"), ("SINCE " + today, "3"),
            ("ON " + today, "3"), ("BEFORE " + today, "1 2"),
            ("SENTSINCE 1-Jan-2000", "1 2"), ("SENTON 1-Feb-2021", "1"),
            ("SENTBEFORE 1-Jan-2030 SEEN", "1"),
            ("OR FROM carol TO bob", "1 2"), ("(FROM alice SEEN)", "1"),
            ("NOT (OR SEEN DELETED)", "2"),
            ("2:3", "2 3"), ("1:*", "1 2 3"), ("UID *", "3"), ("UID 2:*", "2 3"), ("UID 9:*", "3"),
            ("*", "3"),
            ("OR RECENT OLD", "1 2 3"),
        ]
        for criteria, numbers in cases:
            with self.subTest(criteria=criteria):
                typ, data = self.m.search(None, criteria)
                self.assertEqual(typ, "OK")
                self.assertEqual(data[0].decode().split(), numbers.split())
        typ, data = self.m.search("UTF-8", "FROM", "carol")
        self.assertEqual((typ, data[0].split()), ("OK", [b"2"]))
        typ, data = self.m.uid("SEARCH", "2:3")
        self.assertEqual(data[0].split(), [b"2", b"3"])

    def test_errors(self):
        for criteria, code in (("FOO", "22"), ("BEFORE notadate", "5"), ("(SEEN", "22")):
            with self.subTest(criteria=criteria):
                tag = self.m._new_tag().decode()
                self.m.send(("%s SEARCH %s\r\n" % (tag, criteria)).encode())
                while True:
                    line = self.m.readline().decode()
                    if line.startswith(tag + " "):
                        break
                self.assertRegex(line, r"^%s (NO|BAD) " % tag)
                self.assertEqual(self.m.noop()[0], "OK")

    def test_deep_nesting_leaves_other_sessions_working(self):
        other = self.connect()
        self.addCleanup(other.logout)
        other.select("INBOX")
        with RawImap(self.suite.imap_port()) as c:
            self.assertTrue(c.login("finder", "pw-finder").startswith("L OK"))
            c.cmd("S", "SELECT INBOX")
            answer = c.cmd("D", "SEARCH " + "(" * 5000 + "SEEN" + ")" * 5000)[-1]
            self.assertRegex(answer, r"^D (NO|BAD) ")
            self.assertTrue(c.cmd("N", "NOOP")[-1].startswith("N OK"))
        typ, data = other.search(None, "SEEN")
        self.assertEqual((typ, data[0].split()), ("OK", [b"1"]))

    def test_curl_searches(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        url = "imap://127.0.0.1:%d/INBOX?OR%%20FROM%%20carol%%20SUBJECT%%20hello" % self.suite.imap_port()
        out = subprocess.run(["curl", "-s", "--user", "finder:pw-finder", url],
                             capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.split(), [b"*", b"SEARCH", b"1", b"2"])

    def test_mbsync_copies_the_folder(self):
        if shutil.which("mbsync") is None:
            self.skipTest("mbsync is not installed")
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "mail"))
            config = os.path.join(d, "mbsyncrc")
            with open(config, "w") as f:
                f.write("IMAPAccount a\nHost 127.0.0.1\nPort %d\nUser finder\nPass pw-finder\n"
                        "SSLType None\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount a\n\n"
                        "MaildirStore local\nPath %s/mail/\nInbox %s/mail/INBOX\n\n"
                        "Channel c\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\n"
                        "SyncState *\nSync Pull\n" % (self.suite.imap_port(), d, d))
            for _ in range(2):
                out = subprocess.run(["mbsync", "-c", config, "c"], capture_output=True,
                                     timeout=120, env=dict(os.environ, HOME=d))
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            files = glob.glob(os.path.join(d, "mail", "INBOX", "cur", "*")) + \
                glob.glob(os.path.join(d, "mail", "INBOX", "new", "*"))
            self.assertEqual(len(files), len(MESSAGES))


if __name__ == "__main__":
    unittest.main()
