"""Nothing that killed writers leave behind outlives the next start, and
nothing a live writer holds is ever taken: the mail server under SMTP load
and the IMAP server in the middle of an APPEND are killed (SIGKILL) at
points their progress decides, together with writers of every kind of
temporary file (tests/e2e/temp_writer.cpp), and restarted."""

import os
import re
import signal
import smtplib
import socket
import subprocess
import threading
import time
import unittest

from harness import BIN, Suite, wait_for
from imap_support import RawImap, start_with_imap_mailboxes

# The temporaries of the mail server's workspace: store files, lists,
# indexes and lock files (".tmp"), attribute files (".tmp." and six).
TEMPORARY = re.compile(r"(?i)(\.tmp|\.tmp\.[A-Za-z0-9]{6})$")


def kill_server(suite):
    """Kills the mail server (and the IMAP server beside it) at once."""
    for attr in ("imap_proc", "proc"):
        proc = getattr(suite, attr)
        if proc is not None and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        setattr(suite, attr, None)
    for attr in ("imap_master", "master"):
        if getattr(suite, attr) is not None:
            os.close(getattr(suite, attr))
            setattr(suite, attr, None)
    suite.mode = suite.imap_mode = None


def temporaries(suite, older_than):
    """The temporaries in the workspace and its trees (client programs' "@"
    directories aside) last changed before the time older_than."""
    found = []
    tops = [(suite.workspace, False)] + [(suite.path(t), True)
                                          for t in ("Mailboxes", "Router", "Domains", "Logs")]
    for top, tree in tops:
        for directory, subdirs, names in os.walk(top):
            subdirs[:] = [d for d in subdirs if tree and not d.startswith("@")]
            for name in names:
                path = os.path.join(directory, name)
                try:
                    if TEMPORARY.search(name) and os.stat(path).st_mtime < older_than:
                        found.append(os.path.relpath(path, suite.workspace))
                except FileNotFoundError:
                    pass
    return sorted(found)


class Writer:
    """A temp_writer process holding one temporary file."""

    def __init__(self, suite, kind, path):
        self.proc = subprocess.Popen([os.path.join(BIN, "temp_writer"), kind, path],
                                     env=suite.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().strip()
        assert line, self.proc.stderr.read().decode()
        self.path = line

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stdin.close()

    def finish(self):
        self.proc.stdin.write(b"finish\n")
        self.proc.stdin.close()
        assert self.proc.wait(30) == 0, self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()


def writers_of_every_kind(suite):
    """One writer of each kind of temporary, in the directories the mail
    server owns."""
    mailbox = suite.path("Mailboxes", "ann")
    target = suite.path("Domains", "test", "remote")
    os.makedirs(target, exist_ok=True)
    return [Writer(suite, "store", suite.path("Router")),
            Writer(suite, "store", target),
            Writer(suite, "store", mailbox),
            Writer(suite, "attr", os.path.join(mailbox, "_Configuration.dat")),
            Writer(suite, "attr", suite.path("_Configuration.dat")),
            Writer(suite, "fixed", os.path.join(mailbox, "_Members.tmp")),
            Writer(suite, "fixed", suite.path("Mailboxes", "_Usernames.tmp"))]


class SlowClient:
    """An SMTP client in the middle of DATA: the receiver holds the message's
    store file in "Router" until the client goes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.file = self.sock.makefile("rb")
        self.expect(b"220")
        for command, reply in ((b"HELO slow.test", b"250"), (b"MAIL FROM:<slow@remote.test>", b"250"),
                               (b"RCPT TO:<ann>", b"250"), (b"DATA", b"354")):
            self.sock.sendall(command + b"\r\n")
            self.expect(reply)
        self.sock.sendall(b"Subject: never finished\r\n\r\n" + b"part of a message\r\n" * 100)

    def expect(self, code):
        while True:
            line = self.file.readline()
            assert line.startswith(code), line
            if line[3:4] != b"-":
                return

    def close(self):
        self.file.close()
        self.sock.close()


class MailServerLeftovers(unittest.TestCase):
    def setUp(self):
        self.suite = Suite({"WorkPollInterval": "1", "ConfigurationPollInterval": "2"})
        self.addCleanup(self.suite.close)
        self.suite.make_mailbox("ann", users=["ann"])
        self.start()

    def start(self):
        self.started = time.time()
        self.suite.start()
        wait_for(lambda: os.path.exists(self.suite.path("Mailboxes", "_Usernames.idx")), 30,
                 what="the delivery index")

    def delivered(self):
        """The subjects of the messages in ann's mailbox, with repeats."""
        subjects = []
        for path in self.suite.files("Mailboxes", "ann"):
            try:
                with open(path, "rb") as f:
                    subjects += re.findall(rb"Subject: (ack \d+-\d+)\r\n", f.read())
            except FileNotFoundError:
                pass
        return sorted(subjects)

    def test_killed_writers_leave_nothing_after_restart(self):
        acknowledged = []
        for round_ in range(3):
            slow = SlowClient(self.suite.port("smtp"))
            wait_for(lambda: self.suite.files("Router", ext=".tmp") or self.suite.unnamed_files("Router"), 30,
                     what="the store file of the message in DATA")
            writers = writers_of_every_kind(self.suite)
            # Load: acknowledged messages, while the server is killed after
            # the tenth of this round.
            stop = threading.Event()
            acked = []

            def load(tag):
                n = 0
                while not stop.is_set():
                    subject = b"ack %d-%d" % (round_, tag * 1000 + n)
                    try:
                        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=10) as c:
                            c.sendmail("joe@remote.test", ["ann"],
                                       b"Subject: " + subject + b"\r\n\r\n" + b"load\r\n" * 50)
                        acked.append(subject)
                    except (OSError, smtplib.SMTPException):
                        return
                    n += 1
            loaders = [threading.Thread(target=load, args=(t,)) for t in range(3)]
            for t in loaders:
                t.start()
            wait_for(lambda: len(acked) >= 10, 60, what="ten acknowledged messages")
            kill_server(self.suite)
            stop.set()
            for t in loaders:
                t.join()
            for w in writers:
                w.kill()
            slow.close()
            acknowledged += acked
            # Each kill left temporaries behind.
            self.assertTrue(temporaries(self.suite, time.time() + 1))
            self.start()

        # What the killed writers left is gone; what the running server
        # makes now is newer than its start.
        self.assertEqual(temporaries(self.suite, self.started), [])
        # No acknowledged message was lost.  (One whose routing a kill cut
        # short after its copy was made is routed again: it may come twice.)
        wait_for(lambda: set(acknowledged) <= set(self.delivered()), 60,
                 what="every acknowledged message in the mailbox")

    def test_files_of_live_writers_stay_through_start_and_reaper(self):
        kill_server(self.suite)
        writers = writers_of_every_kind(self.suite)
        # Older than the reaper's expiry of temporaries, as well.
        hours_ago = time.time() - 2 * 3600
        for w in writers:
            os.utime(w.path, (hours_ago, hours_ago))
        self.start()
        self.suite.wait_self_test()   # the reaper's first pass has run
        for w in writers:
            self.assertTrue(os.path.exists(w.path), w.path)
        # The message in flight in "Router" is delivered once its writer
        # completes it.
        writers[0].finish()

        def arrived():
            for path in self.suite.files("Mailboxes", "ann"):
                with open(path, "rb") as f:
                    if b"Still in flight when the server started." in f.read():
                        return True
            return False
        wait_for(arrived, 30, what="the message finished after the start")
        for w in writers[1:]:
            w.kill()
        kill_server(self.suite)
        self.start()
        self.assertEqual(temporaries(self.suite, self.started), [])


class ImapLeftovers(unittest.TestCase):
    def test_killed_imap_server_leaves_no_spool_and_no_stale_halves(self):
        suite = start_with_imap_mailboxes(["carol"])
        self.addCleanup(suite.close)
        folders = suite.path("Mailboxes", "carol", "@folders")
        c = RawImap(suite.imap_port())
        self.assertTrue(c.login("carol", "pw-carol", "a").startswith("a OK"))
        self.assertTrue(c.cmd("b", "SELECT INBOX")[-1].startswith("b OK"))
        # An APPEND whose literal is half sent: its spool file exists.
        c.send("c APPEND INBOX {5000}")
        self.assertEqual(c.line(), "+ Ready")
        c.send(b"Subject: half\r\n\r\n" + b"x" * 1000)
        spools = wait_for(lambda: [n for n in os.listdir(folders) if re.match(r"l\d{7,}\.tmp$", n)],
                          20, what="the spool file")
        # The halves of replacements that a killed writer leaves: beside
        # their real file they are stale; without it the ".old" is the only
        # copy and stays.
        os.makedirs(os.path.join(folders, "f9"), exist_ok=True)
        halves = {"_folders.new": False, "_subscriptions.old": False,
                  os.path.join("f9", "_imap.old"): True, os.path.join("f9", "_imap.new"): True}
        for name in ("_folders.new", "_subscriptions.old", os.path.join("f9", "_imap.old"),
                     os.path.join("f9", "_imap.new")):
            with open(os.path.join(folders, name), "wb") as f:
                f.write(b"1 left\r\n")
        with open(os.path.join(folders, "_subscriptions.idx"), "ab"):
            pass
        os.kill(suite.imap_proc.pid, signal.SIGKILL)
        suite.imap_proc.wait()
        c.close()
        suite.stop_imap()
        self.assertTrue(os.path.exists(os.path.join(folders, spools[0])))

        suite.start_imap()
        self.assertFalse(os.path.exists(os.path.join(folders, spools[0])))
        for name, stays in halves.items():
            self.assertEqual(os.path.exists(os.path.join(folders, name)), stays, name)
        # The account works as before.
        with RawImap(suite.imap_port()) as c:
            self.assertTrue(c.login("carol", "pw-carol", "a").startswith("a OK"))
            self.assertTrue(c.cmd("b", "SELECT INBOX")[-1].startswith("b OK"))
            c.cmd("c", "LOGOUT")


if __name__ == "__main__":
    unittest.main()
