#!/usr/bin/env python3
"""Opens idle connections to a devcloud's live service and reports its memory.

Usage: live_idle_load.py DEVCLOUD_EXE DATA_DIR COUNT [ROUNDS]

Starts devcloud on DATA_DIR, opens COUNT connections that upgrade to /rtc or /signaling and then send
nothing, from loopback addresses 127.0.0.2 and on (100 each, under the service's cap per address),
prints devcloud's resident memory before, with them open and after they closed, ROUNDS times, and
whether a new connection still gets its upgrade answered. Everything stays on this machine's loopback
addresses and stops by itself.
"""
import os
import re
import socket
import subprocess
import sys
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def upgrade(port, path, source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    return s


def answered(s):
    try:
        return s.recv(12) == b"HTTP/1.1 101"
    except OSError:
        return False


def main():
    exe, data_dir, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    devcloud = subprocess.Popen([exe, "--data-dir", data_dir], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in devcloud.stdout:
        match = re.match(r"live service: ws://127\.0\.0\.1:(\d+)", line)
        if match:
            port = int(match.group(1))
        if line.strip() == "ready":
            break
    try:
        print(f"ready: {rss_mb(devcloud.pid):.0f} MB")
        for round_ in range(rounds):
            sockets = []
            for i in range(count):
                source = f"127.0.{2 + i // 100 // 250}.{2 + (i // 100) % 250}"
                try:
                    sockets.append(upgrade(port, "/rtc" if i % 2 else "/signaling", source))
                except OSError:
                    pass
            time.sleep(2)
            print(f"round {round_ + 1}: {len(sockets)} idle connections opened: {rss_mb(devcloud.pid):.0f} MB")
            for s in sockets:
                s.close()
            time.sleep(3)
            print(f"round {round_ + 1}: closed: {rss_mb(devcloud.pid):.0f} MB")
        newcomer = upgrade(port, "/signaling", "127.0.0.1")
        print("a new connection is answered:", answered(newcomer))
        newcomer.close()
    finally:
        devcloud.terminate()
        devcloud.wait(30)


if __name__ == "__main__":
    main()
