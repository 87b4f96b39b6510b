#!/usr/bin/env python3
"""Web server throughput: ab (apache2-utils) fetches a 3.6 KB static page and
a 100 KiB file without keep-alive (HTTP/1.0) over 1, 8 and 32 connections,
from our server and from Debian's nginx run beside it on loopback (same
bytes, no access log), then the administration's template login page from
our server.  Then the logged-in pages: the mailbox list and the Server page
of one administration session (POST with its "Sid"), fetched by a client of
our own (bench/http_load.cpp, built into the temporary directory) that
compares every page with the page asked alone, byte for byte, beside nginx
serving that page as a static file; a short or different page is counted as
wrong, and only whole pages count in the rate.

    python3 bench/http_serve.py [--requests 20000] [--rounds 5] [--connections 1,8,32]
                                [--page-requests 4000] [--only static|logged-in]

Each figure is the median of --rounds runs of --requests requests; the runs of
ours and of nginx take turns, so that a burst of load from elsewhere falls on
both, and the ratio is the median of the rounds' ratios (each ours over the
nginx run right after it), with the lowest and highest.  Every row also shows
the load average before and after it.

Our server runs from build/bin (or $QLM_BIN) on a temporary workspace, as the
end-to-end tests start it; nginx runs with a configuration of its own in a
temporary directory.  Everything is stopped and removed at the end.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Suite, free_port, wait_for  # noqa: E402

def text(size):
    line = b"0123456789abcdef" * 4 + b"\n"
    return (line * (size // len(line) + 1))[:size]


# Name and bytes of each file that both servers serve.
FILES = (("page.txt", text(3600)), ("large.bin", text(100 * 1024)))

NGINX_CONF = """daemon off;
worker_processes auto;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/html;
    }}
}}
"""


def ab(url, requests, connections):
    out = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(connections), url],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr or out.stdout)
    failed = int(re.search(r"Failed requests:\s+(\d+)", out.stdout).group(1))
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out.stdout)
    if failed or non2xx:
        raise RuntimeError("failed requests:\n" + out.stdout)
    return float(re.search(r"Requests per second:\s+([\d.]+)", out.stdout).group(1))


def start_nginx(directory):
    os.makedirs(os.path.join(directory, "html"))
    for name, data in FILES:
        with open(os.path.join(directory, "html", name), "wb") as f:
            f.write(data)
    port = free_port()
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=directory, port=port))
    if os.geteuid() == 0:   # workers of a root master drop to nobody
        for d, _, files in os.walk(directory):
            os.chmod(d, 0o755)
            for name in files:
                os.chmod(os.path.join(d, name), 0o644)
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", directory], stdin=subprocess.DEVNULL,
                            start_new_session=True)
    return proc, port


def compare(ours, theirs, requests, connections, rounds):
    """Median requests/s of ours and of theirs over rounds runs that take
    turns; the ratios of the rounds (ours over the nginx run right after it)."""
    a, b = [], []
    for _ in range(rounds):
        a.append(ab(ours, requests, connections))
        b.append(ab(theirs, requests, connections))
    return statistics.median(a), statistics.median(b), [x / y for x, y in zip(a, b)]


ADMIN_PASSWORD = "Bench-pw1"
SID = re.compile(rb'name="Sid" value="([0-9a-f]+)"')
# The logged-in pages: our page and the name nginx serves its bytes under.
LOGGED_IN = (("mailbox list", "/mailbox.htm", "mailbox.html"),
             ("Server page", "/server.htm", "server.html"))


def build_load_client(directory):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_load.cpp")
    exe = os.path.join(directory, "http_load")
    subprocess.run(["c++", "-O2", "-pthread", "-o", exe, source], check=True)
    return exe


def post(port, path, body):
    """One POST exchange: the status and the body of the answer."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("POST", path, body, {"Content-Type": "application/x-www-form-urlencoded"})
        reply = c.getresponse()
        return reply.status, reply.read()
    finally:
        c.close()


def load(client, port, request, body, requests, connections):
    """Whole pages a second, and the number of wrong ones."""
    out = subprocess.run([client, str(port), request, body, str(requests), str(connections)],
                         capture_output=True, text=True, timeout=900)
    found = re.search(r"wrong (\d+) seconds [\d.]+ rate ([\d.]+)", out.stdout)
    if not found:
        raise RuntimeError(out.stderr or out.stdout)
    return float(found.group(2)), int(found.group(1))


def logged_in_rows(suite, client, directory, html, nginx_port, args, levels):
    """The logged-in pages at each level: ours and nginx by turns."""
    port = suite.port("nwd-mbadmin-h")
    status, page = post(port, "/main.htm", "Action=qlmail%2Flogin&Username=admin&Password=" +
                        ADMIN_PASSWORD + "&Hostname=localhost&Method=Clear")
    found = SID.search(page)
    if status != 200 or not found:
        raise RuntimeError("no session: %r" % page[:500])
    form = "Sid=" + found.group(1).decode()
    print()
    print("Logged-in pages, %d requests a run, medians of %d rounds; every page checked "
          "byte for byte (wrong: pages that were not the page asked alone, over all rounds)"
          % (args.page_requests, args.rounds))
    print("| Page | Connections | ours (pages/s) | nginx, same bytes | ours / nginx | wrong | load |")
    print("|---|---|---|---|---|---|---|")
    for title, path, static in LOGGED_IN:
        status, alone = post(port, path, form)
        if status != 200 or b"</html>" not in alone or b'id="error"' in alone:
            raise RuntimeError("the page asked alone is not whole: %r" % alone[-500:])
        body = os.path.join(directory, static + ".body")
        with open(body, "wb") as f:
            f.write(alone)
        with open(os.path.join(html, static), "wb") as f:
            f.write(alone)
        os.chmod(os.path.join(html, static), 0o644)
        ours = os.path.join(directory, static + ".ours")
        with open(ours, "w") as f:
            f.write("POST %s HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (path, len(form), form))
        theirs = os.path.join(directory, static + ".nginx")
        with open(theirs, "w") as f:
            f.write("GET /%s HTTP/1.0\r\n\r\n" % static)
        for c in levels:
            load_before = os.getloadavg()[0]
            a, b, wrong = [], [], 0
            for _ in range(args.rounds):
                rate, bad = load(client, port, ours, body, args.page_requests, c)
                a.append(rate)
                wrong += bad
                rate, bad = load(client, nginx_port, theirs, body, args.page_requests, c)
                b.append(rate)
                wrong += bad
            ratios = [x / y for x, y in zip(a, b)]
            print("| %s | %d | %.0f | %.0f | %.2f (%.2f-%.2f) | %d | %.1f-%.1f |" % (
                title, c, statistics.median(a), statistics.median(b), statistics.median(ratios),
                min(ratios), max(ratios), wrong, load_before, os.getloadavg()[0]), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", default="1,8,32")
    parser.add_argument("--page-requests", type=int, default=4000)
    parser.add_argument("--only", choices=("static", "logged-in"))
    args = parser.parse_args()
    levels = [int(c) for c in args.connections.split(",")]
    nginx_dir = tempfile.mkdtemp(prefix="qlmbench-nginx.")
    os.chmod(nginx_dir, 0o755)
    nginx = None
    try:
        with Suite() as suite:
            suite.install_web()
            suite.make_mailbox("Admin", users=["admin"], password="Clear: " + ADMIN_PASSWORD,
                               attributes={"Privileges": "Administration"})
            for i in range(12):
                suite.make_mailbox("Box%02d" % i, users=["user%02d" % i])
            if not os.path.exists(suite.path("Http", "index.htm")):
                raise RuntimeError("the administration pages were not installed")
            for name, data in FILES:
                with open(suite.path("Http", name), "wb") as f:
                    f.write(data)
            suite.start("console", wait_port="nwd-mbadmin-h")
            ours = "http://127.0.0.1:%d/" % suite.port("nwd-mbadmin-h")
            nginx, nginx_port = start_nginx(nginx_dir)
            theirs = "http://127.0.0.1:%d/" % nginx_port
            wait_for(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null", theirs + "page.txt"])
                     .returncode == 0, 20, what="nginx")
            if args.only != "static":
                client = build_load_client(nginx_dir)
                logged_in_rows(suite, client, nginx_dir, os.path.join(nginx_dir, "html"),
                               nginx_port, args, levels)
            if args.only == "logged-in":
                return
            print("%d requests a run, medians of %d rounds; ours / nginx: the median of the "
                  "rounds' ratios (lowest-highest)" % (args.requests, args.rounds))
            print("| Connections | 3.6 KB page: ours | nginx | ours / nginx "
                  "| 100 KiB file: ours | nginx | ours / nginx | login page: ours | load |")
            print("|---|---|---|---|---|---|---|---|---|")
            for c in levels:
                row = [str(c)]
                load = os.getloadavg()[0]
                for name, _ in FILES:
                    a, b, ratios = compare(ours + name, theirs + name, args.requests, c,
                                           args.rounds)
                    row += ["%.0f" % a, "%.0f" % b, "%.2f (%.2f-%.2f)" % (
                        statistics.median(ratios), min(ratios), max(ratios))]
                row.append("%.0f" % statistics.median(
                    [ab(ours + "index.htm", args.requests, c) for _ in range(args.rounds)]))
                row.append("%.1f-%.1f" % (load, os.getloadavg()[0]))
                print("| " + " | ".join(row) + " |", flush=True)
    finally:
        if nginx is not None:
            os.killpg(nginx.pid, signal.SIGTERM)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(nginx.pid, signal.SIGKILL)
                nginx.wait()
        shutil.rmtree(nginx_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
