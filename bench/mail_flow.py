#!/usr/bin/env python3
"""Mail flow beside Postfix: how soon a message accepted over SMTP can be
read, and how many messages a second are accepted, delivered and relayed.

    python3 bench/mail_flow.py [--rounds 3] [--latency 200] [--count 2000]
                               [--count-one 300] [--quick]

Our suite (qlmserv and qlmimap from build/bin or $QLM_BIN, on a fresh
temporary workspace as the end-to-end tests start it, default settings, no
"WorkPollInterval") and Debian's Postfix (installed here when missing, its
own service kept stopped; run from a configuration of its own in a temporary
directory: its own config, queue and data directories, smtpd on a free
loopback port, virtual maildir delivery for the local domain, a relay domain
sent to this script's sink on 127.0.0.2) take the same messages in
alternating rounds, each restarted before its round.  Dovecot (Debian's
dovecot-imapd, as bench/imap_dovecot.py runs it) serves Postfix's maildir
over IMAP beside it.

(a) Latency, over --latency messages of each kind sent one after another on
one SMTP session (--pace seconds apart): from the "250" after "." to the
message being readable over POP3 (ours; a new login every poll) or in the
maildir (Postfix), to a selected IMAP session's EXISTS (told at its next
command, a NOOP every --noop seconds; ours, and Dovecot over Postfix's
maildir), and to the relay sink.  p50 and p99 of each.

(b) Rates with 1 and 20 sessions, a connection per message and reused
sessions: accepted (the "250"s), delivered into one local mailbox, relayed
to the sink; messages per second from the first command to the last "250",
the last file in the mailbox, the last message at the sink.  Beside them,
the cycles of write + fdatasync + rename + directory fsync that one and
twenty threads reach on the same file system: the disk's ceiling.

Every message is checked byte for byte where it arrives (its text must end
what is read), and each must arrive exactly once; a fault is printed and
makes the exit code 1.  Everything is stopped and removed at the end.
"""

import argparse
import multiprocessing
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
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from harness import Suite, free_port, wait_for  # noqa: E402
import debian_peer  # noqa: E402

RELAY = "127.0.0.2"
LOCAL_DOMAIN = "local.example"
REMOTE_DOMAIN = "remote.example"
PASSWORD = "pw"
IMAP_TYPE = "IMAP: Internet Message Access Protocol"
POP_USER, IMAP_USER, BULK_USER = "popper", "imapper", "bulk"
TOKEN = re.compile(rb"Message-ID: <(mf[0-9a-z.-]+)@flow\.bench>")
SINK_PROCESSES = 4


# -- the messages --------------------------------------------------------
def message(token):
    """The message of a token: about 4 KiB, CR LF lines, no line with a
    leading dot, fully qualified addresses (so that no server rewrites a
    header)."""
    head = ("From: Sender <sender@bench.example>\r\nTo: Reader <reader@%s>\r\n"
            "Subject: flow %s\r\nDate: Thu, 17 Dec 2026 12:00:00 +0000\r\n"
            "Message-ID: <%s@flow.bench>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n" % (LOCAL_DOMAIN, token, token))
    body = "".join("line %02d of %s: the quick brown fox jumps over the lazy dog\r\n" % (i, token)
                   for i in range(52))
    return (head + body).encode()


def check_text(text, token):
    """True when what was read ends with the message of the token (line ends
    made CR LF: a maildir stores LF)."""
    text = text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return text.endswith(message(token))


def find_token(text):
    m = TOKEN.search(text)
    return m.group(1).decode() if m else None


# -- an SMTP client ------------------------------------------------------
class Smtp:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb")
        self.expect(b"220")
        self.command(b"HELO client.bench.example", b"250")

    def expect(self, code):
        while True:
            line = self.file.readline()
            if not line.startswith(code):
                raise RuntimeError("unexpected reply %r (wanted %s)" % (line, code.decode()))
            if line[3:4] != b"-":
                return

    def command(self, line, code):
        self.sock.sendall(line + b"\r\n")
        self.expect(code)

    def send(self, recipient, token):
        """Sends one message; returns the time of its "250"."""
        self.command(b"MAIL FROM:<sender@bench.example>", b"250")
        self.command(b"RCPT TO:<%s>" % recipient.encode(), b"250")
        self.command(b"DATA", b"354")
        self.sock.sendall(message(token) + b".\r\n")
        self.expect(b"250")
        return time.monotonic()

    def close(self):
        try:
            self.command(b"QUIT", b"221")
        finally:
            self.file.close()
            self.sock.close()


def client_worker(conn):
    """A client process: takes (port, [(recipient, token)], fresh), says it
    is ready, waits for "go", sends, and answers the times of the "250"s or
    the error."""
    while True:
        job = conn.recv()
        if job is None:
            return
        port, messages, fresh = job
        conn.send("ready")
        conn.recv()
        times = []
        try:
            c = None
            for recipient, token in messages:
                if c is None:
                    c = Smtp(port)
                times.append(c.send(recipient, token))
                if fresh:
                    c.close()
                    c = None
            if c is not None:
                c.close()
            conn.send(("ok", times))
        except Exception as e:   # answered to the parent, which reports it
            conn.send(("error", repr(e)))


class Clients:
    """Client processes (no interpreter lock between the sessions)."""

    def __init__(self, n):
        ctx = multiprocessing.get_context("spawn")
        self.pipes = []
        self.procs = []
        for _ in range(n):
            parent, child = ctx.Pipe()
            p = ctx.Process(target=client_worker, args=(child,), daemon=True)
            p.start()
            self.pipes.append(parent)
            self.procs.append(p)

    def run(self, port, shares, fresh):
        """Each share on its own session at once: (start time, [250 times])."""
        used = self.pipes[:len(shares)]
        for pipe, share in zip(used, shares):
            pipe.send((port, share, fresh))
        for pipe in used:
            pipe.recv()
        start = time.monotonic()
        for pipe in used:
            pipe.send("go")
        times = []
        for pipe in used:
            status, value = pipe.recv()
            if status != "ok":
                raise RuntimeError("client: " + value)
            times.extend(value)
        return start, times

    def close(self):
        for pipe in self.pipes:
            try:
                pipe.send(None)
            except OSError:
                pass
        for p in self.procs:
            p.join(5)
            if p.is_alive():
                p.kill()


# -- the relay sink ------------------------------------------------------
def sink_serve(conn, report, session):
    """One session (session: its name, said to the report at its start and
    with each message, so that sessions that carry nothing are counted).
    Replies are gathered and written once no further whole line is waiting
    (as servers that offer PIPELINING do), so that a group's replies go out
    in one write, never held back by Nagle's algorithm against the client's
    delayed acknowledgement."""
    conn.settimeout(300)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray()
    out = []
    start = 0

    def line():
        nonlocal start
        while True:
            end = buf.find(b"\n", start)
            if end >= 0:
                got = bytes(buf[start:end + 1])
                start = end + 1
                return got
            del buf[:start]
            start = 0
            if out:
                conn.sendall(b"".join(out))
                out.clear()
            data = conn.recv(65536)
            if not data:
                return b""
            buf.extend(data)

    try:
        report.send(("<open>", time.monotonic(), True, session))
        out.append(b"220 sink.bench.example ESMTP\r\n")
        while True:
            got = line()
            if not got:
                return
            verb = got[:4].upper()
            if verb == b"EHLO":
                # Command groups offered: both servers may send MAIL, RCPT
                # and DATA without waiting for each reply.
                out.append(b"250-sink.bench.example\r\n250 PIPELINING\r\n")
            elif verb == b"HELO":
                out.append(b"250 sink.bench.example\r\n")
            elif verb == b"DATA":
                out.append(b"354 go ahead\r\n")
                lines = []
                while True:
                    got = line()
                    if not got:
                        return
                    if got == b".\r\n":
                        break
                    lines.append(got[1:] if got.startswith(b".") else got)
                text = b"".join(lines)
                now = time.monotonic()
                token = find_token(text)
                report.send((token, now, token is not None and check_text(text, token), session))
                out.append(b"250 queued\r\n")
            elif verb == b"QUIT":
                out.append(b"221 bye\r\n")
                conn.sendall(b"".join(out))
                return
            elif verb in (b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                out.append(b"250 ok\r\n")
            else:
                out.append(b"502 not here\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def sink_main(port, report):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((RELAY, port))
    s.listen(512)
    lock = threading.Lock()

    class Locked:
        def send(self, item):
            with lock:
                report.send(item)
    locked = Locked()
    serial = 0
    while True:
        conn, _ = s.accept()
        serial += 1
        session = "%d.%d" % (os.getpid(), serial)
        threading.Thread(target=sink_serve, args=(conn, locked, session), daemon=True).start()


class Sink:
    """SINK_PROCESSES processes on one port (SO_REUSEPORT); arrivals are
    collected here: token -> [times], and the faults."""

    def __init__(self):
        self.port = free_port()
        ctx = multiprocessing.get_context("spawn")
        self.lock = threading.Lock()
        self.arrivals = {}
        self.bad = []
        self.sessions = {}   # session -> messages it carried
        self.procs = []
        self.readers = []
        for _ in range(SINK_PROCESSES):
            parent, child = ctx.Pipe(duplex=False)
            p = ctx.Process(target=sink_main, args=(self.port, child), daemon=True)
            p.start()
            self.procs.append(p)
            t = threading.Thread(target=self.collect, args=(parent,), daemon=True)
            t.start()
            self.readers.append(t)
        wait_for(lambda: connects(RELAY, self.port), 30, 0.05, "the sink")

    def collect(self, pipe):
        while True:
            try:
                token, when, ok, session = pipe.recv()
            except (EOFError, OSError):
                return
            with self.lock:
                if token == "<open>":
                    self.sessions.setdefault(session, 0)
                    continue
                self.sessions[session] = self.sessions.get(session, 0) + 1
                self.arrivals.setdefault(token, []).append(when)
                if not ok:
                    self.bad.append(token)

    def take(self):
        """The arrivals so far, then empty."""
        with self.lock:
            arrivals, bad = self.arrivals, self.bad
            self.arrivals, self.bad = {}, []
        return arrivals, bad

    def take_sessions(self):
        """(sessions opened since the last look, of them without a message),
        then none."""
        with self.lock:
            sessions, self.sessions = self.sessions, {}
        return len(sessions), sum(1 for v in sessions.values() if v == 0)

    def count(self, tokens):
        with self.lock:
            return sum(1 for t in tokens if t in self.arrivals)

    def close(self):
        for p in self.procs:
            p.kill()
            p.join(5)


def connects(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


# -- readers: POP3, IMAP, maildir ----------------------------------------
class LineClient:
    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def line(self):
        line = self.file.readline()
        if not line:
            raise RuntimeError("connection closed")
        return line

    def close(self):
        self.file.close()
        self.sock.close()


def pop3_poll(port, user, seen, found, bad):
    """One POP3 login: every message not seen before is retrieved and
    checked; found[token] = time it was read."""
    c = LineClient(port)
    try:
        def cmd(text):
            c.sock.sendall(text.encode() + b"\r\n")
            line = c.line()
            if not line.startswith(b"+OK"):
                raise RuntimeError("POP3 %s: %r" % (text.split()[0], line))
            return line

        def multi():
            lines = []
            while True:
                line = c.line()
                if line == b".\r\n":
                    return lines
                lines.append(line[1:] if line.startswith(b".") else line)
        if not c.line().startswith(b"+OK"):
            raise RuntimeError("POP3 greeting")
        cmd("USER " + user)
        cmd("PASS " + PASSWORD)
        cmd("UIDL")
        for line in multi():
            number, uid = line.split()
            if uid in seen:
                continue
            cmd("RETR " + number.decode())
            text = b"".join(multi())
            now = time.monotonic()
            seen.add(uid)
            token = find_token(text)
            if token is None or not check_text(text, token):
                bad.append("POP3 %r" % uid)
                continue
            found.setdefault(token, []).append(now)
        cmd("QUIT")
    finally:
        c.close()


class Imap(LineClient):
    LITERAL = re.compile(rb"\{(\d+)\}\r\n$")

    def __init__(self, port):
        super().__init__(port)
        if not self.line().startswith(b"* OK"):
            raise RuntimeError("IMAP greeting")
        self.serial = 0

    def command(self, text):
        """Untagged responses as (line, [literals]) up to the tagged OK."""
        self.serial += 1
        tag = b"A%d " % self.serial
        self.sock.sendall(tag + text.encode() + b"\r\n")
        out = []
        while True:
            first = line = self.line()
            literals = []
            while True:
                m = self.LITERAL.search(line)
                if not m:
                    break
                literals.append(self.file.read(int(m.group(1))))
                line = self.line()
            if first.startswith(tag):
                if not first[len(tag):].startswith(b"OK"):
                    raise RuntimeError("IMAP %s: %r" % (text.split()[0], first))
                return out
            out.append((first, literals))


def imap_watch(port, user, stop, found, bad, noop):
    """A selected session that sends NOOP every noop seconds; each EXISTS
    that grows the count is timed when its reply arrives, then the new
    messages are fetched and checked."""
    c = Imap(port)
    try:
        c.command("LOGIN %s %s" % (user, PASSWORD))
        exists = 0
        for line, _ in c.command("SELECT INBOX"):
            if line.rstrip().endswith(b"EXISTS"):
                exists = int(line.split()[1])
        while not stop.is_set():
            time.sleep(noop)
            told = exists
            for line, _ in c.command("NOOP"):
                if line.rstrip().endswith(b"EXISTS"):
                    told = int(line.split()[1])
            if told <= exists:
                continue
            now = time.monotonic()
            for line, literals in c.command("FETCH %d:%d BODY.PEEK[]" % (exists + 1, told)):
                if b" FETCH " not in line or not literals:
                    continue
                token = find_token(literals[0])
                if token is None or not check_text(literals[0], token):
                    bad.append("IMAP %r" % line[:40])
                    continue
                found.setdefault(token, []).append(now)
            exists = told
        c.command("LOGOUT")
    finally:
        c.close()


def maildir_watch(directory, stop, found, bad, interval=0.002):
    """Polls a maildir's "new": each new file is read and checked."""
    seen = set()
    new = os.path.join(directory, "new")
    while not stop.is_set():
        try:
            names = os.listdir(new)
        except FileNotFoundError:
            names = []
        now = time.monotonic()
        for name in names:
            if name in seen:
                continue
            seen.add(name)
            with open(os.path.join(new, name), "rb") as f:
                text = f.read()
            token = find_token(text)
            if token is None or not check_text(text, token):
                bad.append("maildir %s" % name)
                continue
            found.setdefault(token, []).append(now)
        time.sleep(interval)


# -- the servers ---------------------------------------------------------
class Ours:
    name = "ours"

    def __init__(self, sink, work_poll=None):
        self.inbound = free_port()
        # The local domain is one of ours, so that both servers are sent the
        # same fully qualified addresses.
        config = {"SmtpInboundPort": self.inbound, "MailServerHost": "[%s]" % RELAY,
                  "Aliases": LOCAL_DOMAIN}
        if work_poll is not None:
            config["WorkPollInterval"] = work_poll
        self.suite = Suite(config)
        s = self.suite
        # Mail to other hosts goes out to the service "smtp": the sink.
        s.ports["smtp"] = sink.port
        with open(os.path.join(s.root, "services"), "w") as f:
            for name, port in s.ports.items():
                f.write("%s\t%d/%s\n" % (name, port, "udp" if name == "domain" else "tcp"))
        s.make_mailbox(POP_USER, users=[POP_USER], password="Clear: " + PASSWORD)
        s.make_mailbox(IMAP_USER, users=[IMAP_USER], password="Clear: " + PASSWORD,
                       attributes={"ClientType": IMAP_TYPE})
        s.make_mailbox(BULK_USER, users=[BULK_USER])
        s.install_imap()
        self.smtp_port = self.inbound
        self.pop3_port = s.port("pop3")
        self.imap_port = s.imap_port()
        self.bulk = s.path("Mailboxes", BULK_USER)

    def recipient(self, kind):
        if kind == "remote":
            return "someone@" + REMOTE_DOMAIN
        return {"pop": POP_USER, "imap": IMAP_USER, "bulk": BULK_USER}[kind] + "@" + LOCAL_DOMAIN

    def start(self):
        self.suite.start(wait_port=None)
        wait_for(lambda: greets(self.inbound), 60, 0.05, "our SMTP receiver")
        self.suite.start_imap()

    def stop(self):
        self.suite.stop()

    def server_pid(self):
        return self.suite.proc.pid

    def delivered(self):
        """Names of the message files in the bulk mailbox."""
        try:
            return [n for n in os.listdir(self.bulk) if n.endswith(".821")]
        except FileNotFoundError:
            return []

    def read_delivered(self, name):
        with open(os.path.join(self.bulk, name), "rb") as f:
            text = f.read()
        # A message file: the envelope, DATA, the message and ".".
        head, sep, rest = text.partition(b"\r\nDATA\r\n")
        if not sep or not rest.endswith(b"\r\n.\r\n"):
            return None
        lines = rest[:-3].split(b"\r\n")
        return b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)

    def clear(self):
        for name in self.delivered():
            os.unlink(os.path.join(self.bulk, name))

    def watchers(self, stop, found, bad, args):
        """Threads that time the local kinds: (kind, thread)."""
        def pop_loop():
            seen = set()
            while not stop.is_set():
                try:
                    pop3_poll(self.pop3_port, POP_USER, seen, found.setdefault("pop", {}), bad)
                except (OSError, RuntimeError) as e:
                    bad.append("POP3 poll: %s" % e)
                    time.sleep(0.5)
                time.sleep(args.poll)
        return [threading.Thread(target=pop_loop, daemon=True),
                threading.Thread(target=imap_watch, daemon=True,
                                 args=(self.imap_port, IMAP_USER, stop,
                                       found.setdefault("imap", {}), bad, args.noop))]

    def errors(self):
        """Records of the "Errors" log, apart from the start-up self-test's
        (module "Reaper": it judges this machine's host name and name
        service and probes the listeners)."""
        return [" ".join("%s=%s" % kv for kv in r) for r in self.suite.log_records("Errors")
                if dict(r).get("Module") != "Reaper"]

    def close(self):
        self.suite.close()


POSTFIX_MAIN = """compatibility_level = 3.6
queue_directory = {dir}/spool
data_directory = {dir}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = postfix.bench.example
mydomain = bench.example
myorigin = $myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps =
virtual_mailbox_domains = {local}
virtual_mailbox_base = {dir}/mail
virtual_mailbox_maps = texthash:{dir}/etc/vmailbox
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
relay_domains = {remote}
transport_maps = texthash:{dir}/etc/transport
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtp_dns_support_level = disabled
smtp_host_lookup = native
biff = no
maillog_file = {dir}/maillog
maillog_file_prefixes = {dir}
smtpd_banner = $myhostname ESMTP
"""

POSTFIX_MASTER = """{port} inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
proxywrite unix - - n - 1 proxymap
smtp unix - - n - - smtp
relay unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
local unix - n n - - local
virtual unix - n n - - virtual
lmtp unix - - n - - lmtp
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""

DOVECOT_CONF = """protocols = imap
listen = 127.0.0.1
base_dir = {dir}/dovecot/run
state_dir = {dir}/dovecot/state
log_path = {dir}/dovecot/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = {uid}
first_valid_gid = {gid}
mail_location = maildir:{dir}/mail/%u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%n {dir}/dovecot/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={dir}/mail/%n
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
"""


class Postfix:
    name = "Postfix"

    def __init__(self, sink, dovecot):
        self.dir = tempfile.mkdtemp(prefix="qlmbench-postfix.")
        os.chmod(self.dir, 0o755)   # Postfix's daemons run as "postfix"
        self.smtp_port = free_port()
        self.imap_port = free_port() if dovecot else None
        nobody = pwd.getpwnam("nobody")
        self.uid, self.gid = nobody.pw_uid, nobody.pw_gid
        etc = os.path.join(self.dir, "etc")
        os.makedirs(etc)
        for sub in ("spool", "data"):
            os.makedirs(os.path.join(self.dir, sub))
        shutil.chown(os.path.join(self.dir, "data"), "postfix")
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.mail)
        os.chown(self.mail, self.uid, self.gid)
        with open(os.path.join(etc, "main.cf"), "w") as f:
            f.write(POSTFIX_MAIN.format(dir=self.dir, local=LOCAL_DOMAIN, remote=REMOTE_DOMAIN,
                                        uid=self.uid, gid=self.gid))
        with open(os.path.join(etc, "master.cf"), "w") as f:
            f.write(POSTFIX_MASTER.format(port="127.0.0.1:%d" % self.smtp_port))
        with open(os.path.join(etc, "vmailbox"), "w") as f:
            for user in (POP_USER, IMAP_USER, BULK_USER):
                f.write("%s@%s %s/\n" % (user, LOCAL_DOMAIN, user))
        with open(os.path.join(etc, "transport"), "w") as f:
            f.write("%s smtp:[%s]:%d\n" % (REMOTE_DOMAIN, RELAY, sink.port))
        self.etc = etc
        self.proc = None
        self.dovecot = None
        if dovecot:
            d = os.path.join(self.dir, "dovecot")
            os.makedirs(d)
            with open(os.path.join(d, "passwd"), "w") as f:
                for user in (POP_USER, IMAP_USER, BULK_USER):
                    f.write("%s:{PLAIN}%s::::::\n" % (user, PASSWORD))
            self.dovecot_conf = os.path.join(d, "dovecot.conf")
            with open(self.dovecot_conf, "w") as f:
                f.write(DOVECOT_CONF.format(dir=self.dir, port=self.imap_port,
                                            uid=self.uid, gid=self.gid))
        self.bulk = os.path.join(self.mail, BULK_USER)
        # The maildirs exist from the start (Dovecot selects an empty one).
        for user in (POP_USER, IMAP_USER, BULK_USER):
            for sub in ("new", "cur", "tmp"):
                path = os.path.join(self.mail, user, sub)
                os.makedirs(path)
            for d, _, _ in os.walk(os.path.join(self.mail, user)):
                os.chown(d, self.uid, self.gid)

    def recipient(self, kind):
        if kind == "remote":
            return "someone@" + REMOTE_DOMAIN
        return {"pop": POP_USER, "imap": IMAP_USER, "bulk": BULK_USER}[kind] + "@" + LOCAL_DOMAIN

    def postfix(self, *args):
        return subprocess.run(["postfix", "-c", self.etc, *args], capture_output=True,
                              text=True, timeout=120)

    def start(self):
        self.log = open(os.path.join(self.dir, "start-fg.log"), "ab")
        self.proc = subprocess.Popen(["postfix", "-c", self.etc, "start-fg"],
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("postfix ended: " + self.log_text())
            return greets(self.smtp_port)
        wait_for(ready, 60, 0.05, "Postfix's smtpd")
        if self.imap_port:
            self.dovecot = subprocess.Popen(["dovecot", "-F", "-c", self.dovecot_conf],
                                            stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
            wait_for(lambda: connects("127.0.0.1", self.imap_port), 60, 0.05, "Dovecot")

    def stop(self):
        if self.dovecot is not None:
            stop_group(self.dovecot)
            self.dovecot = None
        if self.proc is not None:
            self.postfix("stop")
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
            stop_group(self.proc)
            self.proc = None
            self.log.close()

    def server_pid(self):
        return self.proc.pid

    def delivered(self):
        try:
            return os.listdir(os.path.join(self.bulk, "new"))
        except FileNotFoundError:
            return []

    def read_delivered(self, name):
        with open(os.path.join(self.bulk, "new", name), "rb") as f:
            return f.read()

    def clear(self):
        for name in self.delivered():
            os.unlink(os.path.join(self.bulk, "new", name))

    def watchers(self, stop, found, bad, args):
        out = [threading.Thread(target=maildir_watch, daemon=True,
                                args=(os.path.join(self.mail, POP_USER), stop,
                                      found.setdefault("pop", {}), bad))]
        if self.imap_port:
            out.append(threading.Thread(target=imap_watch, daemon=True,
                                        args=(self.imap_port, IMAP_USER, stop,
                                              found.setdefault("imap", {}), bad, args.noop)))
        return out

    def log_text(self, tail=3000):
        text = ""
        for name in ("start-fg.log", "maillog"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()[-tail:]
            except OSError:
                pass
        return text

    def errors(self):
        try:
            with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
                return [line.strip() for line in f
                        if re.search(r"\b(fatal|panic|error):", line)]
        except OSError:
            return []

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def stop_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.monotonic() + 15
    while True:
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            deadline = time.monotonic() + 15
        time.sleep(0.1)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            return s.recv(3) == b"220"
    except OSError:
        return False


# -- installing the peers ------------------------------------------------
def install(packages, binary):
    problem = debian_peer.install(packages, lambda: debian_peer.on_path(binary), ["postfix", "dovecot"],
                                  preseed="postfix postfix/main_mailer_type select No configuration\n")
    if problem is not None:
        print(problem)
    return problem is None


# -- the disk's ceiling --------------------------------------------------
def disk_cycles(directory, threads, seconds=2.0):
    """Cycles a second of write 4 KiB + fdatasync + rename + fsync of the
    directory, by threads writers in one directory."""
    os.makedirs(directory, exist_ok=True)
    data = b"x" * 4096
    counts = [0] * threads
    stop = time.monotonic() + seconds

    def writer(i):
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        n = 0
        while time.monotonic() < stop:
            tmp = os.path.join(directory, "w%d-%d.tmp" % (i, n))
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, data)
            os.fdatasync(fd)
            os.close(fd)
            os.rename(tmp, os.path.join(directory, "w%d-%d.f" % (i, n)))
            os.fsync(dfd)
            n += 1
        os.close(dfd)
        counts[i] = n
    ts = [threading.Thread(target=writer, args=(i,)) for i in range(threads)]
    start = time.monotonic()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.monotonic() - start
    shutil.rmtree(directory, ignore_errors=True)
    return sum(counts) / took


# -- the measures --------------------------------------------------------
def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


class Bench:
    def __init__(self, args, sink, clients):
        self.args = args
        self.sink = sink
        self.clients = clients
        self.faults = []
        self.serial = 0
        self.latency = {}   # (server, kind) -> [(p50, p99, arrived, sent)]
        self.rates = {}     # (server, measure) -> [rate]
        self.sessions = {}  # (server, label) -> [(sessions at the sink, of them without a message)]

    def fault(self, text):
        self.faults.append(text)
        print("FAULT " + text, flush=True)

    def tokens(self, n, label):
        self.serial += 1
        return ["mf%d-%s-%d" % (self.serial, label, i) for i in range(n)]

    def measure_latency(self, server):
        """(a): the kinds sent in turn, one after another on one session."""
        args = self.args
        kinds = ["pop", "imap", "remote"]
        if server.name == "Postfix" and not server.imap_port:
            kinds = ["pop", "remote"]
        stop = threading.Event()
        found = {}
        bad = []
        watchers = server.watchers(stop, found, bad, args)
        for t in watchers:
            t.start()
        time.sleep(0.5)   # the IMAP session selected, the first POP3 poll done
        self.sink.take()
        sent = {k: {} for k in kinds}
        c = Smtp(server.smtp_port)
        tokens = self.tokens(args.latency * len(kinds), "lat")
        for i, token in enumerate(tokens):
            kind = kinds[i % len(kinds)]
            sent[kind][token] = c.send(server.recipient(kind), token)
            time.sleep(args.pace)
        c.close()
        deadline = time.monotonic() + args.wait

        def arrived(kind):
            if kind == "remote":
                return self.sink.count(sent[kind])
            got = found.get(kind, {})
            return sum(1 for t in sent[kind] if t in got)
        while time.monotonic() < deadline:
            if all(arrived(k) >= len(sent[k]) for k in kinds):
                break
            time.sleep(0.05)
        time.sleep(0.3)   # a second copy would arrive now
        stop.set()
        for t in watchers:
            t.join(30)
        sink_arrivals, sink_bad = self.sink.take()
        found["remote"] = sink_arrivals
        for token in sink_bad:
            self.fault("%s: the sink got %s altered" % (server.name, token))
        for b in bad:
            self.fault("%s: %s" % (server.name, b))
        for kind in kinds:
            got = found.get(kind, {})
            delays = []
            for token, t250 in sent[kind].items():
                times = got.get(token, [])
                if len(times) > 1:
                    self.fault("%s: %s arrived %d times (%s)" % (server.name, token, len(times),
                                                                 kind))
                if times:
                    delays.append(times[0] - t250)
            missing = len(sent[kind]) - len(delays)
            if missing:
                self.fault("%s: %d of %d %s messages not there after %.0f s"
                           % (server.name, missing, len(sent[kind]), kind, args.wait))
            row = (percentile(delays, 50), percentile(delays, 99), len(delays), len(sent[kind]))
            self.latency.setdefault((server.name, kind), []).append(row)
            print("  %-8s latency %-6s p50 %8.3f s  p99 %8.3f s  (%d of %d)"
                  % (server.name, kind, row[0], row[1], row[2], row[3]), flush=True)

    def measure_rate(self, server, sessions, fresh, kind):
        """(b): count messages on sessions clients at once; the rates of the
        "250"s and of the arrivals."""
        args = self.args
        n = args.count if sessions > 1 else args.count_one
        tokens = self.tokens(n, "r")
        recipient = server.recipient(kind)
        shares = [[(recipient, t) for t in tokens[i::sessions]] for i in range(sessions)]
        server.clear()
        self.sink.take()
        self.sink.take_sessions()
        start, times = self.clients.run(server.smtp_port, shares, fresh)
        accepted = len(times) / (max(times) - start)
        deadline = time.monotonic() + args.wait
        last = None
        while time.monotonic() < deadline:
            got = self.sink.count(tokens) if kind == "remote" else len(server.delivered())
            if got >= n:
                last = time.monotonic()
                break
            time.sleep(0.005)
        time.sleep(0.2)
        label = "%d session%s, %s" % (sessions, "s" if sessions > 1 else "",
                                      "connection per message" if fresh else "reused")
        self.rates.setdefault((server.name, "accepted (%s)" % ("local" if kind == "bulk" else "relayed"),
                               label), []).append(accepted)
        # Exactly once, and every byte.
        if kind == "remote":
            arrivals, bad = self.sink.take()
            self.sessions.setdefault((server.name, label), []).append(self.sink.take_sessions())
            for token in bad:
                self.fault("%s: the sink got %s altered" % (server.name, token))
            counts = {t: len(arrivals.get(t, [])) for t in tokens}
        else:
            counts = dict.fromkeys(tokens, 0)
            for name in server.delivered():
                text = server.read_delivered(name)
                token = find_token(text or b"")
                if token is None or not check_text(text, token):
                    self.fault("%s: delivered file %s altered" % (server.name, name))
                    continue
                counts[token] = counts.get(token, 0) + 1
            server.clear()
        wrong = [t for t, c in counts.items() if c != 1]
        if wrong:
            self.fault("%s: %d of %d messages arrived other than once (%s, %s)"
                       % (server.name, len(wrong), n, kind, label))
        measure = "delivered" if kind == "bulk" else "relayed"
        rate = n / (last - start) if last is not None else 0.0
        self.rates.setdefault((server.name, measure, label), []).append(rate)
        print("  %-8s %-30s accepted %7.0f/s  %s %7.0f/s" % (server.name, label, accepted,
                                                               measure, rate), flush=True)
        if kind == "remote":
            print("  %-8s %-30s sessions at the sink %d, %d without a message"
                  % ((server.name, label) + self.sessions[(server.name, label)][-1]), flush=True)

    def round(self, server, profile=None):
        server.start()
        try:
            if "latency" in self.args.only:
                self.measure_latency(server)
            if "rates" in self.args.only:
                for sessions in (1, self.args.sessions):
                    for fresh in (True, False):
                        for kind in ("bulk", "remote"):
                            if (profile and sessions > 1 and server.name == "ours"
                                    and kind == self.args.perf_kind):
                                profile.begin(server.server_pid())
                            self.measure_rate(server, sessions, fresh, kind)
                            if profile:
                                profile.end()
            for e in server.errors():
                self.fault("%s logged: %s" % (server.name, e[:300]))
        finally:
            server.stop()


class Profile:
    """perf record -g of qlmserv during round 1's first many-session run of
    the kind asked for."""

    def __init__(self, path):
        self.path = path
        self.proc = None
        self.used = False

    def begin(self, pid):
        if self.used or shutil.which("perf") is None:
            return
        self.proc = subprocess.Popen(["perf", "record", "-g", "-o", self.path, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def end(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(60)
            self.proc = None
            self.used = True


def spread(values):
    return "%s" % ", ".join("%.0f" % v if v >= 10 else "%.3f" % v for v in values)


def report(bench, ceiling):
    names = ["ours", "Postfix"]
    print("\nLatency from \"250\" (p50 / p99 in seconds; median of the rounds, then each round's p99)")
    print("| to | ours p50 | ours p99 | Postfix p50 | Postfix p99 | rounds' p99 ours ; Postfix |")
    print("|---|---|---|---|---|---|")
    label = {"pop": "readable (ours: POP3; Postfix: maildir)",
             "imap": "selected IMAP session's EXISTS (Postfix: Dovecot)", "remote": "relay sink"}
    for kind in ("pop", "imap", "remote"):
        cells = []
        p99s = []
        for name in names:
            rows = bench.latency.get((name, kind), [])
            if rows:
                cells += ["%.3f" % statistics.median(r[0] for r in rows),
                          "%.3f" % statistics.median(r[1] for r in rows)]
                p99s.append(spread([r[1] for r in rows]))
            else:
                cells += ["-", "-"]
                p99s.append("-")
        print("| %s | %s | %s |" % (label[kind], " | ".join(cells), " ; ".join(p99s)))
    print("\nRates (messages per second; median of the rounds, each round, ours / Postfix with "
          "the range of the rounds' ratios)")
    print("| measure | sessions | ours | Postfix | ours / Postfix | rounds ours ; Postfix |")
    print("|---|---|---|---|---|---|")
    keys = []
    for (name, measure, lab) in bench.rates:
        if (measure, lab) not in keys:
            keys.append((measure, lab))
    for measure, lab in keys:
        ours = bench.rates.get(("ours", measure, lab), [])
        theirs = bench.rates.get(("Postfix", measure, lab), [])
        if not ours or not theirs:
            print("| %s | %s | %s | %s | - | %s ; %s |"
                  % (measure, lab, "%.0f" % statistics.median(ours) if ours else "-",
                     "%.0f" % statistics.median(theirs) if theirs else "-", spread(ours),
                     spread(theirs)))
            continue
        ratios = [a / b if b else float("inf") for a, b in zip(ours, theirs)]
        print("| %s | %s | %.0f | %.0f | %.2f (%.2f-%.2f) | %s ; %s |"
              % (measure, lab, statistics.median(ours), statistics.median(theirs),
                 statistics.median(ours) / statistics.median(theirs) if statistics.median(theirs)
                 else float("inf"), min(ratios), max(ratios), spread(ours), spread(theirs)))
    print("\nSessions at the sink per relayed run (each round: opened/without a message)")
    print("| sessions | ours | Postfix |")
    print("|---|---|---|")
    labels = []
    for (name, lab) in bench.sessions:
        if lab not in labels:
            labels.append(lab)
    for lab in labels:
        cells = [", ".join("%d/%d" % c for c in bench.sessions.get((name, lab), [])) or "-"
                 for name in names]
        print("| %s | %s |" % (lab, " | ".join(cells)))
    print("\nThe disk's ceiling (write + fdatasync + rename + directory fsync, one directory): "
          "1 thread %.0f cycles/s, %d threads %.0f cycles/s" % (ceiling[0], bench.args.sessions,
                                                                 ceiling[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--latency", type=int, default=200,
                        help="messages of each kind for the latencies")
    parser.add_argument("--pace", type=float, default=0.02,
                        help="seconds between the latency messages")
    parser.add_argument("--count", type=int, default=2000,
                        help="messages of each many-session rate run")
    parser.add_argument("--count-one", type=int, default=300,
                        help="messages of each one-session rate run")
    parser.add_argument("--sessions", type=int, default=20)
    parser.add_argument("--wait", type=float, default=240,
                        help="longest wait for the messages of a run to arrive")
    parser.add_argument("--poll", type=float, default=0.01,
                        help="pause between our POP3 polls")
    parser.add_argument("--noop", type=float, default=0.02,
                        help="pause between the IMAP sessions' NOOPs")
    parser.add_argument("--only", default="latency,rates")
    parser.add_argument("--no-dovecot", action="store_true")
    parser.add_argument("--servers", default="ours,Postfix",
                        help="which to run (a check of one side)")
    parser.add_argument("--work-poll", type=int, metavar="SECONDS",
                        help="sets our \"WorkPollInterval\" (not the default: to see the write "
                             "path's rate apart from the wait between passes)")
    parser.add_argument("--perf", metavar="FILE",
                        help="perf record -g of qlmserv during round 1's first many-session run")
    parser.add_argument("--perf-kind", default="bulk", choices=("bulk", "remote"),
                        help="the run --perf records: delivered (bulk) or relayed (remote)")
    parser.add_argument("--quick", action="store_true",
                        help="one round, 20 latency messages of each kind, 400/60 for the rates")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.latency, args.count, args.count_one = 1, 20, 400, 60
    args.only = args.only.split(",")

    if not install(["postfix"], "postfix"):
        sys.exit(1)
    dovecot = not args.no_dovecot and install(["dovecot-imapd"], "dovecot")
    sink = Sink()
    clients = Clients(args.sessions)
    servers = []
    work = tempfile.mkdtemp(prefix="qlmbench-flow.")

    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    bench = None
    try:
        wanted = args.servers.split(",")
        if "ours" in wanted:
            servers.append(Ours(sink, args.work_poll))
        if "Postfix" in wanted:
            servers.append(Postfix(sink, dovecot))
        bench = Bench(args, sink, clients)
        ceiling = (disk_cycles(os.path.join(work, "disk"), 1),
                   disk_cycles(os.path.join(work, "disk"), args.sessions))
        print("disk: %.0f cycles/s with 1 thread, %.0f with %d" % (ceiling[0], ceiling[1],
                                                                   args.sessions), flush=True)
        profile = Profile(args.perf) if args.perf else None
        for r in range(args.rounds):
            order = servers if r % 2 == 0 else list(reversed(servers))
            for server in order:
                print("round %d: %s" % (r + 1, server.name), flush=True)
                bench.round(server, profile)
        report(bench, ceiling)
    except KeyboardInterrupt:
        print("interrupted")
    finally:
        for s in servers:
            s.close()
        clients.close()
        sink.close()
        shutil.rmtree(work, ignore_errors=True)
    if bench is None or bench.faults:
        print("\n%d faults" % (len(bench.faults) if bench else 1))
        sys.exit(1)


if __name__ == "__main__":
    main()
