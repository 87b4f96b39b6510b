"""Real mail clients, unmodified, against the mail server and the IMAP server
started as a user would: the mailboxes made through the administration
session, mail sent over SMTP, mutt driven in tmux, mbsync and offlineimap
syncing to a maildir, and what each client did checked on the server with
imaplib.
Afterwards the "Errors" log holds nothing beyond the start-up self-test
(and a listener's retry when another program took its free port)."""

import email
import glob
import imaplib
import os
import re
import shutil
import smtplib
import subprocess
import unittest

from harness import wait_for
from imap_support import RawImap, start_with_imap_mailboxes

CLEAR_WARNING = "*** IMAP Warning *** Password is being sent in the clear"


def message(subject, body, extra=""):
    return ("From: Sender <sender@example.org>\r\nTo: someone\r\nSubject: %s\r\n%s\r\n%s\r\n"
            % (subject, extra, body)).encode()


class ClientsCase(unittest.TestCase):
    """One mail server and one IMAP server; each test has a mailbox of its own."""

    @classmethod
    def setUpClass(cls):
        s = cls.suite = start_with_imap_mailboxes(("mia", "max", "fern", "olaf"))
        s.wait_self_test()

        def serves():
            with RawImap(s.imap_port()) as c:
                return c.login("mia", "pw-mia").startswith("L OK")
        wait_for(serves, 30, 0.5, "the IMAP login of a new mailbox")
        # What the self-test left, on a host that may have no domain or peers.
        cls.errors_before = len(s.log_records("Errors"))

    @classmethod
    def tearDownClass(cls):
        cls.suite.close()

    def imap(self, name):
        m = imaplib.IMAP4("127.0.0.1", self.suite.imap_port(), timeout=30)
        m.login(name, "pw-" + name)
        self.addCleanup(m.logout)
        return m

    def deliver(self, name, messages):
        """Sends messages over SMTP and waits until they are in INBOX (the
        new-mail fetcher moves them while a session is logged in)."""
        m = imaplib.IMAP4("127.0.0.1", self.suite.imap_port(), timeout=30)
        m.login(name, "pw-" + name)
        try:
            before = self.count(m, "INBOX")
            with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
                for text in messages:
                    smtp.sendmail("sender@example.org", [name], text)
            wait_for(lambda: self.count(m, "INBOX") == before + len(messages), 60, 0.2,
                     "mail in INBOX")
        finally:
            m.logout()

    @staticmethod
    def count(m, folder):
        data = m.status(folder, "(MESSAGES)")[1][0].decode()
        return int(re.search(r"MESSAGES (\d+)", data).group(1))

    @staticmethod
    def server_folder(m, folder):
        """Subject -> flags of every message of a folder, through imaplib."""
        typ, _ = m.select(folder, readonly=True)
        assert typ == "OK", folder
        out = {}
        typ, data = m.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        if typ != "OK":
            return out
        for item in data:
            if isinstance(item, tuple):
                flags = re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).decode().split()
                subject = email.message_from_bytes(item[1])["Subject"]
                out[subject] = set(flags) - {"\\Recent"}
        return out

    def assert_no_new_errors(self):
        """Nothing in "Errors" since the start, but a listener whose free port
        another program on the machine took meanwhile (it tries again)."""
        new = [r for r in self.suite.log_records("Errors")[self.errors_before:]
               if ("Failed service", "bind") not in r]
        self.assertEqual(new, [])


class MuttCase(ClientsCase):
    """mutt in a tmux session, and what its screen shows."""

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True,
                              timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "mutt").stdout.decode(errors="replace")

    def keys(self, *keys):
        out = self.tmux("send-keys", "-t", "mutt", *keys)
        self.assertEqual(out.returncode, 0, out.stderr)

    def wait_screen(self, predicate, what):
        try:
            return wait_for(lambda: predicate(self.screen()), 30, 0.1, what + " in mutt")
        except AssertionError as e:
            raise AssertionError("%s; the screen:\n%s" % (e, self.screen())) from None


class Mutt(MuttCase):
    MESSAGES = [("alpha note", "first body xyzzy", "X-Colour: red\r\n"),
                ("bravo note", "second body plugh", "X-Colour: red\r\n"),
                ("charlie note", "third body plugh", "X-Colour: blue\r\n"),
                ("delta note", "fourth body xyzzy", ""),
                ("echo note", "fifth body xyzzy plugh", "X-Colour: blue\r\n")]

    def rows(self):
        """Subject -> (number, status column) of each line of mutt's index."""
        out = {}
        for line in self.screen().splitlines():
            m = re.match(r"^\s*(\d+) (.{3}) .*\) (\w+ note)\s*$", line)
            if m:
                out[m.group(3)] = (m.group(1), m.group(2))
        return out

    def wait_mark(self, subject, mark, what):
        self.wait_screen(lambda s: mark in self.rows().get(subject, ("", ""))[1], what)

    def wait_rows(self, subjects, what):
        self.wait_screen(lambda s: sorted(self.rows()) == sorted(subjects), what + "'s rows")

    def select(self, subject):
        """Moves mutt's cursor to the message, by its number in the index."""
        self.wait_screen(lambda s: subject in self.rows(), subject + "'s row")
        self.keys(self.rows()[subject][0])
        self.wait_screen(lambda s: "Jump to message:" in s, "the jump prompt")
        self.keys("Enter")

    def test_mutt_reads_flags_deletes_saves_and_searches_on_the_server(self):
        if shutil.which("mutt") is None or shutil.which("tmux") is None:
            self.skipTest("mutt or tmux is not installed")
        self.deliver("mia", [message(*m) for m in self.MESSAGES])
        m = self.imap("mia")
        home = os.path.join(self.suite.dir, "mutt-home")
        os.makedirs(home)
        rc = os.path.join(home, "muttrc")
        editor = os.path.join(home, "editor")
        with open(editor, "w") as f:
            f.write('#!/bin/sh\necho "written in mutt" >> "$1"\n')
        os.chmod(editor, 0o700)
        with open(rc, "w") as f:
            f.write('set imap_user="mia"\nset imap_pass="pw-mia"\n'
                    'set folder="imap://127.0.0.1:%d/"\nset spoolfile="+INBOX"\n'
                    'set ssl_starttls=no\nset ssl_force_tls=no\n'
                    'set header_cache=""\nset message_cachedir=""\nset sort=mailbox-order\n'
                    'set delete=yes\nset confirmcreate=no\nset wait_key=no\nset mark_old=no\n'
                    'set move=no\nset pager_stop=yes\nset charset="utf-8"\n'
                    'set smtp_url="smtp://127.0.0.1:%d/"\nset from="mia@example.org"\n'
                    'set use_domain=no\nset record="=Sent"\nset editor="%s"\n'
                    'set mail_check=1\nset timeout=1\n'
                    % (self.suite.imap_port(), self.suite.port("smtp"), editor))
        self.socket = os.path.join(self.suite.dir, "tmux.sock")
        self.tmux("new-session", "-d", "-s", "mutt", "-x", "200", "-y", "50",
                  "env HOME=%s TERM=xterm LANG=C.UTF-8 mutt -n -F %s" % (home, rc))
        self.addCleanup(self.tmux, "kill-server")
        subjects = [s for s, _, _ in self.MESSAGES]
        self.wait_rows(subjects, "every message")

        # Reading: the pager shows the body.
        self.select("alpha note")
        self.keys("Enter")
        self.wait_screen(lambda s: "first body xyzzy" in s, "the pager")
        self.keys("q")
        self.wait_rows(subjects, "the index again")

        # Flagging, deleting, saving to a folder that does not exist yet
        # (mutt makes it when the copy is refused with TRYCREATE; the saved
        # original is marked deleted), then a sync that stores the flags and
        # expunges.
        self.select("bravo note")
        self.keys("F")
        self.wait_mark("bravo note", "!", "the flag mark")
        self.select("charlie note")
        self.keys("d")
        self.wait_mark("charlie note", "D", "the delete mark")
        self.select("delta note")
        self.keys("s")
        self.wait_screen(lambda s: "Save to mailbox" in s, "the save prompt")
        self.keys("C-u", "=Other", "Enter")
        self.wait_mark("delta note", "D", "the saved mark")
        self.keys("$")
        kept = ["alpha note", "bravo note", "echo note"]
        self.wait_rows(kept, "the synced folder")

        inbox = self.server_folder(m, "INBOX")
        self.assertEqual(sorted(inbox), kept)
        self.assertIn("\\Flagged", inbox["bravo note"])
        self.assertIn("\\Seen", inbox["alpha note"])
        self.assertNotIn("\\Flagged", inbox["alpha note"] | inbox["echo note"])
        self.assertEqual(list(self.server_folder(m, "Other")), ["delta note"])

        # Searches that mutt hands to the server.
        for pattern, expected in (("=b xyzzy", ["alpha note", "echo note"]),
                                  ("=b plugh", ["bravo note", "echo note"]),
                                  ('=h "X-Colour: red"', ["alpha note", "bravo note"]),
                                  ("=h X-Colour:", kept),
                                  ("=b nowhere-in-any-body", []),
                                  ("all", kept)):
            with self.subTest(pattern=pattern):
                self.keys("l")
                self.wait_screen(lambda s: "Limit to messages matching:" in s, "the limit prompt")
                self.keys("C-u", pattern, "Enter")
                shown = "[Msgs:%d " % len(kept) if pattern == "all" else \
                    "[Msgs:%d/%d " % (len(expected), len(kept))
                self.wait_screen(lambda s: shown in s and sorted(self.rows()) == expected,
                                 "the limited index")

        # Another session's changes reach mutt as untagged updates.
        numbers = {subject: str(n + 1) for n, subject in enumerate(self.server_folder(m, "INBOX"))}
        m.select("INBOX")
        self.assertEqual(m.store(numbers["echo note"], "+FLAGS", r"(\Flagged)")[0], "OK")
        self.assertEqual(m.store(numbers["alpha note"], "+FLAGS", r"(\Deleted)")[0], "OK")
        self.assertEqual(m.expunge()[0], "OK")
        kept = ["bravo note", "echo note"]
        self.wait_rows(kept, "the expunge by another session")
        self.wait_mark("echo note", "!", "the flag set by another session")

        # A message written in mutt goes out over SMTP, comes back into
        # INBOX, and its copy is appended to a new folder "Sent".
        self.keys("m")
        self.wait_screen(lambda s: s.rstrip().endswith("To:"), "the recipient prompt")
        self.keys("mia", "Enter")
        self.wait_screen(lambda s: s.rstrip().endswith("Subject:"), "the subject prompt")
        self.keys("foxtrot note", "Enter")
        self.wait_screen(lambda s: "y:Send" in s, "the compose menu")
        self.keys("y")
        self.wait_rows(kept + ["foxtrot note"], "the sent message come back")
        sent = self.server_folder(m, "Sent")
        self.assertEqual(sent, {"foxtrot note": {"\\Seen"}})
        self.keys("q")
        wait_for(lambda: self.tmux("has-session", "-t", "mutt").returncode != 0, 30, 0.1,
                 "mutt to quit")
        self.assert_no_new_errors()


class MuttForwarded(MuttCase):
    def test_mutt_shows_a_forwarded_message_by_its_own_header(self):
        """A message whose type is message/rfc822 (a forwarded one) shows its
        own sender and subject in mutt's index, not those of the message it
        holds; mutt's body search (=b) finds words of bodies only."""
        if shutil.which("mutt") is None or shutil.which("tmux") is None:
            self.skipTest("mutt or tmux is not installed")
        forwarded = (b"From: Outer Person <outer@example.org>\r\nTo: fern\r\nSubject: outer note\r\n"
                     b"Content-Type: message/rfc822\r\n\r\n"
                     b"From: Inner Person <inner@example.net>\r\nSubject: inner words\r\n\r\n"
                     b"the forwarded text\r\n")
        headed = message("header note", "nothing here", "X-Label: quux\r\n")
        self.deliver("fern", [forwarded, headed])
        home = os.path.join(self.suite.dir, "mutt-fern")
        os.makedirs(home)
        rc = os.path.join(home, "muttrc")
        with open(rc, "w") as f:
            f.write('set imap_user="fern"\nset imap_pass="pw-fern"\n'
                    'set folder="imap://127.0.0.1:%d/"\nset spoolfile="+INBOX"\n'
                    'set ssl_starttls=no\nset ssl_force_tls=no\nset header_cache=""\n'
                    'set message_cachedir=""\nset sort=mailbox-order\nset wait_key=no\n'
                    'set mail_check=1\nset timeout=1\nset index_format="%%4C %%-20.20F %%s"\n'
                    % self.suite.imap_port())
        self.socket = os.path.join(self.suite.dir, "tmux-fern.sock")
        self.tmux("new-session", "-d", "-s", "mutt", "-x", "200", "-y", "50",
                  "env HOME=%s TERM=xterm LANG=C.UTF-8 mutt -n -F %s" % (home, rc))
        self.addCleanup(self.tmux, "kill-server")
        self.wait_screen(lambda s: "outer note" in s and "header note" in s, "both messages")
        screen = self.screen()
        self.assertRegex(screen, r"\n\s*\d Outer Person\s+outer note", screen)
        self.assertNotIn("Inner Person", screen)
        self.assertNotIn("inner words", screen)
        for pattern, shown, hidden in (("=b quux", None, "header note"),
                                       ("=b forwarded", "outer note", "header note"),
                                       ('=h "X-Label: quux"', "header note", "outer note")):
            with self.subTest(pattern=pattern):
                self.keys("l")
                self.wait_screen(lambda s: "Limit to messages matching:" in s, "the limit prompt")
                self.keys("C-u", pattern, "Enter")
                count = 0 if shown is None else 1
                self.wait_screen(lambda s: "[Msgs:%d/2 " % count in s and hidden not in s and
                                 (shown is None or shown in s), "the limited index")
        self.keys("q")
        wait_for(lambda: self.tmux("has-session", "-t", "mutt").returncode != 0, 30, 0.1,
                 "mutt to quit")
        self.assert_no_new_errors()


class OfflineImap(ClientsCase):
    def offlineimap(self):
        out = subprocess.run(["offlineimap", "-o", "-u", "basic", "-c", self.config],
                             capture_output=True, text=True, timeout=300,
                             env=dict(os.environ, HOME=self.home), stdin=subprocess.DEVNULL)
        text = out.stdout + out.stderr
        self.assertEqual(out.returncode, 0, text)
        self.assertNotRegex(text, r"(?i)\b(error|warning)\b", text)

    def local(self):
        """Subject -> count of the messages of the local INBOX."""
        out = {}
        for path in glob.glob(os.path.join(self.mail, "INBOX", "cur", "*")) + \
                glob.glob(os.path.join(self.mail, "INBOX", "new", "*")):
            with open(path, "rb") as f:
                subject = email.message_from_bytes(f.read())["Subject"]
            out[subject] = out.get(subject, 0) + 1
        return out

    def server(self, m):
        """Subject -> count of the messages of the server's INBOX."""
        m.select("INBOX", readonly=True)
        typ, data = m.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        out = {}
        for item in data:
            if isinstance(item, tuple):
                subject = email.message_from_bytes(item[1])["Subject"]
                out[subject] = out.get(subject, 0) + 1
        return out

    def test_offlineimap_syncs_both_ways_without_copies(self):
        """offlineimap3 uploads a local message once and downloads the
        server's once, however often it runs."""
        if shutil.which("offlineimap") is None:
            self.skipTest("offlineimap3 is not installed")
        self.home = os.path.join(self.suite.dir, "offlineimap-home")
        self.mail = os.path.join(self.home, "Mail")
        os.makedirs(os.path.join(self.mail, "INBOX", "new"))
        for sub in ("cur", "tmp"):
            os.makedirs(os.path.join(self.mail, "INBOX", sub))
        self.config = os.path.join(self.home, "offlineimaprc")
        with open(self.config, "w") as f:
            f.write("[general]\naccounts = olaf\nmetadata = %s/meta\n\n"
                    "[Account olaf]\nlocalrepository = near\nremoterepository = far\n\n"
                    "[Repository near]\ntype = Maildir\nlocalfolders = %s\n\n"
                    "[Repository far]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = %d\n"
                    "remoteuser = olaf\nremotepass = pw-olaf\nssl = no\nstarttls = no\n"
                    "folderfilter = lambda name: name == 'INBOX'\n"
                    % (self.home, self.mail, self.suite.imap_port()))
        self.deliver("olaf", [message("far one", "f1"), message("far two", "f2")])
        with open(os.path.join(self.mail, "INBOX", "new", "1797000000.1.near"), "wb") as f:
            f.write(message("near one", "n1"))
        m = self.imap("olaf")
        for run in range(4):
            with self.subTest(run=run):
                self.offlineimap()
                self.assertEqual(self.server(m), {"far one": 1, "far two": 1, "near one": 1})
                self.assertEqual(self.local(), {"far one": 1, "far two": 1, "near one": 1})
        # With UIDPLUS the upload's UID comes from APPENDUID: offlineimap
        # adds no header of its own to find it again.
        typ, data = m.uid("FETCH", "1:*", "(BODY.PEEK[HEADER])")
        headers = [item[1] for item in data if isinstance(item, tuple)]
        self.assertEqual(len(headers), 3)
        self.assertFalse([h for h in headers if b"X-OfflineIMAP" in h], headers)
        # A message on each side between the runs travels once too.
        self.deliver("olaf", [message("far three", "f3")])
        with open(os.path.join(self.mail, "INBOX", "new", "1797000001.2.near"), "wb") as f:
            f.write(message("near two", "n2"))
        every = {"far one": 1, "far two": 1, "far three": 1, "near one": 1, "near two": 1}
        for run in range(4):
            with self.subTest(run=run, after="new mail"):
                self.offlineimap()
                self.assertEqual(self.server(m), every)
                self.assertEqual(self.local(), every)
        self.assert_no_new_errors()


class Mbsync(ClientsCase):
    def mbsync(self):
        out = subprocess.run(["mbsync", "-V", "-c", self.config, "all"], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, HOME=self.home),
                             stdin=subprocess.DEVNULL)
        trouble = [line for line in out.stderr.splitlines()
                   if line != CLEAR_WARNING and not line.startswith("Maildir notice")]
        self.assertEqual((out.returncode, trouble), (0, []), out.stdout + out.stderr)

    def maildir(self, folder):
        """Subject -> (path, maildir flags) of every message of a local folder."""
        out = {}
        for path in glob.glob(os.path.join(self.mail, folder, "cur", "*")) + \
                glob.glob(os.path.join(self.mail, folder, "new", "*")):
            with open(path, "rb") as f:
                subject = email.message_from_bytes(f.read())["Subject"]
            name = os.path.basename(path)
            out[subject] = (path, name.partition(":2,")[2] if ":2," in name else "")
        return out

    def local_message(self, folder, name, text, flags=None):
        d = os.path.join(self.mail, folder)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        target = os.path.join(d, "cur", name + ":2," + flags) if flags is not None \
            else os.path.join(d, "new", name)
        with open(target, "wb") as f:
            f.write(text)

    def test_mbsync_carries_mail_flags_and_deletions_both_ways(self):
        if shutil.which("mbsync") is None:
            self.skipTest("mbsync (isync) is not installed")
        self.home = os.path.join(self.suite.dir, "mbsync-home")
        self.mail = os.path.join(self.home, "Mail")
        os.makedirs(self.mail)
        self.config = os.path.join(self.home, "mbsyncrc")
        with open(self.config, "w") as f:
            f.write("IMAPAccount max\nHost 127.0.0.1\nPort %d\nUser max\nPass pw-max\n"
                    "SSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore far\nAccount max\n\n"
                    "MaildirStore near\nPath %s/\nInbox %s/INBOX\n\n"
                    "Channel all\nFar :far:\nNear :near:\nPatterns INBOX Work Lists\n"
                    "Create Both\nExpunge Both\nSync All\nSyncState *\n"
                    % (self.suite.imap_port(), self.mail, self.mail))

        # The server has INBOX (from SMTP) and Work; Lists exists only here.
        self.deliver("max", [message("in one", "one"), message("in two", "two"),
                             message("in three", "three")])
        m = self.imap("max")
        self.assertEqual(m.create("Work")[0], "OK")
        self.assertEqual(m.append("Work", r"(\Seen)", None, message("work one", "w1"))[0], "OK")
        self.assertEqual(m.append("Work", None, None, message("work two", "w2"))[0], "OK")
        self.local_message("Lists", "1797000000.1.near", message("list one", "l1"), "S")

        self.mbsync()
        self.assertEqual(sorted(self.maildir("INBOX")), ["in one", "in three", "in two"])
        work = self.maildir("Work")
        self.assertEqual(sorted(work), ["work one", "work two"])
        self.assertEqual((work["work one"][1], work["work two"][1]), ("S", ""))
        self.assertEqual(self.server_folder(m, "Lists"), {"list one": {"\\Seen"}})

        # Changes on both sides between the runs.
        self.deliver("max", [message("late arrival", "late")])
        path, _ = self.maildir("INBOX")["in one"]
        os.rename(path, os.path.join(self.mail, "INBOX", "cur",
                                     os.path.basename(path).partition(":2,")[0] + ":2,FS"))
        os.remove(self.maildir("INBOX")["in two"][0])
        self.local_message("Work", "1797000001.2.near", message("work near", "wn"), "S")
        path, _ = self.maildir("Work")["work one"]
        os.rename(path, path.partition(":2,")[0] + ":2,")     # \Seen taken away here
        m.select("Work")
        self.assertEqual(m.store("1", "+FLAGS", r"(\Flagged)")[0], "OK")
        self.assertEqual(m.store("2", "+FLAGS", r"(\Deleted)")[0], "OK")
        self.assertEqual(m.expunge()[0], "OK")
        m.select("Lists")
        self.assertEqual(m.store("1", "+FLAGS", r"(\Answered)")[0], "OK")
        self.assertEqual(m.store("1", "-FLAGS", r"(\Seen)")[0], "OK")
        m.close()

        self.mbsync()
        self.assertEqual(self.server_folder(m, "INBOX"),
                         {"in one": {"\\Flagged", "\\Seen"}, "in three": set(), "late arrival": set()})
        self.assertEqual(self.server_folder(m, "Work"),
                         {"work one": {"\\Flagged"}, "work near": {"\\Seen"}})
        local = {folder: {s: f for s, (_, f) in self.maildir(folder).items()}
                 for folder in ("INBOX", "Work", "Lists")}
        self.assertEqual(local, {"INBOX": {"in one": "FS", "in three": "", "late arrival": ""},
                                 "Work": {"work one": "F", "work near": "S"},
                                 "Lists": {"list one": "R"}})

        # A run without changes changes nothing on either side.
        server = {f: self.server_folder(m, f) for f in ("INBOX", "Work", "Lists")}
        names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(self.mail, "*", "*", "*")))
        self.mbsync()
        self.assertEqual({f: self.server_folder(m, f) for f in ("INBOX", "Work", "Lists")}, server)
        self.assertEqual(sorted(os.path.basename(p)
                                for p in glob.glob(os.path.join(self.mail, "*", "*", "*"))), names)
        self.assertEqual(len(m.list()[1]), 3)
        self.assert_no_new_errors()


if __name__ == "__main__":
    unittest.main()
