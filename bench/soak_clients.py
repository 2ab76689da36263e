#!/usr/bin/python3
"""Mail clients in loops for bench_soak, each through the program's relay until STOPFILE exists.

  soak_clients.py pop3 PORT USER PASSWORD STOPFILE
      logs in, lists the inbox, retrieves every message and quits; again.
  soak_clients.py imap PORT USER PASSWORD STOPFILE FORM
      selects the inbox read-only and fetches every message in the FORM given (whole, headers
      or a piece), then logs out; again.
  soak_clients.py upload PORT USER PASSWORD STOPFILE SEED
      appends new messages to the inbox, one in twenty of 8-24 MB, and deletes the oldest of
      them while the inbox holds more than 150: the other clients meet new mail in every round.

Each prints one line per round to standard output and pauses a second before the next; errors
are counted, not fatal.
"""
import imaplib
import poplib
import os
import random
import sys
import time

FORMS = {
    "whole": "(BODY.PEEK[])",
    "headers": "(RFC822.SIZE BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.2048>)",
    "piece": "(BODY.PEEK[]<0.4096>)",
}

WORDS = ("meeting agenda garden river window paper summer letter market orange silver forest engine "
         "pocket castle ladder report travel picnic budget review minutes holiday project").split()


def message(rng, number, size):
    """A ham from a friend or a spam from a listed sender, of about `size` bytes."""
    spam = number % 3 == 0
    sender = "Seller <offers@sender-isp.net>" if spam else "Pal <pal@friend.test>"
    hop = ("Received: from mail.sender-isp.net (mail.sender-isp.net [198.51.100.7])\r\n"
           "\tby mx.home.test; Mon, 1 Jun 2026 10:00:00 +0000\r\n") if spam else (
           "Received: from mx.friend.test (mx.friend.test [127.0.0.1])\r\n"
           "\tby mx.home.test; Mon, 1 Jun 2026 10:00:00 +0000\r\n")
    subject = ("Cheap pills %d" % number) if spam else ("Notes %d" % number)
    head = (hop + "From: %s\r\nTo: me@home.test\r\nSubject: %s\r\nMessage-ID: <soak%d.%d@home.test>\r\n"
            "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n") % (sender, subject, os.getpid(), number)
    lines = []
    length = len(head)
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(12)) + "\r\n"
        lines.append(line)
        length += len(line)
    return (head + "".join(lines)).encode()


def pop3(port, user, password):
    client = poplib.POP3("127.0.0.1", port, timeout=300)
    client.user(user)
    client.pass_(password)
    count = len(client.list()[1])
    for number in range(1, count + 1):
        client.retr(number)
    client.quit()
    return count


def imap(port, user, password, form):
    client = imaplib.IMAP4("127.0.0.1", port, timeout=300)
    client.login(user, password)
    client.select("INBOX", readonly=True)
    status, data = client.uid("FETCH", "1:*", FORMS[form])
    client.logout()
    return sum(1 for item in data if isinstance(item, tuple)) if status == "OK" else -1


def upload(port, user, password, rng, state):
    client = imaplib.IMAP4("127.0.0.1", port, timeout=600)
    client.login(user, password)
    for _ in range(5):
        state["n"] += 1
        size = rng.randint(8 << 20, 24 << 20) if state["n"] % 20 == 0 else rng.randint(2000, 60000)
        client.append("INBOX", None, None, message(rng, state["n"], size))
    client.select("INBOX")
    status, data = client.search(None, "ALL")
    numbers = data[0].split() if status == "OK" else []
    if len(numbers) > 150:
        client.store(b",".join(numbers[: len(numbers) - 150]).decode(), "+FLAGS", "\\Deleted")
        client.expunge()
    client.logout()
    return len(numbers)


def main():
    kind, port, user, password, stopfile = sys.argv[1:6]
    port = int(port)
    rng = random.Random(int(sys.argv[6]) if kind == "upload" else 1)
    state = {"n": 0}
    rounds = failures = 0
    while not os.path.exists(stopfile):
        try:
            if kind == "pop3":
                count = pop3(port, user, password)
            elif kind == "imap":
                count = imap(port, user, password, sys.argv[6])
            else:
                count = upload(port, user, password, rng, state)
            rounds += 1
            print("round %d: %d messages" % (rounds, count), flush=True)
        except Exception as error:  # counted; the loop goes on
            failures += 1
            print("failure %d: %s" % (failures, error), flush=True)
        time.sleep(1)


if __name__ == "__main__":
    main()
