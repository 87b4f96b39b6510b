"""A fresh start of the suite as `make run` starts it (the IMAP server, then
the mail server) leaves no false failure behind: the reaper's first
self-test, which probes every listener at once, waits for the server's own
listeners, so neither its probes nor the IMAP server's records of them
(sent through the administration service) are refused."""

import unittest

from harness import Suite, wait_for

# What the self-test finds about this machine: a host name without a domain
# and no name server on loopback.
MACHINE_ERRORS = {"Local hostname has no domain name component", "Can't submit DNS query"}
STARTS = 5


def listening(port):
    """Whether a socket of the host listens on the TCP port: read from the
    kernel's table, for no connection may reach the IMAP server before the
    mail server runs (its record of it could go nowhere)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class FreshStart(unittest.TestCase):
    def test_no_false_failures_at_start(self):
        for n in range(STARTS):
            with Suite({"WorkPollInterval": 15}) as s:
                s.start_imap(wait=False)
                wait_for(lambda: listening(s.imap_port()), 30, 0.05, "the IMAP listener")
                s.start("console", wait_port=None)
                s.wait_self_test()
                # The IMAP server tries to write a probe's "IMAP connection"
                # record before it greets: once the self-test is over, no
                # failure to send one has reached the console...
                self.assertNotIn(b"Can't connect to target host", s.imap_output(), n)
                # ...and each is in the log, with the record of its end.
                def connections():
                    records = [dict(r) for r in s.log_records("ImapOperations")]
                    opened = [r["Connection-ID"] for r in records
                              if r.get("Event") == "IMAP connection"]
                    ended = [r["Connection-ID"] for r in records
                             if r.get("Event") == "IMAP connection ended"]
                    return opened if opened and sorted(opened) == sorted(ended) else None
                wait_for(connections, 30, 0.1, "the probes' records in ImapOperations")
                found = [dict(r) for r in s.log_records("Errors")]
                self.assertEqual([r for r in found if r.get("Module") != "Reaper"
                                  or r.get("Error") not in MACHINE_ERRORS], [], n)


if __name__ == "__main__":
    unittest.main()
