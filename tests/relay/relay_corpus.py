"""Fetches a whole mailbox as real clients do, for the corpus check of the relays.

    relay_corpus.py imap <host> <port> <user> <password> <folder> [pieces]
        Every message whole (imaplib, UID FETCH 1:* BODY.PEEK[]) into <folder>/<uid>; with
        "pieces" each message is then read again in pieces of 500, 8192 and 20000 bytes, moving
        on by the count asked and by the bytes received, each in a session of its own, and one
        line is printed for every piece longer than asked and every message whose pieces do not
        join to what the whole fetch gave: "LONG ..." or "DIFFERS ...". A server that ends the
        session on a piece is named ("ENDED <count> <count|bytes> <uid>"), and the reading goes on
        in a new session. Last line: "pieces <n>".
    relay_corpus.py pop3 <host> <port> <user> <password> <folder>
        Every message (poplib, RETR in turn) into <folder>/<number>, as poplib reads it (the
        doubled dots undone, lines ended by CR LF).
"""
import imaplib
import os
import poplib
import sys

kind, host, port, user, password, folder = sys.argv[1:7]
poplib._MAXLINE = 1 << 20  # messages of the corpus hold lines longer than poplib's 2,048 bytes
port = int(port)
os.makedirs(folder, exist_ok=True)


def imap_session():
    conn = imaplib.IMAP4(host, port, timeout=120)
    conn.login(user, password)
    conn.select("INBOX", readonly=True)
    return conn


if kind == "pop3":
    conn = poplib.POP3(host, port, timeout=120)
    conn.user(user)
    conn.pass_(password)
    count = len(conn.list()[1])
    for n in range(1, count + 1):
        lines = conn.retr(n)[1]
        with open(os.path.join(folder, str(n)), "wb") as f:
            f.write(b"\r\n".join(lines) + b"\r\n")
    conn.quit()
    print("messages", count)
    sys.exit(0)

conn = imap_session()
status, data = conn.uid("FETCH", "1:*", "(UID BODY.PEEK[])")
if status != "OK":
    sys.exit("fetch failed")
whole = {}
for part in data:
    if not isinstance(part, tuple):
        continue
    head = part[0].decode("ascii", "replace")
    uid = head.split("UID ")[1].split(" ")[0].rstrip(")")
    whole[uid] = part[1]
    with open(os.path.join(folder, uid), "wb") as f:
        f.write(part[1])
conn.logout()
print("messages", len(whole))
if len(sys.argv) < 8 or sys.argv[7] != "pieces":
    sys.exit(0)

pieces = 0
for count in (500, 8192, 20000):
    for by_count in (True, False):
        mode = "count" if by_count else "bytes"
        # A session of its own: the relay knows nothing of the messages yet.
        conn = imap_session()
        for uid, expected in whole.items():
            joined, origin = b"", 0
            while True:
                try:
                    status, data = conn.uid("FETCH", uid, "(BODY.PEEK[]<%d.%d>)" % (origin, count))
                except imaplib.IMAP4.abort:
                    print("ENDED", count, mode, uid)
                    conn = imap_session()
                    joined = None
                    break
                piece = data[0][1] if data and isinstance(data[0], tuple) else b""
                pieces += 1
                if len(piece) > count:
                    print("LONG", count, mode, uid, len(piece))
                joined += piece
                if len(piece) < count:
                    break
                origin += count if by_count else len(piece)
            if joined is not None and joined != expected:
                print("DIFFERS", count, mode, uid, len(joined), len(expected))
        conn.logout()
print("pieces", pieces)
