#!/usr/bin/env python3
"""Runs tmx_orvel the way a Type=notify systemd unit does and checks its
notices: READY=1 once it serves, STOPPING=1 after SIGTERM, then exit 0.

    notify_run.py [--user NAME] [--http-port PORT] -- /path/to/tmx_orvel -config FILE

The environment is passed on as it is, plus NOTIFY_SOCKET. With --http-port,
/readyz must answer 200 once READY=1 has arrived. Prints one line per step;
exit status 0 when every step held.
"""
import argparse
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def fail(text, proc=None):
    print(f"FAIL: {text}", flush=True)
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait()
    sys.exit(1)


def wait_for(sock, notice, proc, timeout):
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        sock.settimeout(0.2)
        try:
            data = sock.recv(4096).decode()
        except socket.timeout:
            if proc.poll() is not None and notice != "STOPPING=1":
                fail(f"exited with {proc.returncode} before {notice}; notices so far {seen}", proc)
            continue
        seen.extend(data.split("\n"))
        if notice in seen:
            return
    fail(f"no {notice} within {timeout} s; notices {seen}", proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user")
    parser.add_argument("--http-port", type=int)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        path = os.path.join(tmp, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        os.chmod(path, 0o777)
        env = dict(os.environ, NOTIFY_SOCKET=path)
        kwargs = {}
        if args.user:
            entry = pwd.getpwnam(args.user)
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        started = time.monotonic()
        proc = subprocess.Popen(args.command, env=env, stdout=subprocess.DEVNULL, **kwargs)
        wait_for(sock, "READY=1", proc, 30)
        print(f"READY=1 after {time.monotonic() - started:.2f} s", flush=True)
        if args.http_port:
            url = f"http://127.0.0.1:{args.http_port}/readyz"
            try:
                with urllib.request.urlopen(url, timeout=5) as reply:
                    print(f"GET /readyz: {reply.status}", flush=True)
            except Exception as e:  # noqa: BLE001 - any failure is the finding
                fail(f"GET {url}: {e}", proc)
        proc.send_signal(signal.SIGTERM)
        wait_for(sock, "STOPPING=1", proc, 10)
        print("STOPPING=1 after SIGTERM", flush=True)
        try:
            status = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("did not exit within 30 s of SIGTERM", proc)
        if status != 0:
            fail(f"exit status {status}")
        print("exit status 0", flush=True)


if __name__ == "__main__":
    main()
