#!/usr/bin/python3
"""Loopback peers for the complaint-run tests, all in one process:

  abuse_peers.py CONFIG.json OUTDIR

CONFIG holds
  "whois":     {name: {"host": "127.0.0.x", "answers": {query: text}, "default": text,
                       "mode": "answer" | "stall" | "flood" | "keepopen", "delay": seconds}}
  "directory": {domain: answer text}   (other domains: "not found"); "directory_status": code
  "smtp":      {"refuse": [addresses], "timeout": idle seconds}
Every server takes a free port. Once all listen, OUTDIR/ports holds lines "name host port"
("http" and "smtp" among them). OUTDIR/log gets one tab-separated line per request:
  whois NAME QUERY | http PATH FIELD=VALUE... | smtp N FROM RCPT,RCPT
and each accepted message is stored as OUTDIR/smtp-N.eml (dots un-stuffed).
"""
import asyncio
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

config = json.load(open(sys.argv[1]))
outdir = sys.argv[2]
log_lock = threading.Lock()


def log(*fields):
    with log_lock:
        with open(os.path.join(outdir, "log"), "a") as f:
            f.write("\t".join(str(x) for x in fields) + "\n")


def whois_server(name, conf):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((conf.get("host", "127.0.0.1"), 0))
    listener.listen(16)

    def handle(conn):
        data = b""
        conn.settimeout(300)
        try:
            while b"\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        query = data.split(b"\n")[0].rstrip(b"\r").decode("latin-1")
        log("whois", name, query)
        mode = conf.get("mode", "answer")
        time.sleep(conf.get("delay", 0))
        try:
            if mode == "stall":
                time.sleep(120)
            elif mode == "flood":
                block = b"x" * 65536
                for _ in range(64):
                    conn.sendall(block)
            else:
                answers = {k.lower(): v for k, v in conf.get("answers", {}).items()}
                conn.sendall(answers.get(query.lower(), conf.get("default", "")).encode("latin-1"))
                if mode == "keepopen":
                    time.sleep(120)
        except OSError:
            pass
        conn.close()

    def serve():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()


class DirectoryHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length).decode("latin-1")
        fields = urllib.parse.parse_qsl(body, keep_blank_values=True)
        log("http", self.path, *["%s=%s" % f for f in fields])
        answer = "ok"
        if self.path == "/cgi-bin/abusequery.cgi":
            domain = dict(fields).get("domain", "").lower()
            answer = config.get("directory", {}).get(domain, "not found")
        payload = answer.encode("latin-1")
        self.send_response(config.get("directory_status", 200))
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def directory_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), DirectoryHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address


def smtp_server():
    from aiosmtpd.smtp import SMTP

    conf = config.get("smtp", {})
    refused = {a.lower() for a in conf.get("refuse", [])}
    state = {"count": 0}

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address.lower() in refused:
                return "550 5.1.1 recipient refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            state["count"] += 1
            n = state["count"]
            path = os.path.join(outdir, "smtp-%d.eml" % n)
            with open(path + ".tmp", "wb") as f:
                f.write(envelope.original_content)
            os.rename(path + ".tmp", path)
            log("smtp", n, envelope.mail_from, ",".join(envelope.rcpt_tos))
            return "250 OK"

    result = {}
    started = threading.Event()

    def run():
        async def main():
            loop = asyncio.get_running_loop()
            server = await loop.create_server(
                lambda: SMTP(Handler(), decode_data=False, data_size_limit=None, hostname="mx.test",
                             timeout=conf.get("timeout", 300)),
                "127.0.0.1", 0)
            result["address"] = server.sockets[0].getsockname()
            started.set()
            await server.serve_forever()

        asyncio.run(main())

    threading.Thread(target=run, daemon=True).start()
    started.wait(300)
    return result["address"]


lines = []
for name, conf in config.get("whois", {}).items():
    host, port = whois_server(name, conf)
    lines.append("%s %s %d" % (name, host, port))
host, port = directory_server()
lines.append("http %s %d" % (host, port))
host, port = smtp_server()
lines.append("smtp %s %d" % (host, port))
with open(os.path.join(outdir, "ports.tmp"), "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(os.path.join(outdir, "ports.tmp"), os.path.join(outdir, "ports"))
while True:
    time.sleep(3600)
