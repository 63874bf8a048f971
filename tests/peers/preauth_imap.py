#!/usr/bin/python3
"""An IMAP server that needs no sign-in, for a client that cannot be given a password without a
prompt (Thunderbird): each connection gets Dovecot's imap process already logged in (PREAUTH),
run as nobody on one Maildir under DIR. Prints "READY <port>"; SIGTERM ends it and its sessions,
so that stopping it is the server going away. Each connection and each imap process's own
messages go to DIR/imap.log.

    preauth_imap.py --dir DIR [--port PORT]      (needs root, for the user nobody)
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--dir", required=True)
a = p.parse_args()
d = os.path.abspath(a.dir)
for sub in ("run", "state", "home/ann/Maildir/cur", "home/ann/Maildir/new", "home/ann/Maildir/tmp"):
    os.makedirs(os.path.join(d, sub), exist_ok=True)
conf = os.path.join(d, "dovecot.conf")
with open(conf, "w") as f:
    f.write(
        f"base_dir = {d}/run\nstate_dir = {d}/state\nprotocols = imap\nssl = no\n"
        f"mail_location = maildir:{d}/home/ann/Maildir\nnamespace inbox {{\n  inbox = yes\n}}\n"
    )
subprocess.run(["chown", "-R", "nobody:nogroup", d], check=True)
log = open(os.path.join(d, "imap.log"), "a", buffering=1)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", a.port))
s.listen(8)
print(f"READY {s.getsockname()[1]}", flush=True)
kids = []


def end(*_):
    for k in kids:
        try:
            k.kill()
        except OSError:
            pass
    sys.exit(0)


signal.signal(signal.SIGTERM, end)
while True:
    c, peer = s.accept()
    log.write(f"{time.strftime('%H:%M:%S')} connection from {peer[0]}:{peer[1]}\n")
    kids = [k for k in kids if k.poll() is None]
    kids.append(
        subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "USER=ann",
             f"HOME={d}/home/ann", "/usr/lib/dovecot/imap", "-c", conf],
            stdin=c, stdout=c, stderr=log,
        )
    )
    c.close()
