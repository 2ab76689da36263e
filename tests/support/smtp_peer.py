#!/usr/bin/python3
"""SMTP peers for the outbound-mail tests, on a free loopback port (printed as "PORT n").

  smtp_peer.py record OUTDIR [--cert PEM --key KEY] [--tempfail N] [--permfail] [--quit-delay S]
                            [--data-delay S]
      aiosmtpd with a handler that stores each message as OUTDIR/NNNN.eml (the content as
      received, dots un-stuffed) and NNNN.json (sender and recipients). --tempfail answers
      the end of the first N messages with 451, --permfail every message with 554,
      --quit-delay answers QUIT S seconds late (as a distant server would), --data-delay
      answers the end of a message S seconds after it stored it.
  smtp_peer.py script SCRIPT.json LOGFILE
      a scripted server that answers each command with the reply the script gives and
      appends every byte it receives to LOGFILE. A reply is a text, a list of texts sent
      0.3 s apart, null for silence, {"after": SECONDS, "reply": ...} to answer late, or
      {"until": PATH, "reply": ...} to answer once the file PATH exists (when the test says),
      with "after" as well that many seconds after that;
      "close_after": "KEY#n" hangs up right after that reply; "*" is the reply to a command
      the script and the defaults do not know (null: silence, as for a TLS hello).
  smtp_peer.py silent
      takes connections and never sends a byte (a TLS handshake that never completes).
  smtp_peer.py endless COUNTFILE [--cert PEM --key KEY]
      greets with a reply that never ends, "220-" and then 1 MB pieces without a line end,
      until the client hangs up; the bytes sent are written to COUNTFILE.

Every peer but endless also takes --bind ADDRESS (another loopback address than 127.0.0.1, or ::1)
and --port N (0, any free one, by default), so that several exchangers of one domain can
listen on one port. A script peer given --log-connects 1 writes "CONNECT" to LOGFILE for
each connection it takes.
"""
import asyncio
import json
import os
import socket
import ssl
import sys
import time


def place(opts):
    return opts.get("bind") or "127.0.0.1", int(opts.get("port") or 0)


def listening(opts):
    """A listener on the place the options give, IPv6 for an address with a colon."""
    host, port = place(opts)
    listener = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(8)
    return listener


def options(argv):
    return dict(zip([a[2:] for a in argv[0::2]], argv[1::2]))


def record(argv):
    from aiosmtpd.smtp import SMTP

    outdir = argv[0]
    opts = {"cert": None, "key": None, "tempfail": 0, "permfail": False, "quit-delay": 0, "data-delay": 0,
            "bind": None, "port": 0}
    i = 1
    while i < len(argv):
        name = argv[i][2:]
        if name == "permfail":
            opts["permfail"] = True
            i += 1
        else:
            opts[name] = argv[i + 1]
            i += 2
    state = {"count": 0, "tempfail": int(opts["tempfail"])}

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            if opts["permfail"]:
                return "554 5.6.0 refused"
            if state["tempfail"] > 0:
                state["tempfail"] -= 1
                return "451 4.3.0 try again later"
            state["count"] += 1
            base = os.path.join(outdir, "%04d" % state["count"])
            with open(base + ".json.tmp", "w") as f:
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, f)
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            os.rename(base + ".json.tmp", base + ".json")
            os.rename(base + ".eml.tmp", base + ".eml")
            await asyncio.sleep(float(opts["data-delay"]))
            return "250 OK"

        async def handle_QUIT(self, server, session, envelope):
            await asyncio.sleep(float(opts["quit-delay"]))
            return "221 Bye"

    context = None
    if opts["cert"]:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(opts["cert"], opts["key"])

    async def main():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: SMTP(Handler(), decode_data=False, data_size_limit=None, hostname="mx.test"),
            *place(opts), ssl=context)
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(main())


def script(argv):
    with open(argv[0]) as f:
        rules = json.load(f)
    log = open(argv[1], "ab", buffering=0)
    opts = options(argv[2:])
    defaults = {
        "GREETING": "220 scripted ready\r\n", "HELO": "250 hello\r\n", "MAIL": "250 ok\r\n",
        "RCPT": "250 ok\r\n", "DATA": "354 go ahead\r\n", "END": "250 queued\r\n",
        "QUIT": "221 bye\r\n", "RSET": "250 reset\r\n", "AUTH": "334 VXNlcm5hbWU6\r\n",
        "AUTHLINE1": "334 UGFzc3dvcmQ6\r\n", "AUTHLINE2": "235 welcome\r\n",
    }
    counts = {}

    def reply(conn, key):
        counts[key] = counts.get(key, 0) + 1
        value = rules.get("%s#%d" % (key, counts[key]),
                          rules.get(key, defaults.get(key, rules.get("*", "500 unknown\r\n"))))
        if isinstance(value, dict):
            while "until" in value and not os.path.exists(value["until"]):
                time.sleep(0.02)
            time.sleep(value.get("after", 0))
            value = value["reply"]
        if value is None:  # stay silent
            return ""
        pieces = value if isinstance(value, list) else [value]
        for n, piece in enumerate(pieces):
            if n:
                time.sleep(0.3)
            conn.sendall(piece.encode("latin-1"))
        if rules.get("close_after") == "%s#%d" % (key, counts[key]):
            raise ConnectionError
        return "".join(pieces)

    listener = listening(opts)
    print("PORT", listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        if opts.get("log-connects"):
            log.write(b"CONNECT\r\n")
        try:
            reply(conn, "GREETING")
            buf = b""
            mode = "command"
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                log.write(chunk)
                buf += chunk
                while True:
                    if mode == "data":
                        end = buf.find(b"\r\n.\r\n")
                        if end < 0:
                            break
                        buf = buf[end + 5:]
                        mode = "command"
                        reply(conn, "END")
                        continue
                    end = buf.find(b"\r\n")
                    if end < 0:
                        break
                    line, buf = buf[:end], buf[end + 2:]
                    if mode.startswith("auth"):
                        step = int(mode[4:]) + 1
                        mode = "auth%d" % step if step < 2 else "command"
                        reply(conn, "AUTHLINE%d" % step)
                        continue
                    word = line.split(b" ")[0].split(b":")[0].decode("latin-1").upper()
                    sent = reply(conn, word)
                    if word == "DATA" and sent.startswith("354"):
                        mode = "data"
                    elif word == "AUTH" and sent.startswith("334"):
                        mode = "auth0"
                    elif word == "QUIT" and sent:
                        raise ConnectionError
        except (ConnectionError, OSError):
            pass
        finally:
            conn.close()


def silent(argv):
    listener = listening(options(argv))
    print("PORT", listener.getsockname()[1], flush=True)
    held = []
    while True:
        held.append(listener.accept()[0])


def endless(argv):
    countfile = argv[0]
    opts = dict(zip([a[2:] for a in argv[1::2]], argv[2::2]))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    if "cert" in opts:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(opts["cert"], opts["key"])
        listener = context.wrap_socket(listener, server_side=True)
    print("PORT", listener.getsockname()[1], flush=True)
    piece = b"x" * (1 << 20)
    while True:
        try:
            conn, _ = listener.accept()
        except (ssl.SSLError, OSError):
            continue
        sent = 0
        try:
            conn.sendall(b"220-")
            while True:
                conn.sendall(piece)
                sent += len(piece)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()
            with open(countfile + ".tmp", "w") as f:
                f.write(str(sent))
            os.rename(countfile + ".tmp", countfile)


if __name__ == "__main__":
    {"record": record, "script": script, "silent": silent, "endless": endless}[sys.argv[1]](sys.argv[2:])
