#!/usr/bin/env python3
"""Web server throughput: ab (apache2-utils) fetches a 3.6 KB static page and
a 100 KiB file without keep-alive (HTTP/1.0) over 1, 8 and 32 connections,
from our server and from Debian's nginx run beside it on loopback (same
bytes, no access log), then the administration's template login page from
our server.

    python3 bench/http_serve.py [--requests 20000] [--rounds 5] [--connections 1,8,32]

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", default="1,8,32")
    args = parser.parse_args()
    levels = [int(c) for c in args.connections.split(",")]
    nginx_dir = tempfile.mkdtemp(prefix="qlmbench-nginx.")
    os.chmod(nginx_dir, 0o755)
    nginx = None
    try:
        with Suite() as suite:
            suite.install_web()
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
