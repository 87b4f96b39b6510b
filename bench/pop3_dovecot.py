#!/usr/bin/env python3
"""Our POP3 server beside Dovecot's: the time of a login and its first STAT
(connect, greeting, USER, PASS, STAT) on a mailbox of 1,000 and one of 10,000
messages of 4 KiB, ours and Dovecot in turn, both restarted between rounds;
the median per server and the ratio ours / Dovecot (above 1: we are slower)
with the spread of the rounds' ratios.

    python3 bench/pop3_dovecot.py [--sizes 1000,10000] [--rounds 5] [--logins 5]

Both hold the same messages (every other one without a "Received:" field): ours
as message files in the mailbox directory,
Dovecot's as maildir files in "cur" whose names carry the sizes (S= and W=),
as its own delivery names them.  Before the rounds each mailbox is
logged into once (ours then has its "_Messages.idx", Dovecot its index and
cache), and that login's UIDL must list every message in arrival order.  In
each round both servers are restarted, then each mailbox is logged into
--logins times: the first login after the restart and the later ones are
reported apart.  Every STAT reply must give the message count and the octets
that server owes (ours counts the "Return-Path:" line that RETR sends);
anything else stops the run with exit code 1.

Our server runs from build/bin (or $QLM_BIN) on a temporary workspace, as the
end-to-end tests start it.  Dovecot (Debian's dovecot-pop3d, installed here
when missing, its system service kept stopped) runs in the foreground with a
configuration of its own in a temporary directory: loopback, a free port,
plaintext logins, a passwd-file of the users, maildir.  Both are stopped and
everything is removed at the end.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from harness import Suite, free_port, wait_for  # noqa: E402
import debian_peer  # noqa: E402
from pop3_support import message_file, put, simple_message, store_name  # noqa: E402

PASSWORD = "secret"
PROBE = "probe"
MESSAGE_SIZE = 4096
BASE_TIME = 1700000000
RETURN_PATH = b"Return-Path: <sender@example.org>\r\n"

DOVECOT_CONF = """protocols = pop3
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
pop3_uidl_format = %f
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {dir}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={dir}/home/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
"""


def user_of(count):
    return "box%d" % count


def corpus(count):
    """The messages of a mailbox (bytes, CR LF line ends); every other one
    has no "Received:" field (no Received-ID), as a message put in through
    the client API."""
    messages = []
    for i in range(count):
        m = simple_message(i, body_size=MESSAGE_SIZE - 200)[0]
        messages.append(m if i % 2 == 0 else m[m.index(b"\r\nSubject: ") + 2:])
    return messages


class Pop3:
    """A POP3 connection over a plain socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.file = self.sock.makefile("rb")
        self.expect_ok(self.line())

    def line(self):
        data = self.file.readline()
        if not data.endswith(b"\r\n"):
            raise RuntimeError("connection closed: %r" % data)
        return data[:-2]

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    @staticmethod
    def expect_ok(reply):
        if not reply.startswith(b"+OK"):
            raise RuntimeError("refused: %r" % reply)
        return reply

    def multi(self, text):
        self.expect_ok(self.cmd(text))
        lines = []
        while True:
            line = self.line()
            if line == b".":
                return lines
            lines.append(line)

    def close(self):
        self.expect_ok(self.cmd("QUIT"))
        self.file.close()
        self.sock.close()


def login_and_stat(port, user):
    """Seconds from the connect to the first STAT's reply, and that reply."""
    start = time.perf_counter()
    c = Pop3(port)
    c.expect_ok(c.cmd("USER " + user))
    c.expect_ok(c.cmd("PASS " + PASSWORD))
    stat = c.cmd("STAT")
    elapsed = time.perf_counter() - start
    c.close()
    return elapsed, stat


def logs_in(port, user):
    try:
        c = Pop3(port)
        ok = c.cmd("USER " + user).startswith(b"+OK") and \
            c.cmd("PASS " + PASSWORD).startswith(b"+OK")
        c.close()
        return ok
    except (OSError, RuntimeError):
        return False


class Ours:
    name = "ours"

    def __init__(self, boxes):
        self.port = free_port()
        self.suite = Suite({"Pop3InboundPort": self.port, "WorkPollInterval": 60})
        for user in [PROBE] + list(boxes):
            path = self.suite.make_mailbox(user, users=[user], password="Clear: " + PASSWORD)
            for i, m in enumerate(boxes.get(user, [])):
                put(path, store_name(i), message_file(m))
        self.uidls = {user: [store_name(i).encode() for i in range(len(ms))]
                      for user, ms in boxes.items()}
        self.stats = {user: b"+OK %d %d" % (len(ms), sum(len(RETURN_PATH + m) for m in ms))
                      for user, ms in boxes.items()}
        self.start()

    def start(self):
        self.suite.start("console", wait_port=None)
        self.suite.ports["pop3-setting"] = self.port
        self.suite.wait_port("pop3-setting", timeout=60)
        wait_for(lambda: logs_in(self.port, PROBE), 60, 0.1, "our delivery index")

    def restart(self):
        self.suite.stop()
        self.start()

    def close(self):
        self.suite.close()


class Dovecot:
    name = "Dovecot"

    def __init__(self, boxes):
        self.dir = tempfile.mkdtemp(prefix="qlmbench-dovecot-pop3.")
        os.chmod(self.dir, 0o755)   # the login processes run as another user
        self.port = free_port()
        self.proc = None
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:   # no mail process of Dovecot runs as root
            uid, gid = pwd.getpwnam("nobody").pw_uid, pwd.getpwnam("nobody").pw_gid
            login_user, internal_user = "dovenull", "dovecot"
        else:
            login_user = internal_user = pwd.getpwuid(uid).pw_name
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            for user in [PROBE] + list(boxes):
                f.write("%s:{PLAIN}%s::::::\n" % (user, PASSWORD))
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(DOVECOT_CONF.format(dir=self.dir, port=self.port, uid=uid, gid=gid,
                                        login_user=login_user, internal_user=internal_user))
        self.uidls = {}
        for user in [PROBE] + list(boxes):
            maildir = os.path.join(self.dir, "home", user, "Maildir")
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(maildir, sub))
            names = []
            for i, m in enumerate(boxes.get(user, [])):
                # The sizes in the name, as Dovecot's own delivery writes
                # them (CR LF text: the virtual size is the file's).
                base = "%d.M%dP1.bench,S=%d,W=%d" % (BASE_TIME + i, i, len(m), len(m))
                path = os.path.join(maildir, "cur", base + ":2,")
                with open(path, "wb") as f:
                    f.write(m)
                os.utime(path, (BASE_TIME + i, BASE_TIME + i))
                names.append(base.encode())
            self.uidls[user] = names
        for d, _, files in os.walk(os.path.join(self.dir, "home")):
            os.chown(d, uid, gid)
            for name in files:
                os.chown(os.path.join(d, name), uid, gid)
        self.stats = {user: b"+OK %d %d" % (len(ms), sum(len(m) for m in ms))
                      for user, ms in boxes.items()}
        self.log = open(os.path.join(self.dir, "stdout.log"), "ab")
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

        def serves():
            if self.proc.poll() is not None:
                raise RuntimeError("dovecot ended: " + self.log_text())
            return logs_in(self.port, PROBE)
        try:
            wait_for(serves, 60, 0.1, "Dovecot")
        except AssertionError:
            raise RuntimeError("Dovecot does not serve: " + self.log_text())

    def log_text(self):
        out = []
        for name in ("stdout.log", "dovecot.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    out.append(f.read()[-3000:])
            except OSError:
                pass
        return "\n".join(out)

    def stop(self):
        if self.proc is None:
            return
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
        deadline = time.monotonic() + 10   # the master's children leave after it
        while True:
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                break
            if time.monotonic() > deadline:
                os.killpg(group, signal.SIGKILL)
                deadline = time.monotonic() + 10
            time.sleep(0.05)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def close(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def ensure_dovecot_pop3():
    def present():
        return debian_peer.on_path("dovecot") and os.path.exists("/usr/lib/dovecot/pop3")
    problem = debian_peer.install(["dovecot-pop3d"], present, ["dovecot"])
    if problem is not None:
        sys.exit("dovecot's POP3 server: " + problem)


def check_listing(server, user):
    """The mailbox's first login: UIDL lists every message in arrival order."""
    c = Pop3(server.port)
    c.expect_ok(c.cmd("USER " + user))
    c.expect_ok(c.cmd("PASS " + PASSWORD))
    got = [line.split(b" ", 1)[1] for line in c.multi("UIDL")]
    c.close()
    if got != server.uidls[user]:
        wrong = [(g, w) for g, w in zip(got, server.uidls[user]) if g != w][:1]
        raise RuntimeError("%s: UIDL of %s lists %d names, not the %d expected in order (%r)"
                           % (server.name, user, len(got), len(server.uidls[user]), wrong))


def measure(server, user, logins):
    times = []
    for _ in range(logins):
        elapsed, stat = login_and_stat(server.port, user)
        if stat != server.stats[user]:
            raise RuntimeError("%s: STAT of %s gave %r, not %r"
                               % (server.name, user, stat, server.stats[user]))
        times.append(elapsed)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--logins", type=int, default=5,
                        help="logins per mailbox and round (the first after the restart apart)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    ensure_dovecot_pop3()
    boxes = {user_of(n): corpus(n) for n in sizes}
    servers = []
    try:
        servers = [Ours(boxes), Dovecot(boxes)]
        # The index's entries hold what their files held before the second
        # its login began: that login begins after the files' last change.
        time.sleep(2)
        for server in servers:
            for n in sizes:
                check_listing(server, user_of(n))
        # first[server][n], later[server][n]: one list per round.
        first = {s.name: {n: [] for n in sizes} for s in servers}
        later = {s.name: {n: [] for n in sizes} for s in servers}
        for r in range(args.rounds):
            for server in (servers if r % 2 == 0 else servers[::-1]):
                server.restart()
                for n in sizes:
                    times = measure(server, user_of(n), args.logins)
                    first[server.name][n].append(times[0])
                    later[server.name][n].append(statistics.median(times[1:]) if len(times) > 1
                                                 else times[0])
            print("round %d done" % (r + 1), flush=True)
    except RuntimeError as e:
        print("fault: %s" % e)
        return 1
    finally:
        for server in servers:
            server.close()

    print()
    print("| Messages | Login + first STAT | Ours (median) | Dovecot (median) | "
          "Ours / Dovecot | Spread of the rounds |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        for label, table in (("first after a restart", first), ("later logins", later)):
            ours, peer = table["ours"][n], table["Dovecot"][n]
            ratios = sorted(o / p for o, p in zip(ours, peer))
            print("| %s | %s | %.1f ms | %.1f ms | %.2f | %.2f-%.2f |"
                  % (format(n, ","), label, statistics.median(ours) * 1000,
                     statistics.median(peer) * 1000,
                     statistics.median(ours) / statistics.median(peer), ratios[0], ratios[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
