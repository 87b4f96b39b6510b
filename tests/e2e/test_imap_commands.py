"""Each IMAP command's rules on the wire: the states it is allowed in (the
tagged reply of every command in every state), whether the update pass
before it tells a pending expunge, and the operations log records it
writes.  Each table is written from the protocol's point of view, not from
the server's code: a row of the server's command table that goes wrong
shows here as a row that differs."""

import re
import unittest

from harness import wait_for
from imap_support import RawMailboxCase

MAILBOXES = ("states", "pending", "numbered", "logged")

OK = "OK completed"
NOT_LOGGED_IN = "BAD -InappropriateRequest Command not allowed before LOGIN"
NOT_SELECTED = "BAD -InappropriateRequest No folder selected"
BAD_STATE = "BAD -InappropriateRequest Command not valid in this state"
MALFORMED = "BAD -InappropriateRequest Command is malformed"
UNRECOGNIZED = "BAD -InappropriateRequest Command unrecognized"
NOT_SUPPORTED = "NO -InappropriateRequest Command not supported"
TRYCREATE = "NO [TRYCREATE] -NoSuchObject Folder does not exist"
NOT_FOUND = "NO -InappropriateRequest Specified message(s) not found"

MESSAGE = b"Subject: %s\r\n\r\nbody\r\n"
EXPUNGE_LINE = re.compile(r"^\* \d+ EXPUNGE$")

# Command line -> tagged reply in the states not authenticated,
# authenticated and selected (the folder "Box" holds one message, number
# 1 and UID 2, so that a UID form shows that it reads UIDs).
# A handler that runs answers its own reply (often "malformed" for the
# missing arguments); a command outside its states gets the refusal.
STATE_TABLE = [
    ("CAPABILITY", OK, OK, OK),
    ("NOOP", OK, OK, OK),
    ("AUTHENTICATE x", NOT_SUPPORTED, BAD_STATE, BAD_STATE),
    ("LOGIN", MALFORMED, BAD_STATE, BAD_STATE),
    ("LOGIN states pw-states", None, BAD_STATE, BAD_STATE),
    ("TEST", UNRECOGNIZED, UNRECOGNIZED, UNRECOGNIZED),   # not POSTMASTER
    ("SELECT", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("EXAMINE", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("CREATE", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("DELETE", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("RENAME", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("SUBSCRIBE", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("UNSUBSCRIBE", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ('LIST "" Nowhere', NOT_LOGGED_IN, OK, OK),
    ('LSUB "" Nowhere', NOT_LOGGED_IN, OK, OK),
    ("STATUS Box (MESSAGES)", NOT_LOGGED_IN, OK, OK),
    ("APPEND", NOT_LOGGED_IN, MALFORMED, MALFORMED),
    ("FIND Nowhere", NOT_LOGGED_IN, OK, OK),
    ("CHECK", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("EXPUNGE", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("CLOSE", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("SEARCH ALL", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("FETCH 1 UID", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("FETCH 2 UID", NOT_LOGGED_IN, NOT_SELECTED, NOT_FOUND),
    ("STORE 1 -FLAGS.SILENT (\\Draft)", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("COPY 1 Nowhere", NOT_LOGGED_IN, NOT_SELECTED, TRYCREATE),
    ("GETUIDS 0", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("XFETCH 1 x", NOT_LOGGED_IN, NOT_SELECTED, UNRECOGNIZED),
    ("UID", NOT_LOGGED_IN, NOT_SELECTED, MALFORMED),
    ("UID FROB 1", NOT_LOGGED_IN, NOT_SELECTED, MALFORMED),
    ("UID UID FETCH 1 UID", NOT_LOGGED_IN, NOT_SELECTED, MALFORMED),
    ("UID EXPUNGE 2", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("UID SEARCH ALL", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("uid fetch 2 UID", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("UID STORE 2 -FLAGS.SILENT (\\Draft)", NOT_LOGGED_IN, NOT_SELECTED, OK),
    ("UID COPY 2 Nowhere", NOT_LOGGED_IN, NOT_SELECTED, TRYCREATE),
    ("LOGOUT", OK, OK, OK),
]

# Command line -> whether a pending expunge (another session removed a
# message) is told before the command's tagged reply.  The commands that
# name messages hold expunges back, in their UID forms too, so that the
# numbers of a command already sent never move under it; the commands
# that change the state, and the refused ones, have no update pass.
EXPUNGE_TABLE = [
    ("CAPABILITY", True),
    ("NOOP", True),
    ("CHECK", True),
    ("EXPUNGE", True),
    ("UID EXPUNGE 99999", True),
    ("CREATE", True),
    ("DELETE", True),
    ("RENAME", True),
    ("SUBSCRIBE", True),
    ("UNSUBSCRIBE", True),
    ('LIST "" Nowhere', True),
    ('LSUB "" Nowhere', True),
    ("STATUS Pending (MESSAGES)", True),
    ("APPEND", True),
    ("FIND Nowhere", True),
    ("SEARCH ALL", False),
    ("FETCH 1:* UID", False),
    ("STORE 1:* -FLAGS.SILENT (\\Draft)", False),
    ("COPY 1 Nowhere", False),
    ("UID SEARCH ALL", False),
    ("UID FETCH 1:* UID", False),
    ("UID STORE 1:* -FLAGS.SILENT (\\Draft)", False),
    ("UID COPY 1:* Nowhere", False),
    ("GETUIDS 0", False),
    ("TEST", False),
    ("XFETCH 1 x", False),
    ("LOGIN pending pw-pending", False),
    ("AUTHENTICATE x", False),
    ("UID", False),
    ("UID FROB 1", False),
    ("SELECT Pending", False),
    ("EXAMINE Pending", False),
    ("CLOSE", False),
    ("LOGOUT", False),
]


class CommandCase(RawMailboxCase):
    MAILBOXES = MAILBOXES

    def client(self, name, folder=None):
        c = self.raw()
        self.assertEqual(c.login(name, "pw-" + name), "L OK completed")
        if folder is not None:
            self.assertRegex(c.cmd("S", "SELECT " + folder)[-1], r"^S OK \[READ-WRITE\]")
        return c

    def answer(self, c, tag, command):
        """Every line up to the tagged one, "* BYE" of LOGOUT included."""
        c.send("%s %s" % (tag, command))
        lines = []
        while True:
            line = c.line()
            self.assertIsNotNone(line, command)
            lines.append(line)
            if line.startswith(tag + " "):
                return lines

    def append(self, c, folder, subject):
        body = MESSAGE % subject.encode()
        c.send("A APPEND %s {%d}" % (folder, len(body)))
        self.assertEqual(c.line(), "+ Ready")
        c.send(body + b"\r\n")
        self.assertRegex(c.until_tag("A")[-1], r"^A OK \[APPENDUID")


class States(CommandCase):
    def test_each_command_in_each_state(self):
        with self.client("states") as c:
            self.assertEqual(c.cmd("C", "CREATE Box")[-1], "C OK completed")
            self.append(c, "Box", "gone")
            self.append(c, "Box", "boxed")
            c.cmd("S", "SELECT Box")
            c.cmd("D", "STORE 1 +FLAGS.SILENT (\\Deleted)")
            self.assertEqual(c.cmd("E", "EXPUNGE"), ["* 1 EXPUNGE", "E OK completed"])
        for state in (1, 2, 3):
            for command, *replies in STATE_TABLE:
                expected = replies[state - 1]
                if expected is None:
                    continue
                with self.subTest(state=state, command=command):
                    if state == 1:
                        c = self.raw()
                    else:
                        c = self.client("states", "Box" if state == 3 else None)
                    self.assertEqual(self.answer(c, "t", command)[-1], "t " + expected)
                    # The session goes on (or ends, after LOGOUT).
                    if command == "LOGOUT":
                        self.assertIsNone(c.line())
                    else:
                        self.assertEqual(c.cmd("n", "NOOP")[-1], "n OK completed")
                    c.close()


class Expunges(CommandCase):
    def test_a_pending_expunge_is_told_where_the_command_allows_it(self):
        remover = self.client("pending")
        self.assertEqual(remover.cmd("C", "CREATE Pending")[-1], "C OK completed")
        for n in range(len(EXPUNGE_TABLE) + 1):
            self.append(remover, "Pending", "m%d" % n)
        remover.cmd("S", "SELECT Pending")
        for command, told in EXPUNGE_TABLE:
            with self.subTest(command=command):
                c = self.client("pending", "Pending")
                # The other session removes the first message; this one has
                # not been told yet.
                self.assertEqual(remover.cmd("d", "STORE 1 +FLAGS.SILENT (\\Deleted)")[-1],
                                 "d OK completed")
                self.assertEqual(remover.cmd("e", "EXPUNGE"), ["* 1 EXPUNGE", "e OK completed"])
                lines = self.answer(c, "t", command)
                self.assertEqual([line for line in lines if EXPUNGE_LINE.match(line)],
                                 ["* 1 EXPUNGE"] if told else [], command)
                c.close()

    def test_copy_copies_the_message_the_client_named(self):
        # Messages "one" "two" "three" (UIDs 1 to 3); another session
        # expunges "one".  This session's numbers still count "one" until
        # it is told: COPY 2 is "two", and COPY and UID COPY alike leave
        # the expunge to the next command that may tell it.
        c = self.client("numbered")
        c.cmd("C", "CREATE Numbered")
        c.cmd("D", "CREATE Target")
        for subject in ("one", "two", "three"):
            self.append(c, "Numbered", subject)
        validity = c.cmd("V", "STATUS Target (UIDVALIDITY)")[0].split()[-1].rstrip(")")
        c.cmd("S", "SELECT Numbered")
        other = self.client("numbered", "Numbered")
        other.cmd("d", "STORE 1 +FLAGS.SILENT (\\Deleted)")
        self.assertEqual(other.cmd("e", "EXPUNGE"), ["* 1 EXPUNGE", "e OK completed"])
        self.assertEqual(self.answer(c, "c1", "COPY 2 Target"),
                         ["c1 OK [COPYUID %s 2 1] completed" % validity])
        self.assertEqual(self.answer(c, "c2", "UID COPY 3 Target"),
                         ["c2 OK [COPYUID %s 3 2] completed" % validity])
        self.assertEqual(self.answer(c, "c3", "NOOP"), ["* 1 EXPUNGE", "c3 OK completed"])
        self.assertEqual(self.answer(c, "c4", "FETCH 1:* UID"),
                         ["* 1 FETCH (UID 2)", "* 2 FETCH (UID 3)", "c4 OK completed"])
        c.cmd("x", "EXAMINE Target")
        self.assertEqual(self.answer(c, "c5", "SEARCH SUBJECT two"), ["* SEARCH 1", "c5 OK completed"])
        self.assertEqual(self.answer(c, "c6", "SEARCH SUBJECT three"), ["* SEARCH 2", "c6 OK completed"])


class Records(CommandCase):
    def records(self, connection):
        return [r for r in map(dict, self.suite.log_records("ImapOperations"))
                if r.get("Connection-ID") == connection]

    def test_the_operations_log_of_one_session(self):
        message = MESSAGE % b"logged"
        size = str(len(message))
        refused = self.raw()
        self.assertRegex(refused.login("logged", "wrong"), r"^L NO ")
        refused.close()
        c = self.client("logged")
        steps = [
            "CREATE Src", "CREATE Dst",
            None,                                   # two APPENDs to Src
            "APPEND Nowhere {1}",                   # refused: no record
            "SELECT Src",
            "FETCH 1:2 BODY.PEEK[]", "FETCH 1 FLAGS", "UID FETCH 2 BODY.PEEK[]",
            "UID FETCH 99 BODY.PEEK[]", "SEARCH ALL", "STATUS Dst (MESSAGES)",
            "COPY 1 Dst", "UID COPY 2 Dst", "COPY 1 Nowhere", "UID COPY 99 Dst",
            "STORE 1 +FLAGS.SILENT (\\Deleted)", "EXPUNGE", "EXPUNGE",
            "STORE 1 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 2",
            None,                                   # two APPENDs to Src again
            "SELECT Src", "STORE 1:* +FLAGS.SILENT (\\Deleted)", "CLOSE",
            "DELETE Dst", "DELETE Src",
        ]
        for n, step in enumerate(steps):
            if step is None:
                self.append(c, "Src", "logged")
                self.append(c, "Src", "logged")
            elif step.endswith("{1}"):
                c.send("a%d %s" % (n, step))
                self.assertEqual(c.line(), "+ Ready")
                c.send("x")
                self.assertRegex(c.until_tag("a%d" % n)[-1], r" NO \[TRYCREATE\]")
            else:
                self.assertNotIn(" BAD ", c.cmd("a%d" % n, step)[-1], step)
        c.send("L LOGOUT")
        self.assertEqual([c.line(), c.line(), c.line()], ["* BYE Logging out", "L OK completed", None])

        mine = lambda r: r.get("Mailbox") == "logged" or r.get("Login name") == "logged"
        ended = wait_for(lambda: [r for r in self.suite.log_records("ImapOperations")
                                  if dict(r).get("Event") == "IMAP connection ended"
                                  and dict(r).get("Mailbox") == "logged"], 20,
                         what="the end of the logged session")
        connection = dict(ended[-1])["Connection-ID"]
        fields = ("Event", "Login name", "IMAP folder name", "Data size", "Source IMAP folder name",
                  "Target IMAP folder name", "Number of messages copied",
                  "Total size of copied messages", "Number of messages expunged",
                  "Number of messages in folder")
        got = [{k: r[k] for k in fields if k in r} for r in self.records(connection)]
        append = {"Event": "Append message to IMAP folder", "IMAP folder name": "Src",
                  "Data size": size}
        copy = {"Event": "Copy messages", "Source IMAP folder name": "Src",
                "Target IMAP folder name": "Dst", "Number of messages copied": "1",
                "Total size of copied messages": size}
        expunge = {"Event": "Expunge IMAP folder", "IMAP folder name": "Src",
                   "Number of messages expunged": "1"}
        self.assertEqual(got, [
            {"Event": "IMAP connection"},
            {"Event": "IMAP login", "Login name": "logged"},
            append, append,
            {"Event": "Fetch from IMAP folder", "IMAP folder name": "Src",
             "Data size": str(2 * len(message))},
            {"Event": "Fetch from IMAP folder", "IMAP folder name": "Src", "Data size": size},
            copy, copy,
            expunge, expunge,
            append, append,
            dict(expunge, **{"Number of messages expunged": "2"}),
            {"Event": "Delete IMAP folder and subordinates", "IMAP folder name": "Dst",
             "Number of messages in folder": "2"},
            {"Event": "IMAP connection ended"},
        ])
        # The refused login: its own connection, no mailbox in the head.
        refusals = [dict(r) for r in self.suite.log_records("ImapOperations")
                    if dict(r).get("Event") == "IMAP login refused" and mine(dict(r))]
        self.assertEqual(len(refusals), 1)
        self.assertNotIn("Mailbox", refusals[0])
        self.assertTrue(refusals[0].get("Reason"))


if __name__ == "__main__":
    unittest.main()
