#!/usr/bin/env python3
"""Our IMAP server beside Dovecot on one corpus: the time of the same commands
on both, taken in turn (ours, then Dovecot, then the other way round), the
median of the repeats, and the ratio ours / Dovecot (above 1: we are slower).

    python3 bench/imap_dovecot.py [--messages 10000] [--repeat 3]
                                  [--logins 1000] [--appends 300] [--quick]

Both hold the same INBOX of --messages messages of 4 KiB (multipart: a text
part and a base64 attachment; one in a hundred has "budget" in its subject and
one in a hundred "zanzibar" in its text), put in as files: ours as message
files in the folder directory with the index removed (rebuilt at the first
SELECT), Dovecot's as maildir files in "cur" (indexed at its first SELECT);
the file times are the same.  Measured, over raw sockets (send, then read
every line and literal up to the tagged reply):

- SELECT INBOX on a new connection after LOGIN (the folder not open);
- on one selected connection: FETCH 1:* of FLAGS, (UID FLAGS RFC822.SIZE
  INTERNALDATE) by UID, ENVELOPE, BODYSTRUCTURE, the header fields FROM TO
  SUBJECT DATE and BODY.PEEK[]; SEARCH SUBJECT and SEARCH BODY; STORE 1:*
  +FLAGS.SILENT (\\Seen) and -FLAGS.SILENT (\\Seen);
- --logins connections (new connection, LOGIN, LOGOUT) from 10 clients;
- --appends APPENDs of a 4 KiB message from 1 client, from 10 clients on 10
  mailboxes and from 10 clients on one mailbox.

Every FETCH must answer each message once, both servers must find the same
messages, and neither may log an error (apart from our start-up self-test's
records about this machine's host name); a fault is printed and the exit code
is 1.  --quick is a small
run (500 messages, one repeat) to see that everything works.

Our servers run from build/bin (or $QLM_BIN) on a temporary workspace, as the
end-to-end tests start them.  Dovecot (Debian's dovecot-imapd, installed here
when missing, its system service kept stopped) runs in the foreground with a
configuration of its own in a temporary directory: loopback, a free port,
plaintext logins allowed, a passwd-file of the users, maildir, its run, state
and log files in that directory, mail as the user running the script.  Both
are stopped and everything is removed at the end.
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Suite, free_port, wait_for  # noqa: E402
import debian_peer  # noqa: E402
from imap_session import run_clients  # noqa: E402

IMAP_TYPE = "IMAP: Internet Message Access Protocol"
PASSWORD = "pw"
CORPUS_USER = "reader"
WRITERS = ["w%d" % i for i in range(10)]
SHARED_WRITER = "one"
LOADERS = ["load%d" % i for i in range(5)]   # a new mailbox for each round of the load
COPY_COUNT = 1000
MESSAGE_SIZE = 4096
LITERAL = re.compile(rb"\{(\d+)\}\r\n$")
FETCH_LINE = re.compile(rb"^\* \d+ FETCH ")
SENDERS = ["Ann Example <ann@example.com>", "bob@example.net", "\"Carol C.\" <carol@example.org>",
           "Dan <dan@mail.example.com>"]
BASE_TIME = 1700000000

DOVECOT_CONF = """protocols = imap
listen = 127.0.0.1
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = {login_user}
default_internal_user = {internal_user}
first_valid_uid = {uid}
first_valid_gid = {gid}
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {dir}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={dir}/home/%u
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    port = 0
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
protocol imap {{
  mail_max_userip_connections = 100
}}
"""


def message(n):
    """The corpus's message n: exactly MESSAGE_SIZE bytes."""
    subject = "message %d%s" % (n, " budget review" if n % 100 == 0 else "")
    sent = time.strftime("%a, %d %b %Y %H:%M:%S +0200",
                         time.gmtime(BASE_TIME - 86400 * (n % 400) + 7200 + n))
    head = ("From: %s\r\nTo: Reader <reader@example.org>, list@example.net\r\n"
            "Subject: %s\r\nDate: %s\r\n"
            "Message-ID: <%d@bench.example.com>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"part\"\r\n\r\n"
            "--part\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            % (SENDERS[n % len(SENDERS)], subject, sent, n))
    text = "".join("line %d of the text of message %d, long enough to count\r\n" % (i, n)
                   for i in range(20))
    if n % 100 == 7:
        text += "a trip to zanzibar\r\n"
    attachment = ("--part\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n")
    tail = "--part--\r\n"
    # Base64 lines of up to 76 characters fill the message to its size.
    rest = MESSAGE_SIZE - len(head) - len(text) - len(attachment) - len(tail)
    widths = []
    while rest > 0:
        width = min(78, rest)
        if rest - width in (1, 2):   # no line of one or two bytes at the end
            width -= 3
        widths.append(width)
        rest -= width
    lines = "".join("Q" * (w - 2) + "\r\n" for w in widths)
    data = (head + text + attachment + lines + tail).encode()
    assert len(data) == MESSAGE_SIZE, len(data)
    return data


# -- a raw client ---------------------------------------------------------
class Client:
    def __init__(self, port, timeout=600):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb", buffering=1 << 20)
        greeting = self.file.readline()
        if not greeting.startswith(b"* OK"):
            raise RuntimeError("greeting: %r" % greeting)
        self.serial = 0

    def command(self, text, literal=None):
        """Sends a command (with one synchronising literal after text, if
        given) and reads up to its tagged reply: (tagged line, untagged lines
        without their literals, bytes received)."""
        self.serial += 1
        tag = b"T%d" % self.serial
        if literal is None:
            self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            self.sock.sendall(tag + b" " + text.encode() + b" {%d}\r\n" % len(literal))
            line = self.file.readline()
            if not line.startswith(b"+"):
                raise RuntimeError("no continuation: %r" % line)
            self.sock.sendall(literal + b"\r\n")
        prefix = tag + b" "
        untagged = []
        received = 0
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("connection closed after %r" % text)
            received += len(line)
            first = line
            while True:
                m = LITERAL.search(line)
                if not m:
                    break
                received += len(self.file.read(int(m.group(1))))
                line = self.file.readline()
                received += len(line)
            if first.startswith(prefix):
                return first.decode(errors="replace").strip(), untagged, received
            untagged.append(first)

    def ok(self, text, literal=None):
        tagged, untagged, received = self.command(text, literal)
        if tagged.split(" ", 2)[1] != "OK":
            raise RuntimeError("%s: %s" % (text, tagged))
        return untagged, received

    def login(self, user):
        self.ok("LOGIN %s %s" % (user, PASSWORD))

    def close(self):
        try:
            self.command("LOGOUT")
        except (OSError, RuntimeError):
            pass
        self.file.close()
        self.sock.close()


def private_kib(pid):
    """The memory a process holds alone (private pages, resident), in KiB."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def selects(port):
    """Whether the corpus's INBOX can be selected on port."""
    try:
        c = Client(port, timeout=10)
        c.login(CORPUS_USER)
        c.ok("SELECT INBOX")
        c.close()
        return True
    except (OSError, RuntimeError):
        return False


# -- the servers ----------------------------------------------------------
class Ours:
    name = "ours"

    def __init__(self):
        self.suite = Suite({"WorkPollInterval": 60})

    def load(self, messages):
        for user in [CORPUS_USER, SHARED_WRITER] + WRITERS + LOADERS:
            self.suite.make_mailbox(user, users=[user], password="Clear: " + PASSWORD,
                                    attributes={"ClientType": IMAP_TYPE})
        self.suite.start("console")
        self.suite.start_imap()
        self.port = self.suite.imap_port()

        def serves():
            return selects(self.port)
        wait_for(serves, 60, 0.5, "our IMAP server")
        self.suite.stop_imap()
        inbox = os.path.join(self.suite.path("Mailboxes", CORPUS_USER), "@folders", "INBOX")
        for name in os.listdir(inbox):
            if name.startswith("_imap.idx"):
                os.remove(os.path.join(inbox, name))
        for n in range(1, messages + 1):
            path = os.path.join(inbox, "D%07d.822" % n)
            with open(path, "wb") as f:
                f.write(message(n))
            os.utime(path, (BASE_TIME + n, BASE_TIME + n))
        self.suite.start_imap()
        wait_for(serves, 600, 0.5, "our IMAP server to index the corpus")

    def restart(self):
        """An orderly stop of the IMAP server (SIGTERM) and a new start."""
        self.suite.stop_imap()
        self.suite.start_imap()

    def memory_probe(self):
        """A function that gives the memory the process gained since now."""
        pid = self.suite.imap_proc.pid
        before = private_kib(pid)
        return lambda: private_kib(pid) - before

    def close(self):
        self.suite.close()


class Dovecot:
    name = "Dovecot"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qlmbench-dovecot.")
        self.proc = None
        self.log = None

    def load(self, messages):
        os.chmod(self.dir, 0o755)   # the login processes run as another user
        self.port = free_port()
        # Mail is read and written as the user running this, or by "nobody"
        # for root (no mail process of Dovecot runs as root).
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:
            uid, gid = pwd.getpwnam("nobody").pw_uid, pwd.getpwnam("nobody").pw_gid
            login_user, internal_user = "dovenull", "dovecot"
        else:
            login_user = internal_user = pwd.getpwuid(uid).pw_name
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            for user in [CORPUS_USER, SHARED_WRITER] + WRITERS + LOADERS:
                f.write("%s:{PLAIN}%s::::::\n" % (user, PASSWORD))
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(DOVECOT_CONF.format(dir=self.dir, port=self.port, uid=uid, gid=gid,
                                        login_user=login_user, internal_user=internal_user))
        maildir = os.path.join(self.dir, "home", CORPUS_USER, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        for n in range(1, messages + 1):
            name = "%d.M%dP1.bench,S=%d:2," % (BASE_TIME + n, n, MESSAGE_SIZE)
            path = os.path.join(maildir, "cur", name)
            with open(path, "wb") as f:
                f.write(message(n))
            os.utime(path, (BASE_TIME + n, BASE_TIME + n))
        for d, dirs, files in os.walk(os.path.join(self.dir, "home")):
            os.chown(d, uid, gid)
            for name in files:
                os.chown(os.path.join(d, name), uid, gid)
        self.log = open(os.path.join(self.dir, "stdout.log"), "ab")
        self.start(600)

    def start(self, timeout):
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

        def serves():
            if self.proc.poll() is not None:
                raise RuntimeError("dovecot ended: " + self.log_text())
            return selects(self.port)
        try:
            wait_for(serves, timeout, 0.2, "Dovecot")
        except AssertionError:
            raise RuntimeError("Dovecot does not serve: " + self.log_text())

    def restart(self):
        self.stop()
        self.start(60)

    def imap_processes(self):
        """The pids of Dovecot's imap processes (they share its session)."""
        pids = set()
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % name) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[3]) == self.proc.pid and comm == "imap":
                pids.add(int(name))
        return pids

    def memory_probe(self):
        before = self.imap_processes()
        return lambda: sum(private_kib(p) for p in self.imap_processes() - before)

    def log_text(self, tail=3000):
        """The end of Dovecot's output and log (all of them for tail None)."""
        out = []
        for name in ("stdout.log", "dovecot.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text = f.read()
                    out.append(text if tail is None else text[-tail:])
            except OSError:
                pass
        return "\n".join(out)

    def stop(self):
        if self.proc is not None:
            group = self.proc.pid
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(group, signal.SIGKILL)
                self.proc.wait()
            # The master's children leave after it.
            deadline = time.monotonic() + 10
            while True:
                try:
                    os.killpg(group, 0)
                except ProcessLookupError:
                    break
                if time.monotonic() > deadline:
                    os.killpg(group, signal.SIGKILL)
                    deadline = time.monotonic() + 10
                time.sleep(0.1)
            self.proc = None

    def close(self):
        self.stop()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# -- installing Dovecot -----------------------------------------------------
def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def ensure_dovecot():
    problem = debian_peer.install(["dovecot-imapd"], lambda: debian_peer.on_path("dovecot"), ["dovecot"])
    if problem is not None:
        sys.exit("dovecot: " + problem)


# -- measuring --------------------------------------------------------------
class Bench:
    def __init__(self, servers, args):
        self.servers = servers
        self.args = args
        self.rows = []
        self.faults = []
        self.sessions = {}

    def session(self, server):
        """The selected connection of a server, opened once."""
        if server.name not in self.sessions:
            c = Client(server.port)
            c.login(CORPUS_USER)
            c.ok("SELECT INBOX")
            self.sessions[server.name] = c
        return self.sessions[server.name]

    def measure(self, label, run, unit=None, work=None):
        """run(server) returns (seconds, result); taken --repeat times on
        each server in turn.  The results of both servers must agree."""
        times = {s.name: [] for s in self.servers}
        results = {}
        for r in range(self.args.repeat):
            order = self.servers if r % 2 == 0 else list(reversed(self.servers))
            for server in order:
                try:
                    took, result = run(server)
                except (OSError, RuntimeError, AssertionError) as e:
                    self.faults.append("%s on %s: %s" % (label, server.name, e))
                    print("FAULT %s on %s: %s" % (label, server.name, e), flush=True)
                    return
                times[server.name].append(took)
                results.setdefault(server.name, result)
        values = list(results.values())
        if any(v != values[0] for v in values):
            self.faults.append("%s: results differ: %s" % (label, results))
            print("FAULT %s: results differ: %s" % (label, results), flush=True)
        ours, theirs = (times[s.name] for s in self.servers)
        self.rows.append((label, ours, theirs, unit, work))
        self.print_row(self.rows[-1])

    @staticmethod
    def format_time(seconds, unit, work):
        text = "%.1f ms" % (seconds * 1000) if seconds < 10 else "%.2f s" % seconds
        if unit:
            text += " (%.0f %s/s)" % (work / seconds, unit)
        return text

    def print_row(self, row):
        """The medians, their ratio, and the first runs (Dovecot's first
        run of a FETCH or SEARCH also fills its cache)."""
        label, ours, theirs, unit, work = row
        a, b = statistics.median(ours), statistics.median(theirs)
        print("| %s | %s | %s | %.2f | %s / %s |"
              % (label, self.format_time(a, unit, work), self.format_time(b, unit, work), a / b,
                 self.format_time(ours[0], None, None), self.format_time(theirs[0], None, None)),
              flush=True)

    # The measures.
    def select_after_restart(self):
        """SELECT after the server was stopped and started again, and the
        memory that the selected, idle session holds."""
        memory = {s.name: [] for s in self.servers}

        def run(server):
            server.restart()
            probe = server.memory_probe()
            c = Client(server.port)
            c.login(CORPUS_USER)
            start = time.perf_counter()
            untagged, _ = c.ok("SELECT INBOX")
            took = time.perf_counter() - start
            c.ok("NOOP")
            memory[server.name].append(probe())
            c.close()
            exists = [int(u.split()[1]) for u in untagged if u.rstrip().endswith(b"EXISTS")]
            return took, exists
        self.measure("SELECT INBOX, first after a restart", run)
        ours, theirs = (memory[s.name] for s in self.servers)
        if ours and theirs:
            a, b = statistics.median(ours), statistics.median(theirs)
            print("| memory of the selected idle session | %d KiB | %d KiB | %.2f | %d KiB / %d KiB |"
                  % (a, b, a / b if b else float("inf"), ours[0], theirs[0]), flush=True)
            self.rows.append(("memory", ours, theirs, None, None))

    def copy(self):
        """COPY of the first COPY_COUNT messages into a new folder (made and
        deleted outside the time)."""
        count = min(COPY_COUNT, self.args.messages)
        rounds = {}

        def run(server):
            c = self.session(server)
            n = rounds[server.name] = rounds.get(server.name, 0) + 1
            folder = "Copies%d" % n
            c.ok("CREATE " + folder)
            start = time.perf_counter()
            c.ok("COPY 1:%d %s" % (count, folder))
            took = time.perf_counter() - start
            untagged, _ = c.ok("STATUS %s (MESSAGES)" % folder)
            c.ok("DELETE " + folder)
            return took, b"".join(untagged).split(b"MESSAGES ")[1].split(b")")[0]
        self.measure("COPY 1:%d to another folder" % count, run)

    def load(self):
        """--load APPENDs from one client into a new mailbox, with the rates
        of the first and the last thousand."""
        literal = message(0)
        total = self.args.load
        tenth = max(1, min(1000, total // 10))
        splits = {s.name: [] for s in self.servers}
        rounds = {}

        def run(server):
            n = rounds[server.name] = rounds.get(server.name, 0) + 1
            c = Client(server.port, timeout=120)
            c.login(LOADERS[(n - 1) % len(LOADERS)])
            marks = []
            start = time.perf_counter()
            for i in range(total):
                if i == tenth or i == total - tenth:
                    marks.append(time.perf_counter())
                c.ok("APPEND INBOX", literal)
            end = time.perf_counter()
            c.close()
            splits[server.name].append((marks[0] - start, end - marks[1]))
            return end - start, None
        self.measure("%d APPENDs, 1 client, into a new mailbox" % total, run, "APPENDs", total)
        for i, which in enumerate(("first", "last")):
            ours, theirs = ([p[i] for p in splits[s.name]] for s in self.servers)
            if ours and theirs:
                self.rows.append(("%s %d of them" % (which, tenth), ours, theirs, "APPENDs", tenth))
                self.print_row(self.rows[-1])

    def select(self):
        def run(server):
            c = Client(server.port)
            c.login(CORPUS_USER)
            start = time.perf_counter()
            untagged, _ = c.ok("SELECT INBOX")
            took = time.perf_counter() - start
            c.close()
            exists = [int(u.split()[1]) for u in untagged if u.rstrip().endswith(b"EXISTS")]
            return took, exists
        self.measure("SELECT INBOX again (new connection)", run)

    def command(self, label, text, check):
        def run(server):
            c = self.session(server)
            start = time.perf_counter()
            untagged, received = c.ok(text)
            took = time.perf_counter() - start
            return took, check(untagged)
        self.measure(label, run)

    def fetch(self, items, uid=False):
        text = ("UID FETCH 1:* " if uid else "FETCH 1:* ") + items
        expected = self.args.messages

        def check(untagged):
            count = sum(1 for u in untagged if FETCH_LINE.match(u))
            if count != expected:
                raise AssertionError("%d FETCH responses, not %d" % (count, expected))
            return count
        self.command(text, text, check)

    def search(self, key):
        def check(untagged):
            lines = [u for u in untagged if u.startswith(b"* SEARCH")]
            if len(lines) != 1:
                raise AssertionError("%d SEARCH lines" % len(lines))
            return len(lines[0].split()) - 2
        self.command("SEARCH " + key + " (hits agree)", "SEARCH " + key, check)

    def store(self):
        """Sets and clears \\Seen in one round, so that every round changes
        every message."""
        def run(server):
            c = self.session(server)
            start = time.perf_counter()
            c.ok("STORE 1:* +FLAGS.SILENT (\\Seen)")
            c.ok("STORE 1:* -FLAGS.SILENT (\\Seen)")
            return time.perf_counter() - start, None
        self.measure("STORE 1:* +FLAGS.SILENT (\\Seen), then -FLAGS.SILENT (\\Seen)", run)

    def logins(self):
        total = self.args.logins
        per = max(1, total // 10)

        def run(server):
            def work(i, _):
                for _ in range(per):
                    c = Client(server.port, timeout=60)
                    c.login(WRITERS[i])
                    tagged, _, _ = c.command("LOGOUT")
                    c.file.close()
                    c.sock.close()
                    if " OK" not in tagged:
                        raise RuntimeError("LOGOUT: " + tagged)
                return per
            return per * 10 / run_clients(10, 0, work), None
        self.measure("%d logins+logouts, 10 clients" % (per * 10), run, "logins", per * 10)

    def appends(self):
        literal = message(0)
        total = self.args.appends

        def case(label, clients, user_of):
            per = max(1, total // clients)

            def run(server):
                def work(i, _):
                    c = Client(server.port, timeout=120)
                    c.login(user_of(i))
                    for _ in range(per):
                        c.ok("APPEND INBOX", literal)
                    c.close()
                    return per
                return per * clients / run_clients(clients, 0, work), None
            self.measure("%d APPENDs, %s" % (per * clients, label), run, "APPENDs", per * clients)
        case("1 client", 1, lambda i: WRITERS[0])
        case("10 clients on 10 mailboxes", 10, lambda i: WRITERS[i])
        case("10 clients on one mailbox", 10, lambda i: SHARED_WRITER)

    def run(self):
        """The measures in order; --only keeps those named (restart, select,
        fetch, search, store, copy, logins, appends, load)."""
        only = set(self.args.only.split(",")) if self.args.only else None

        def wanted(name):
            return only is None or name in only
        print("| Command | ours | Dovecot | ours / Dovecot | first run: ours / Dovecot |")
        print("|---|---|---|---|---|", flush=True)
        if wanted("restart"):
            self.select_after_restart()
        if wanted("select"):
            self.select()
        if wanted("fetch"):
            self.fetch("FLAGS")
            self.fetch("(UID FLAGS RFC822.SIZE INTERNALDATE)", uid=True)
            self.fetch("ENVELOPE")
            self.fetch("BODYSTRUCTURE")
            self.fetch("BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)]")
            self.fetch("BODY.PEEK[]")
        if wanted("search"):
            self.search("SUBJECT budget")
            self.search("BODY zanzibar")
        if wanted("store"):
            self.store()
        if wanted("copy"):
            self.copy()
        for c in self.sessions.values():
            c.close()
        self.sessions.clear()
        if wanted("logins"):
            self.logins()
        if wanted("appends"):
            self.appends()
        if wanted("load") and self.args.load > 0:
            self.load()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--logins", type=int, default=1000, help="logins+logouts in all")
    parser.add_argument("--appends", type=int, default=300, help="APPENDs in each APPEND case")
    parser.add_argument("--load", type=int, default=10000,
                        help="APPENDs from one client into a new mailbox (0: none)")
    parser.add_argument("--only", help="the measures to run, by name, comma separated")
    parser.add_argument("--quick", action="store_true",
                        help="500 messages, one repeat, 100 logins, 30 APPENDs, a load of 300")
    args = parser.parse_args()
    if args.quick:
        args.messages, args.repeat, args.logins, args.appends, args.load = 500, 1, 100, 30, 300
    ensure_dovecot()
    # A termination stops the servers too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    servers = []
    status = 0
    try:
        started = time.perf_counter()
        servers.append(Ours())
        servers[-1].load(args.messages)
        print("ours: %d messages of %d bytes loaded and indexed in %.1f s"
              % (args.messages, MESSAGE_SIZE, time.perf_counter() - started), flush=True)
        started = time.perf_counter()
        servers.append(Dovecot())
        servers[-1].load(args.messages)
        print("Dovecot: loaded and indexed in %.1f s" % (time.perf_counter() - started), flush=True)
        for port in (143, 993):
            if listening(port):
                print("note: something listens on port %d (not started by this script)" % port)
        bench = Bench(servers, args)
        bench.run()
        # Whatever the servers logged as an error is a fault of the run, apart
        # from the mail server's start-up self-test, which judges this
        # machine's host name and name service, not the IMAP server.
        for record in map(dict, servers[0].suite.log_records("Errors")):
            if record.get("Module") != "Reaper":
                bench.faults.append("ours logged an error: %s" % record)
        for line in servers[1].log_text(None).splitlines():
            if " Error: " in line or " Fatal: " in line or " Panic: " in line:
                bench.faults.append("Dovecot logged: " + line)
        if bench.faults:
            print("\n%d fault(s):" % len(bench.faults))
            for f in bench.faults:
                print("  " + f)
            status = 1
    finally:
        for server in reversed(servers):
            server.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
