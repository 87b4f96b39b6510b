"""The IMAP server's answers on the wire, line for line, in the forms of
RFC 3501 (its grammar "MUST be followed strictly", §9) and RFC 2046 that
clients parse: SEARCH lines, texts after response codes, the SELECT data,
keywords, the UID of UID commands, \\Recent per session, EXISTS after APPEND
and COPY, the sections of a message/rfc822 message, MIME delimiters,
ENVELOPE, SEARCH keys and sets, LSUB, FETCH responses, CAPABILITY, folder
names with NUL, and the first SELECT after a login finding the mail that
waited in the mail store.  Each table is a raw client's commands with every
line the server answers."""

import shutil
import smtplib
import subprocess
import unittest

from harness import wait_for
from imap_support import RawMailboxCase

MAILBOXES = ("wire", "recent", "waiting", "Postmaster")
SYSTEM_FLAGS = "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)"

MALFORMED = "BAD -InappropriateRequest Command is malformed"
NOT_VALID = "BAD -InappropriateRequest Command parameters not valid"
BAD_NAME = "NO -InappropriateRequest folder name is not valid"

PLAIN = (b"From: Ann <ann@example.org>\r\nTo: bob@example.net\r\nSubject: plain\r\n"
         b"X-OfflineIMAP: 1234-5678\r\n\r\nthe body\r\n")
FORWARDED = (b"From: Outer Sender <outer@example.org>\r\nSubject: Fwd: inner\r\n"
             b"Content-Type: message/rfc822\r\n\r\n"
             b"From: inner@example.net\r\nSubject: inner\r\n\r\ninner body\r\n")
# Delimiter lines with transport padding picked up in transit.
PADDED = (b"Subject: padded\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          b"--b \t\r\nContent-Type: text/plain\r\n\r\nhello\r\n\r\n"
          b"--b  \r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          b"UERG\r\n--b-- \r\nepilogue\r\n")
DIGEST = (b"Subject: digest\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
          b"--d\r\n\r\nFrom: a@example.org\r\nSubject: one\r\n\r\nfirst\r\n--d--\r\n")
UNADDRESSED = b"Subject: no addresses\r\nCc: undisclosed-recipients:;\r\n\r\nbody\r\n"
COMMENTED = b"From: <user (comment)@ (comment) domain.org>\r\nSubject: commented\r\n\r\nplugh\r\n"


class WireCase(RawMailboxCase):
    MAILBOXES = MAILBOXES

    def client(self, name="wire"):
        c = self.raw()
        self.assertEqual(c.login(name, "pw-" + name), "L OK completed")
        return c

    def append(self, c, folder, message, flags=""):
        c.send("A APPEND %s %s{%d}" % (folder, flags + " " if flags else "", len(message)))
        self.assertEqual(c.line(), "+ Ready")
        c.send(message + b"\r\n")
        answer = c.until_tag("A")
        self.assertRegex(answer[-1], r"^A OK \[APPENDUID \d+ \d+\] completed$")
        return answer

    def folder(self, c, name, *messages):
        """A new folder holding the messages, selected; its UIDVALIDITY."""
        self.assertEqual(c.cmd("C", "CREATE " + name)[-1], "C OK completed")
        for m in messages:
            self.append(c, name, m)
        lines = c.cmd("S", "SELECT " + name)
        self.assertEqual(lines[-1], "S OK [READ-WRITE] completed")
        return next(line.split()[3].rstrip("]") for line in lines if "[UIDVALIDITY" in line)

    def exchange(self, c, steps, **values):
        """Each command's answer, every line of it, in order; {tag} in an
        expected line stands for the command's tag, {v} and the other names
        for the values."""
        for n, (command, expected) in enumerate(steps):
            tag = "w%d" % n
            want = [line.format(tag=tag, **values) for line in expected]
            self.assertEqual(c.cmd(tag, command), want, command)


class Searching(WireCase):
    def test_search_lines_keys_and_sets(self):
        c = self.client()
        self.folder(c, "Searched", PLAIN, FORWARDED, COMMENTED)
        self.exchange(c, [
            # §7.2.5: "* SEARCH", a blank before each number, none after.
            ("SEARCH ALL", ["* SEARCH 1 2 3", "{tag} OK completed"]),
            ("SEARCH SUBJECT nowhere", ["* SEARCH", "{tag} OK completed"]),
            # How offlineimap finds the UID of an upload without UIDPLUS.
            ('UID SEARCH HEADER X-OfflineIMAP "1234-5678"', ["* SEARCH 1", "{tag} OK completed"]),
            # BODY is the body only, TEXT header and body.
            ("SEARCH BODY inner", ["* SEARCH 2", "{tag} OK completed"]),
            ("SEARCH BODY Outer", ["* SEARCH", "{tag} OK completed"]),
            ("SEARCH TEXT Outer", ["* SEARCH 2", "{tag} OK completed"]),
            # The parsed address, without the comments between its parts.
            ("SEARCH FROM user@domain.org", ["* SEARCH 3", "{tag} OK completed"]),
            ('SEARCH FROM "Ann <ann@example.org>"', ["* SEARCH 1", "{tag} OK completed"]),
            # "*" is the highest number or UID in use (§9, §6.4.8).
            ("SEARCH *", ["* SEARCH 3", "{tag} OK completed"]),
            ("UID SEARCH *", ["* SEARCH 3", "{tag} OK completed"]),
            ("UID SEARCH UID 2:*", ["* SEARCH 2 3", "{tag} OK completed"]),
            ("UID SEARCH UID 10:*", ["* SEARCH 3", "{tag} OK completed"]),
            ("SEARCH 2:*", ["* SEARCH 2 3", "{tag} OK completed"]),
            # Keywords are valid and match nothing kept.
            ("SEARCH KEYWORD $Forwarded", ["* SEARCH", "{tag} OK completed"]),
            ("SEARCH UNKEYWORD $Forwarded", ["* SEARCH 1 2 3", "{tag} OK completed"]),
        ])

    def test_star_is_the_highest_number_in_use_where_uids_and_numbers_differ(self):
        # Messages 1 to 3 hold UIDs 2 to 4 once UID 1 is expunged: "*" is 3
        # as a sequence number, 4 as a UID (§9 seq-number, §6.4.8), also
        # after a range start above the highest.
        c = self.client()
        self.folder(c, "Gapped", PLAIN, PLAIN, PLAIN, PLAIN)
        self.exchange(c, [
            ("STORE 1 +FLAGS.SILENT (\\Deleted)", ["{tag} OK completed"]),
            ("EXPUNGE", ["* 1 EXPUNGE", "{tag} OK completed"]),
            ("SEARCH *", ["* SEARCH 3", "{tag} OK completed"]),
            ("UID SEARCH *", ["* SEARCH 4", "{tag} OK completed"]),
            ("UID SEARCH 2:*", ["* SEARCH 3 4", "{tag} OK completed"]),
            ("SEARCH UID *", ["* SEARCH 3", "{tag} OK completed"]),
            ("UID SEARCH UID 3:*", ["* SEARCH 3 4", "{tag} OK completed"]),
            ("UID SEARCH UID 9:*", ["* SEARCH 4", "{tag} OK completed"]),
            ("FETCH * UID", ["* 3 FETCH (UID 4)", "{tag} OK completed"]),
            ("UID FETCH * UID", ["* 3 FETCH (UID 4)", "{tag} OK completed"]),
            ("UID FETCH 9:* UID", ["* 3 FETCH (UID 4)", "{tag} OK completed"]),
            ("UID STORE 4:* +FLAGS (\\Seen)",
             ["* 3 FETCH (FLAGS (\\Seen \\Recent) UID 4)", "{tag} OK completed"]),
        ])


class Responses(WireCase):
    def test_select_examine_append_logout_and_capability(self):
        c = self.client()
        self.assertEqual(c.cmd("C", "CREATE Data")[-1], "C OK completed")
        self.append(c, "Data", PLAIN)
        self.append(c, "Data", PLAIN, "(\\Seen)")
        validity = c.cmd("X", "STATUS Data (UIDVALIDITY)")[0].split()[-1].rstrip(")")
        self.exchange(c, [
            # §6.3.1: PERMANENTFLAGS and UIDNEXT are REQUIRED; every code
            # has a text after it (resp-text).
            ("SELECT Data", ["* 2 EXISTS", "* 2 RECENT", "* OK [UNSEEN 1] First unseen",
                             "* OK [UIDVALIDITY {v}] UIDs valid", "* OK [UIDNEXT 3] Predicted next UID",
                             "* FLAGS " + SYSTEM_FLAGS,
                             "* OK [PERMANENTFLAGS " + SYSTEM_FLAGS + "] Flags permitted",
                             "{tag} OK [READ-WRITE] completed"]),
            ("EXAMINE Data", ["* 2 EXISTS", "* 0 RECENT", "* OK [UNSEEN 1] First unseen",
                              "* OK [UIDVALIDITY {v}] UIDs valid", "* OK [UIDNEXT 3] Predicted next UID",
                              "* FLAGS " + SYSTEM_FLAGS, "* OK [PERMANENTFLAGS ()] Read-only folder",
                              "{tag} OK [READ-ONLY] completed"]),
            # UIDPLUS (RFC 4315): APPENDUID, COPYUID and UID EXPUNGE are there.
            ("CAPABILITY", ["* CAPABILITY IMAP4rev1 IMAP4 UIDPLUS", "{tag} OK completed"]),
            # COPY into the folder selected: its new size first (§6.3.11).
            ("COPY 1 Data", ["* 3 EXISTS", "* 1 RECENT", "{tag} OK [COPYUID {v} 1 3] completed"]),
        ], v=validity)
        c.send("L LOGOUT")
        self.assertEqual([c.line(), c.line(), c.line()], ["* BYE Logging out", "L OK completed", None])

    def test_keywords_and_the_uid_of_uid_commands(self):
        c = self.client()
        v = self.folder(c, "Flags", PLAIN, PLAIN)
        self.exchange(c, [
            # A keyword is valid syntax; the store keeps the five system
            # flags only, as PERMANENTFLAGS says.
            ("STORE 2 +FLAGS ($Forwarded)", ["* 2 FETCH (FLAGS (\\Recent))", "{tag} OK completed"]),
            ("STORE 2 +FLAGS (\\Seen $Forwarded)",
             ["* 2 FETCH (FLAGS (\\Seen \\Recent))", "{tag} OK completed"]),
            ("STORE 2 FLAGS ($Junk)", ["* 2 FETCH (FLAGS (\\Recent))", "{tag} OK completed"]),
            ("STORE 2 +FLAGS (\\Bogus)", ["{tag} " + MALFORMED]),
            ("STORE 2 +FLAGS (a]b)", ["{tag} " + MALFORMED]),
            # §6.4.8: the FETCH a UID command causes carries the UID.
            ("UID STORE 1 +FLAGS (\\Flagged)",
             ["* 1 FETCH (FLAGS (\\Flagged \\Recent) UID 1)", "{tag} OK completed"]),
            ("UID STORE 1 -FLAGS.SILENT (\\Flagged)", ["{tag} OK completed"]),
            ("UID FETCH 1:2 FLAGS", ["* 1 FETCH (FLAGS (\\Recent) UID 1)",
                                     "* 2 FETCH (FLAGS (\\Recent) UID 2)", "{tag} OK completed"]),
            ("UID FETCH 2 BODY[TEXT]", ["* 2 FETCH (BODY[TEXT] {{10}}", "the body",
                                        " UID 2 FLAGS (\\Seen \\Recent))", "{tag} OK completed"]),
        ], v=v)
        # APPEND with a keyword keeps the system flags it names.
        self.assertEqual(self.append(c, "Flags", PLAIN, "(\\Seen $Forwarded)"),
                         ["* 3 EXISTS", "* 3 RECENT", "A OK [APPENDUID %s 3] completed" % v])
        self.exchange(c, [("FETCH 3 FLAGS", ["* 3 FETCH (FLAGS (\\Seen \\Recent))", "{tag} OK completed"])])

    def test_maintenance_refusals_carry_a_text(self):
        # §9: resp-text is never empty; a word the TEST command does not
        # know is a malformed argument.  Known words still answer OK.
        c = self.client("Postmaster")
        self.exchange(c, [
            ("TEST EVENT OTHER", ["{tag} " + MALFORMED]),
            ("TEST TRACE SIDEWAYS", ["{tag} " + MALFORMED]),
            ("TEST FROBNICATE", ["{tag} " + MALFORMED]),
            ("TEST SHOW", ["* Account name is Postmaster", "* No currently selected mailbox",
                           "{tag} OK completed"]),
        ])

    def test_an_append_literal_above_32_bits_is_never_asked_for(self):
        # A count that does not fit 32 bits gets no "+" continuation: the
        # server says goodbye and closes instead of waiting for the bytes.
        c = self.client()
        c.send("A APPEND INBOX {4294967296}")
        self.assertEqual(c.line(), "* BYE #ServerLinkFailed Disconnect after 30 minutes idle, or channel read error")
        self.assertIsNone(c.line())

    def test_no_fetch_response_without_an_item(self):
        c = self.client()
        self.folder(c, "Parts", PLAIN)
        self.exchange(c, [
            ("FETCH 1 BODY.PEEK[5]", ["{tag} " + NOT_VALID]),
            ("UID FETCH 1 BODY.PEEK[5]", ["* 1 FETCH (UID 1)", "{tag} " + NOT_VALID]),
            ("FETCH 1 (FLAGS BODY.PEEK[5])", ["* 1 FETCH (FLAGS (\\Recent))", "{tag} " + NOT_VALID]),
        ])


class Recent(WireCase):
    def test_recent_belongs_to_one_session(self):
        # RFC 3501 §2.3.2: \Recent in the first session told of a message,
        # and in no later one; SEARCH and STATUS agree.
        a, b, other = self.client("recent"), self.client("recent"), self.client("recent")
        self.folder(a, "Shared", PLAIN, PLAIN)
        self.exchange(b, [
            ("SELECT Shared", ["* 2 EXISTS", "* 0 RECENT", "* OK [UNSEEN 1] First unseen",
                               "* OK [UIDVALIDITY {v}] UIDs valid",
                               "* OK [UIDNEXT 3] Predicted next UID", "* FLAGS " + SYSTEM_FLAGS,
                               "* OK [PERMANENTFLAGS " + SYSTEM_FLAGS + "] Flags permitted",
                               "{tag} OK [READ-WRITE] completed"]),
            ("FETCH 1:2 FLAGS", ["* 1 FETCH (FLAGS ())", "* 2 FETCH (FLAGS ())", "{tag} OK completed"]),
            ("SEARCH RECENT", ["* SEARCH", "{tag} OK completed"]),
        ], v=other.cmd("X", "STATUS Shared (UIDVALIDITY)")[0].split()[-1].rstrip(")"))
        self.exchange(a, [
            ("FETCH 1:2 FLAGS", ["* 1 FETCH (FLAGS (\\Recent))", "* 2 FETCH (FLAGS (\\Recent))",
                                 "{tag} OK completed"]),
            ("SEARCH NEW", ["* SEARCH 1 2", "{tag} OK completed"]),
            ("SEARCH OLD", ["* SEARCH", "{tag} OK completed"]),
        ])
        self.exchange(other, [("STATUS Shared (RECENT)", ["* STATUS Shared (RECENT 0)", "{tag} OK completed"])])
        # A message appended later is \Recent where the session hears first.
        self.append(other, "Shared", PLAIN)
        self.exchange(other, [("STATUS Shared (RECENT)", ["* STATUS Shared (RECENT 1)", "{tag} OK completed"])])
        self.exchange(b, [("NOOP", ["* 3 EXISTS", "* 1 RECENT", "{tag} OK completed"]),
                          ("SEARCH RECENT", ["* SEARCH 3", "{tag} OK completed"])])
        self.exchange(a, [("NOOP", ["* 3 EXISTS", "{tag} OK completed"]),
                          ("SEARCH RECENT", ["* SEARCH 1 2", "{tag} OK completed"])])
        self.exchange(other, [("STATUS Shared (RECENT)", ["* STATUS Shared (RECENT 0)", "{tag} OK completed"])])

    def test_append_and_copy_into_the_selected_folder_tell_exists_first(self):
        # §6.3.11: the new size before the tagged OK.
        c = self.client("recent")
        v = self.folder(c, "Growing", PLAIN)
        got = self.append(c, "Growing", PLAIN)
        self.assertEqual(got, ["* 2 EXISTS", "* 2 RECENT", "A OK [APPENDUID %s 2] completed" % v])
        self.exchange(c, [
            ("COPY 1:2 Growing", ["* 4 EXISTS", "* 4 RECENT", "{tag} OK [COPYUID {v} 1:2 3:4] completed"]),
            ("UID COPY 4 Growing", ["* 5 EXISTS", "* 5 RECENT", "{tag} OK [COPYUID {v} 4 5] completed"]),
            ("NOOP", ["{tag} OK completed"]),
        ], v=v)


class Structure(WireCase):
    def test_sections_of_a_forwarded_message(self):
        # §6.4.5: HEADER and TEXT without a part number are the message's
        # own; 1.HEADER and 1.TEXT those of the message it holds.
        c = self.client()
        self.folder(c, "Forwarded", FORWARDED)
        header, _, inner = FORWARDED.partition(b"\r\n\r\n")
        inner_header, _, inner_text = inner.partition(b"\r\n\r\n")

        def literal(name, data):
            """The lines of a FETCH of one section whose data ends with CRLF."""
            return (["* 1 FETCH (%s {{%d}}" % (name, len(data))] + data.decode().split("\r\n")[:-1]
                    + [")", "{tag} OK completed"])
        self.exchange(c, [
            ("FETCH 1 BODY.PEEK[HEADER]", literal("BODY[HEADER]", header + b"\r\n\r\n")),
            ("FETCH 1 BODY.PEEK[HEADER.FIELDS (FROM)]",
             literal("BODY[HEADER.FIELDS (FROM)]", b"From: Outer Sender <outer@example.org>\r\n\r\n")),
            ("FETCH 1 BODY.PEEK[TEXT]", literal("BODY[TEXT]", inner)),
            ("FETCH 1 BODY.PEEK[1]", literal("BODY[1]", inner)),
            ("FETCH 1 BODY.PEEK[1.HEADER]", literal("BODY[1.HEADER]", inner_header + b"\r\n\r\n")),
            ("FETCH 1 BODY.PEEK[1.TEXT]", literal("BODY[1.TEXT]", inner_text)),
            ("FETCH 1 ENVELOPE",
             ['* 1 FETCH (ENVELOPE (NIL "Fwd: inner" (("Outer Sender" NIL "outer" "example.org")) '
              '(("Outer Sender" NIL "outer" "example.org")) (("Outer Sender" NIL "outer" "example.org")) '
              'NIL NIL NIL NIL NIL))', "{tag} OK completed"]),
        ])

    def test_curl_reads_the_text_of_a_forwarded_message(self):
        # curl's ";SECTION=TEXT" is BODY[TEXT]: the whole message held.
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        c = self.client()
        self.folder(c, "Curled", FORWARDED)
        url = "imap://127.0.0.1:%d/Curled;UID=1;SECTION=" % self.suite.imap_port()
        for section, expected in (("TEXT", FORWARDED.partition(b"\r\n\r\n")[2]),
                                  ("HEADER", FORWARDED.partition(b"\r\n\r\n")[0] + b"\r\n\r\n")):
            out = subprocess.run(["curl", "-s", "--user", "wire:pw-wire", url + section],
                                 capture_output=True, timeout=60)
            self.assertEqual((out.returncode, out.stdout), (0, expected), out.stderr)

    def test_mime_delimiters_with_transport_padding(self):
        # RFC 2046 §5.1.1: blanks before a delimiter's line end; the line end
        # before a delimiter is the delimiter's; the epilogue is the
        # multipart's.  §5.1.5: a digest's parts are message/rfc822.
        c = self.client()
        self.folder(c, "Mime", PADDED, DIGEST)
        text = PADDED.partition(b"\r\n\r\n")[2]
        self.exchange(c, [
            ("FETCH 1 BODYSTRUCTURE",
             ['* 1 FETCH (BODYSTRUCTURE (("TEXT" "PLAIN" NIL NIL NIL "7BIT" 7 1 NIL)'
              '("APPLICATION" "PDF" NIL NIL NIL "BASE64" 4 NIL) "MIXED" NIL))', "{tag} OK completed"]),
            ("FETCH 1 BODY.PEEK[1]", ["* 1 FETCH (BODY[1] {{7}}", "hello", ")", "{tag} OK completed"]),
            ("FETCH 1 BODY.PEEK[2]", ["* 1 FETCH (BODY[2] {{4}}", "UERG)", "{tag} OK completed"]),
            ("FETCH 1 BODY.PEEK[TEXT]", ["* 1 FETCH (BODY[TEXT] {{%d}}" % len(text)]
             + text.decode().split("\r\n")[:-1] + [")", "{tag} OK completed"]),
            ("FETCH 2 BODYSTRUCTURE",
             ['* 2 FETCH (BODYSTRUCTURE (("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 42 '
              '(NIL "one" ((NIL NIL "a" "example.org")) ((NIL NIL "a" "example.org")) '
              '((NIL NIL "a" "example.org")) NIL NIL NIL NIL NIL) '
              '("TEXT" "PLAIN" NIL NIL NIL "7BIT" 5 0 NIL) 3 NIL) "DIGEST" NIL))', "{tag} OK completed"]),
        ])

    def test_envelope_of_absent_fields_and_groups(self):
        # §7.4.2: NIL for an absent header; a group is a start (host NIL)
        # and an end (all NIL).
        c = self.client()
        self.folder(c, "Envelopes", UNADDRESSED)
        self.exchange(c, [
            ("FETCH 1 ENVELOPE",
             ['* 1 FETCH (ENVELOPE (NIL "no addresses" NIL NIL NIL NIL '
              '((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)) NIL NIL NIL))', "{tag} OK completed"]),
        ])


class Names(WireCase):
    def test_lsub_parents_and_nul_in_folder_names(self):
        c = self.client()
        for command in ("CREATE Parent/Child", "SUBSCRIBE Parent/Child"):
            self.assertEqual(c.cmd("X", command)[-1], "X OK completed")
        self.exchange(c, [
            # §6.3.9: "%" names the parent, not subscribed, as \Noselect.
            ('LSUB "" %', ['* LSUB (\\Noselect) "/" Parent', "{tag} OK completed"]),
            ('LSUB "" *', ['* LSUB () "/" Parent/Child', "{tag} OK completed"]),
            ('LSUB "" Parent/%', ['* LSUB () "/" Parent/Child', "{tag} OK completed"]),
        ])
        # A NUL in a name is refused, never cut at the NUL.
        c.send("N CREATE {3}")
        self.assertEqual(c.line(), "+ Ready")
        c.send(b"a\0b\r\n")
        self.assertEqual(c.until_tag("N"), ["N " + BAD_NAME])
        c.send("N SELECT {3}")
        self.assertEqual(c.line(), "+ Ready")
        c.send(b"a\0b\r\n")
        self.assertEqual(c.until_tag("N"), ["N " + BAD_NAME])
        self.exchange(c, [('LIST "" a*', ["{tag} OK completed"])])


class WaitingMail(WireCase):
    def test_first_select_after_login_sees_mail_that_waited(self):
        # The login starts the fetcher's pass: the first SELECT finds the
        # mail that was in the mail store before the account's first login.
        with smtplib.SMTP("127.0.0.1", self.suite.port("smtp"), timeout=30) as smtp:
            for n in range(2):
                smtp.sendmail("sender@example.org", ["waiting"], PLAIN)
        wait_for(lambda: len(self.suite.files("Mailboxes", "waiting")) == 2, 30, 0.1,
                 "the mail in the mailbox")
        c = self.client("waiting")
        lines = c.cmd("S", "SELECT INBOX")
        self.assertEqual(lines[:2], ["* 2 EXISTS", "* 2 RECENT"], lines)


if __name__ == "__main__":
    unittest.main()
