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

conn = imaplib.IMAP4(host, port, timeout=180)  # a busy machine may take long; only a hang takes this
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
# A mail client reading each message in pieces, under, at and over the relay's own first
# read, each from where the count it asked ends or from where the bytes it got end; with and
# without PEEK. A piece is never longer than asked.
status, data = conn.uid("SEARCH", None, "ALL")
for uid in data[0].split():
    uid = uid.decode()
    for count, by_count, item in ((8196, False, "BODY.PEEK[]"), (8196, True, "BODY[]"), (8192, True, "BODY.PEEK[]"),
                                  (8192, False, "BODY[]"), (500, True, "BODY.PEEK[]"), (20000, False, "BODY.PEEK[]")):
        whole, origin = b"", 0
        while True:
            status, data = conn.uid("FETCH", uid, "(%s<%d.%d>)" % (item, origin, count))
            piece = data[0][1] if data and isinstance(data[0], tuple) else b""
            if len(piece) > count:
                sys.exit("piece longer than asked: %d for %d" % (len(piece), count))
            whole += piece
            if len(piece) < count:
                break
            origin += count if by_count else len(piece)
        print("partial-%d-%s-%s" % (count, "count" if by_count else "bytes", item), uid, "-", whole.hex())
# The header in pieces of 100 bytes, and every message at once in pieces of 500 (a set of UIDs
# in each request); a piece of the text beside the whole header, which is no rated section.
status, found = conn.uid("SEARCH", None, "ALL")
for uid in found[0].split():
    uid = uid.decode()
    whole, origin = b"", 0
    while True:
        status, data_ = conn.uid("FETCH", uid, "(BODY.PEEK[HEADER]<%d.100>)" % origin)
        piece = data_[0][1] if data_ and isinstance(data_[0], tuple) else b""
        if len(piece) > 100:
            sys.exit("header piece longer than asked: %d" % len(piece))
        whole += piece
        if len(piece) < 100:
            break
        origin += 100
    print("partialheader-100", uid, "-", whole.hex())
    status, data_ = conn.uid("FETCH", uid, "(BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.100>)")
    text = [part[1] for part in data_ if isinstance(part, tuple) and b"BODY[TEXT]" in part[0]]
    if not text or len(text[0]) > 100:
        sys.exit("text piece missing or longer than asked")
    print("textpiece", uid, "-", text[0].hex())
joined, origin, going = {}, 0, True
while going:
    status, data_ = conn.uid("FETCH", "1:*", "(BODY.PEEK[]<%d.500>)" % origin)
    going = False
    for part in data_:
        if not isinstance(part, tuple):
            continue
        uid = re.search(r"UID (\d+)", part[0].decode("ascii", "replace")).group(1)
        if len(part[1]) > 500:
            sys.exit("piece of a set longer than asked: %d" % len(part[1]))
        if origin == 0 or uid in joined and len(joined[uid]) == origin:
            joined[uid] = joined.get(uid, b"") + part[1]
            going = going or len(part[1]) == 500
    origin += 500
for uid in sorted(joined, key=int):
    print("partialset-500", uid, "-", joined[uid].hex())
# A plain sequence-number fetch is not rated.
status, data = conn.fetch("1", "(BODY.PEEK[])")
print("seq", "-", "-", data[0][1].hex())
print("noop", "-", "-", conn.noop()[0].encode().hex())
conn.logout()
