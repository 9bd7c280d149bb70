#!/usr/bin/env python3
"""A Voxlin test peer for the package test: logs in to a server and talks to echo.

    package-peer.py HOST PORT USER PASSWORD [--refused]

Announces itself, logs in, asks for the groups and, once the roster names the
group "online", sends echo a message and waits for its answer. Exit status 0
when echo answered (or, with --refused, when the server closed the connection
before any roster came, as it does for a wrong password), 1 otherwise. Texts
are sent as they are: keep USER and PASSWORD to letters and digits.
"""
import socket
import sys
import time

TIMEOUT_S = 30


def main():
    args = sys.argv[1:]
    refused = "--refused" in args
    args = [a for a in args if a != "--refused"]
    if len(args) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    host, port, user, password = args
    hello = (
        "<j type='connection'><type>client</type><ver>package-peer</ver><protocol>19981001</protocol></j>"
        f"<j type='login'><user>{user}</user><pass>{password}</pass><nick>{user}</nick></j>"
        "<j type='status'><say type='online'>here</say><priority>10</priority><status>normal</status></j>"
        "<j type='roster'><get/></j>"
    )
    note = (
        "<j type='message'><to name='echo'>echo</to><thread>t1</thread><priority>1</priority>"
        "<subject>package check</subject><say>hello from the package test</say></j>"
    )
    deadline = time.monotonic() + TIMEOUT_S
    with socket.create_connection((host, int(port)), timeout=TIMEOUT_S) as s:
        s.sendall(hello.encode())
        received = b""
        sent_note = False
        while time.monotonic() < deadline:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                if refused and not sent_note:
                    print(f"package-peer: {user} refused, as expected")
                    return 0
                print(f"package-peer: the server closed the connection; it sent: {received[-400:]!r}", file=sys.stderr)
                return 1
            received += piece
            if not sent_note and b"online" in received:
                if refused:
                    print(f"package-peer: {user} was let in, but should have been refused", file=sys.stderr)
                    return 1
                s.sendall(note.encode())
                sent_note = True
            if sent_note and b"Re: package check" in received and b"hello from the package test" in received:
                s.sendall(b"<j type='logout'></j>")
                print(f"package-peer: {user} logged in, and echo answered")
                return 0
    print(f"package-peer: no answer within {TIMEOUT_S} s; received: {received[-400:]!r}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
