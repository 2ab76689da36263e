"""Fetches a mailbox with imaplib and prints one line per message of each kind of fetch:
<kind> <uid> <size or -> <data as hex>. imaplib reads literals by their count, so a wrong
count breaks the parse or runs into the socket time-out; either ends the script with an error."""
import imaplib
import re
import sys

host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
secure = len(sys.argv) > 5 and sys.argv[5] == "tls"

FETCHES = {
    "whole": "(UID RFC822.SIZE BODY.PEEK[])",
    "header": "(UID RFC822.SIZE BODY.PEEK[HEADER])",
    "rfcheader": "RFC822.HEADER",
    "fields": "(BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])",
}

conn = imaplib.IMAP4(host, port, timeout=20)
conn.login(user, password)
conn.select("INBOX", readonly=True)
for kind, items in FETCHES.items():
    status, data = conn.uid("FETCH", "1:*", items)
    if status != "OK":
        sys.exit("fetch failed: " + kind)
    for part in data:
        if not isinstance(part, tuple):
            continue
        head = part[0].decode("ascii", "replace")
        uid = re.search(r"UID (\d+)", head)
        size = re.search(r"RFC822\.SIZE (\d+)", head)
        print(kind, uid.group(1) if uid else "-", size.group(1) if size else "-", part[1].hex())
# A mail client reading each message in pieces of 8196 bytes, each from where the last ended,
# with and without PEEK.
status, data = conn.uid("SEARCH", None, "ALL")
for uid in data[0].split():
    uid = uid.decode()
    for item, kind in (("BODY.PEEK[]", "partialpeek"), ("BODY[]", "partial")):
        whole = b""
        while True:
            status, data = conn.uid("FETCH", uid, "(%s<%d.8196>)" % (item, len(whole)))
            piece = data[0][1] if data and isinstance(data[0], tuple) else b""
            whole += piece
            if len(piece) < 8196:
                break
        print(kind, uid, "-", whole.hex())
# A plain sequence-number fetch is not rated.
status, data = conn.fetch("1", "(BODY.PEEK[])")
print("seq", "-", "-", data[0][1].hex())
print("noop", "-", "-", conn.noop()[0].encode().hex())
conn.logout()
