"""Mail that arrives at once and in order, with the default settings (no
"WorkPollInterval" in the workspace: the router would otherwise look every
15 seconds, the IMAP server's fetcher every 180): twelve messages sent one
after another in one SMTP session reach a selected IMAP session's INBOX
(told at its next command) and a POP3 login, each within a deadline far
below those intervals and well above the sub-second they take, in the
order they were sent."""

import re
import smtplib
import time
import unittest

from harness import wait_for
from imap_support import RawImap, admin_session, start_with_imap_mailboxes
import pop3_support

COUNT = 12
DEADLINE = 10.0   # below the router's 15 s: only a wake-up meets it


def subjects_by_uid(imap):
    lines = imap.cmd("F", "UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert lines[-1].startswith("F OK"), lines
    found = []
    uid = None
    for line in lines:
        m = re.match(r"\* \d+ FETCH \(UID (\d+)", line or "")
        if m:
            uid = int(m.group(1))
        m = re.match(r"Subject: (.*)", line or "")
        if m and uid is not None:
            found.append((uid, m.group(1)))
    return [s for _, s in sorted(found)]


def exists(lines):
    counts = [int(m.group(1)) for m in (re.match(r"\* (\d+) EXISTS", l or "") for l in lines) if m]
    return counts[-1] if counts else None


class Arrival(unittest.TestCase):
    def setUp(self):
        # A setting that is its own default, so that nothing else is set.
        self.suite = start_with_imap_mailboxes(["ivy"], {"ConfigurationPollInterval": 420})
        self.addCleanup(self.suite.close)
        with admin_session(self.suite) as c:
            assert c.ask("CREATE MAILBOX pat") == "+OK Mailbox created"
            c.dialogue("SET MAILBOX pat", "Usernames: pat", "Password: Clear: pw-pat")

    def pop3_subjects(self):
        with pop3_support.Raw(self.suite.port("pop3")) as p:
            if not p.login("pat", "pw-pat").startswith("+OK"):
                return None
            first, listing = p.multi("LIST")
            subjects = []
            for entry in listing or []:
                number = entry.split()[0]
                _, top = p.multi("TOP %s 0" % number)
                subjects += [l[len("Subject: "):] for l in top if l.startswith("Subject: ")]
            p.cmd("QUIT")
            return subjects

    def test_messages_sent_one_after_another_arrive_at_once_and_in_order(self):
        imap = RawImap(self.suite.imap_port())
        self.addCleanup(imap.close)
        self.assertTrue(imap.login("ivy", "pw-ivy").startswith("L OK"))
        self.assertEqual(exists(imap.cmd("S", "SELECT INBOX")), 0)
        sent = ["message %02d" % i for i in range(COUNT)]
        seen_imap, seen_pop3 = [], []
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            for i, subject in enumerate(sent):
                smtp.sendmail("bob@example.com", ["ivy", "pat"],
                              "Subject: %s\r\n\r\nbody %d\r\n" % (subject, i))
                accepted = time.monotonic()   # the "250" to the final "."
                # The selected session is told at its next command.
                wait_for(lambda: (exists(imap.cmd("N", "NOOP")) or 0) >= i + 1, DEADLINE, 0.01,
                         "EXISTS %d" % (i + 1))
                seen_imap.append(time.monotonic() - accepted)
                accepted = time.monotonic()
                wait_for(lambda: len(self.pop3_subjects() or []) >= i + 1, DEADLINE, 0.01,
                         "POP3 message %d" % (i + 1))
                seen_pop3.append(time.monotonic() - accepted)
        self.assertEqual(subjects_by_uid(imap), sent)
        # POP3 numbers the messages in the order they arrived too.
        self.assertEqual(self.pop3_subjects(), sent)
        print("250 to EXISTS: max %.3f s; 250 to POP3: max %.3f s" % (max(seen_imap), max(seen_pop3)))


if __name__ == "__main__":
    unittest.main()
