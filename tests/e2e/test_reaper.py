"""The reaper in the running server, every "CleanupInterval" (2 s): message
files aged with os.utime past "MessageExpiryInterval" are non-delivered and
removed, stale temporaries and stray files go, empty target directories are
pruned and the standing ones made again."""

import fcntl
import os
import poplib
import resource
import signal
import socket
import subprocess
import time
import unittest

import test_routing
from harness import BIN, Suite, free_port, wait_for
from pop3_support import message_file, put, simple_message

HOST = "mx.example.test"
HOUR = 3600
REASON = b"Message has spent too much time being processed at this host"
LOCKED = "-ERR Mailbox is locked - try again later"


def age(path, seconds):
    when = time.time() - seconds
    os.utime(path, (when, when))


def write(path, data=b"x", seconds=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    age(path, seconds)
    return path


def expiring(sender, text=b"Subject: waiting\r\n\r\nStill here.\r\n"):
    return message_file(text, sender="<%s>" % sender, recipients=("<ann@%s>" % HOST,))


def start_suite(config, mailboxes, preexec=None):
    """A suite with a loopback name server for its host, the mailboxes
    (name: attributes) and a POP3 port of its own; started, with its
    delivery index built."""
    pop3 = free_port()
    values = {"Pop3InboundPort": pop3, "WorkPollInterval": 1, "CleanupInterval": 2,
              "MessageExpiryInterval": HOUR}
    values.update(config)
    suite = Suite(values)
    suite.ports["pop3-setting"] = pop3
    suite.config = values
    test_routing.set_host_parameters(suite, {"Hostname": "mx", "Domain": "example.test",
                                             "NameServer": "127.0.0.1"})
    suite.dns = test_routing.NameServer(suite.port("domain"), {
        HOST: [("MX", (10, HOST)), ("A", "127.0.0.1")],
        "relay.example.test": [("A", "127.0.0.1")],
        "wall.example.test": [("A", "127.0.0.1")],
    })
    for name, attributes in mailboxes.items():
        suite.make_mailbox(name, users=[name.lower()], password="Clear: pw",
                           attributes=attributes)
    return suite


def start(suite, preexec=None):
    suite.start("console", wait_port="pop3-setting", preexec=preexec)
    wait_for(lambda: os.path.exists(suite.path("Mailboxes", "_Usernames.idx")), 30,
             what="the delivery index")


def close(suite):
    suite.close()
    suite.dns.stop()


def wait_pass(suite, timeout=90):
    """Waits for a pass to walk "Domains" from now on.  The canary is a
    stray file that the pass removes, possibly at once: it is not aged."""
    canary = suite.path("Domains", "canary%d" % time.monotonic_ns())
    with open(canary, "wb") as f:
        f.write(b"x")
    wait_for(lambda: not os.path.exists(canary), timeout, 0.2, "a pass of the reaper")


class Reaper(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.suite = s = start_suite({}, {
            "Ann": {}, "Bob": {}, "Dave": {}, "Users": {"FinalDestination": "1"},
            "DeadLetters": {}})
        mb = lambda *p: s.path("Mailboxes", *p)
        cls.files = {
            "expired": write(mb("Ann", "AAAAAAA1.821"), expiring("bob@" + HOST), HOUR + 60),
            "young": write(mb("Ann", "AAAAAAA2.821"), expiring("bob@" + HOST), HOUR - 300),
            "final": write(mb("Users", "AAAAAAA3.821"), expiring("bob@" + HOST), HOUR + 60),
            "dead": write(mb("DeadLetters", "AAAAAAA4.821"), expiring("dave@" + HOST), HOUR + 60),
            "old tmp": write(s.path("Router", "AAAAAAA5.tmp"), b"partial", HOUR + 60),
            # Young, but left by a writer of an earlier run: it goes at start.
            "young tmp": write(s.path("Router", "AAAAAAA6.tmp"), b"partial", HOUR - 300),
            "locked tmp": write(s.path("Router", "AAAAAAA7.tmp"), b"partial", HOUR + 60),
            "stray": write(s.path("Domains", "stray"), b"?"),
            "empty target": os.path.join(s.path("Domains", "test", "gone", "empty")),
        }
        os.makedirs(cls.files["empty target"])
        # Another process holds the byte-0 lock of one old temporary.
        cls.held = open(cls.files["locked tmp"], "r+b")
        fcntl.lockf(cls.held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        start(s)
        wait_pass(s)

    @classmethod
    def tearDownClass(cls):
        cls.held.close()
        close(cls.suite)

    def pop3(self, user):
        c = poplib.POP3("127.0.0.1", self.suite.port("pop3-setting"), timeout=20)
        c.user(user)
        c.pass_("pw")
        return c

    def test_first_pass(self):
        f = self.files
        for name, stays in (("expired", False), ("young", True), ("final", True), ("dead", False),
                            ("old tmp", False), ("young tmp", False), ("locked tmp", True),
                            ("stray", False)):
            self.assertEqual(os.path.exists(f[name]), stays, name)
        # Last in a pass: the empty targets pruned, the local host's made.
        wait_for(lambda: not os.path.exists(f["empty target"]), 60, what="the empty target pruned")
        wait_for(lambda: os.path.isdir(self.suite.path("Domains", "test", "example", "mx")), 60,
                 what="the local host's target")
        with open(self.suite.path("Mailboxes", "DeadLetters", "_Configuration.dat"), "rb") as f:
            self.assertIn(b"\r\nFinalDestination: 1\r\n", f.read())

    def test_temporaries_made_while_running_go_once_they_are_old(self):
        s = self.suite
        young = write(s.path("Router", "AAAAAAC1.tmp"), b"partial", HOUR - 300)
        old = write(s.path("Router", "AAAAAAC2.tmp"), b"partial", HOUR + 60)
        wait_pass(s)
        self.assertTrue(os.path.exists(young))
        self.assertFalse(os.path.exists(old))
        os.unlink(young)

    def test_expired_mail_reaches_its_sender(self):
        def report():
            c = self.pop3("bob")
            try:
                count = c.stat()[0]
                return b"\r\n".join(c.retr(count)[1]) if count else None
            finally:
                c.quit()
        text = wait_for(report, 60, 0.5, "the report in bob's mailbox")
        self.assertIn(REASON, text)
        self.assertIn(b"Still here.", text)
        # The dead letter was dropped without a report to its sender.
        c = self.pop3("dave")
        self.assertEqual(c.stat()[0], 0)
        c.quit()

    def test_settings_of_later_passes(self):
        s = self.suite
        # 60 counts as an hour; the standing targets of the relay and firewall.
        kept = write(s.path("Mailboxes", "Ann", "AAAAAAB1.821"), expiring("bob@" + HOST), 600)
        s.write_config(dict(s.config, MessageExpiryInterval=60, MailServerHost="relay.example.test",
                            FirewallHost="wall.example.test"))
        wait_pass(s)
        wait_for(lambda: os.path.isdir(s.path("Domains", "test", "example", "relay")) and
                 os.path.isdir(s.path("Domains", "test", "example", "wall")), 60,
                 what="the standing targets")
        self.assertTrue(os.path.exists(kept))
        # Forever: messages stay, temporaries still go.
        ancient = write(s.path("Mailboxes", "Ann", "AAAAAAB2.821"), expiring("bob@" + HOST),
                        30 * 86400)
        old_tmp = write(s.path("Router", "AAAAAAB3.tmp"), b"partial", HOUR + 60)
        s.write_config(dict(s.config, MessageExpiryInterval=-1))
        wait_pass(s)
        wait_pass(s)
        self.assertFalse(os.path.exists(old_tmp))
        self.assertTrue(os.path.exists(ancient))
        os.unlink(ancient)
        s.write_config(s.config)

    def test_lock_of_a_live_pop3_session_stays(self):
        s = self.suite
        first = self.pop3("dave")
        try:
            lock = s.path("Mailboxes", "Dave", "_Lock.tmp")
            self.assertTrue(os.path.exists(lock))
            age(lock, 10 * HOUR)
            wait_pass(s)
            self.assertTrue(os.path.exists(lock))
            second = poplib.POP3("127.0.0.1", s.port("pop3-setting"), timeout=20)
            try:
                second.user("dave")
                with self.assertRaises(poplib.error_proto) as refused:
                    second.pass_("pw")
                self.assertEqual(refused.exception.args[0].decode(), LOCKED)
            finally:
                second.close()
        finally:
            first.quit()


class ReaperOutsideTheServer(unittest.TestCase):
    """Failures the server meets: a report that can't be written, a store
    file left by a writer that was killed."""

    def test_message_whose_report_cannot_be_written_stays(self):
        s = start_suite({}, {"Ann": {}, "Bob": {}})
        self.addCleanup(close, s)
        big = simple_message(1, 200000)[0]
        expired = write(s.path("Mailboxes", "Ann", "AAAAAAA1.821"),
                        expiring("bob@" + HOST, big), HOUR + 60)

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        start(s, preexec=limited)
        text = "Can't report expired message: it stays for the next pass"
        wait_for(lambda: any(("Error", text) in r for r in s.log_records("Errors")), 90,
                 what="the failed report's record")
        self.assertTrue(os.path.exists(expired))
        self.assertEqual(s.files("Mailboxes", "Bob"), [])

    def test_store_file_of_a_killed_writer_goes_once_old(self):
        s = start_suite({}, {"Ann": {}})
        self.addCleanup(close, s)
        start(s)
        c = socket.create_connection(("127.0.0.1", s.port("smtp")), timeout=20)
        f = c.makefile("rb")
        for line in (None, b"HELO client", b"MAIL FROM:<x@remote.test>", b"RCPT TO:<ann@" +
                     HOST.encode() + b">", b"DATA"):
            if line is not None:
                c.sendall(line + b"\r\n")
            f.readline()
        c.sendall(b"Subject: cut short\r\n\r\n" + b"y" * 40000 + b"\r\n")

        def being_written():
            return [n for n in os.listdir(s.path("Router")) if n.endswith(".tmp")] + s.unnamed_files("Router")
        wait_for(being_written, what="the message being written")
        os.killpg(s.proc.pid, signal.SIGKILL)
        s.proc.wait()
        f.close()
        c.close()
        s.stop()
        # The receiver writes without a name where the system allows it: its
        # file went with it.  Store files of other writers (and the
        # receiver's elsewhere) have a ".tmp" name while being written; one
        # of a writer killed with it stays until it is old.
        writer = subprocess.Popen([os.path.join(BIN, "temp_writer"), "store", s.path("Router")], env=s.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        held = writer.stdout.readline().decode().strip()
        writer.kill()
        writer.communicate()
        self.assertTrue(held.endswith(".tmp"), held)
        partial = [s.path("Router", n) for n in os.listdir(s.path("Router")) if n.endswith(".tmp")]
        self.assertIn(held, partial)
        for path in partial:
            age(path, HOUR + 60)
        start(s)
        wait_pass(s)
        for path in partial:
            self.assertFalse(os.path.exists(path), path)

if __name__ == "__main__":
    unittest.main()
