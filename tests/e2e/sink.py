"""A scripted SMTP server for the sending tests and benchmark: listens on a
loopback address, answers by a small table, and records what it was sent.

Recipients whose local part holds "refuse" get 550, "later" get 451; the
greeting and a step to stall on can be set while it runs."""

import socket
import threading
import time


class Sink:
    def __init__(self, address, port):
        self.address, self.port = address, port
        self.greeting = b"220 sink ready"
        self.stall_on = None          # "greeting", "HELO", "MAIL", "RCPT", "DATA" or "."
        self.ehlo = None              # the lines of the reply to EHLO; None: EHLO refused
        self.lock = threading.Lock()
        self.messages = []            # (mail line, [rcpt lines], data bytes)
        self.accepted_in = []         # each message's (session, its length then)
        self.stamps = []              # time.monotonic() of each message's acceptance
        self.keep = True              # False: count messages without keeping them
        self.commands = []            # every command line, in order
        self.sessions = []            # the command lines of each connection
        self.hangups = []             # steps at which the client gave up on a stall
        self.connections = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(64)
        self.sock.settimeout(0.1)
        self.stopping = False
        self.threads = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.connections += 1
            t = threading.Thread(target=self.serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def stall(self, conn, step):
        """Says nothing until the client closes the connection."""
        conn.settimeout(0.1)
        while not self.stopping:
            try:
                if conn.recv(4096) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        with self.lock:
            self.hangups.append(step)

    def serve(self, conn):
        session = []
        with self.lock:
            self.sessions.append(session)
        try:
            self.converse(conn, session)
        except OSError:
            pass   # the client went away: its session ends there

    def converse(self, conn, session):
        with conn:
            f = conn.makefile("rb")
            if self.stall_on == "greeting":
                return self.stall(conn, "greeting")
            conn.sendall(self.greeting + b"\r\n")
            mail, rcpts = None, []
            while True:
                line = f.readline()
                if not line:
                    return
                cmd = line.rstrip(b"\r\n")
                with self.lock:
                    self.commands.append(cmd)
                    session.append(cmd)
                word = cmd[:4].upper().decode(errors="replace")
                if word == "EHLO" and self.ehlo:
                    reply = b"\r\n".join(b"250%s%s" % (b" " if i == len(self.ehlo) - 1 else b"-", line)
                                          for i, line in enumerate(self.ehlo))
                elif word == "HELO" and self.stall_on != "HELO":
                    reply = b"250-sink\r\n250 pleased to meet you"
                elif word == "MAIL" and self.stall_on != "MAIL":
                    mail, rcpts, reply = cmd, [], b"250 sender ok"
                elif word == "RCPT" and self.stall_on != "RCPT":
                    if b"refuse" in cmd:
                        reply = b"550 5.1.1 no such user here"
                    elif b"later" in cmd:
                        reply = b"451 4.3.0 try again later"
                    else:
                        rcpts.append(cmd)
                        reply = b"250 recipient ok"
                elif word == "DATA" and self.stall_on != "DATA":
                    conn.sendall(b"354 go ahead\r\n")
                    data = b""
                    while True:
                        part = f.readline()
                        if not part:
                            return
                        if part == b".\r\n":
                            break
                        data += part
                    if self.stall_on == ".":
                        return self.stall(conn, ".")
                    with self.lock:
                        self.stamps.append(time.monotonic())
                        if self.keep:
                            self.messages.append((mail, rcpts, data))
                            self.accepted_in.append((session, len(session)))
                    reply = b"250 message accepted"
                elif word == "RSET":
                    mail, rcpts, reply = None, [], b"250 reset"
                elif word == "QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                elif word in ("HELO", "MAIL", "RCPT", "DATA"):
                    return self.stall(conn, word)
                else:
                    reply = b"500 what"
                conn.sendall(reply + b"\r\n")

    def wait(self, predicate, timeout=30.0, what="the sink"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                value = predicate(self)
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()
        for t in self.threads:
            t.join(5)
