#!/usr/bin/python3
"""A loopback HTTP server for the shared-blacklist tests:

  blacklist_server.py OUTDIR

Paths: /blacklist/blacklist.txt answers 200 with the bytes of OUTDIR/blacklist.txt;
/missing/blacklist.txt answers 404 with a body of expressions; /big/blacklist.txt answers
200 with 5 MB and a Content-Length; /bigstream/blacklist.txt the same without one;
/stall/blacklist.txt reads the request and answers nothing; /partial/blacklist.txt sends
the head and part of a body, then nothing. Once it listens OUTDIR/port holds its port.
"""
import http.server
import os
import sys
import threading
import time

outdir = sys.argv[1]
BIG = b"abc\n" * (5 * 1024 * 1024 // 4)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        with open(os.path.join(outdir, "log"), "a") as f:
            f.write(self.path + "\n")

    def answer(self, status, body, length=True):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/blacklist/blacklist.txt":
            with open(os.path.join(outdir, "blacklist.txt"), "rb") as f:
                self.answer(200, f.read())
        elif self.path == "/missing/blacklist.txt":
            self.answer(404, b"notfound\nabc\n")
        elif self.path == "/big/blacklist.txt":
            self.answer(200, BIG)
        elif self.path == "/bigstream/blacklist.txt":
            self.answer(200, BIG, length=False)
        elif self.path == "/stall/blacklist.txt":
            self.log_message("stalled")  # the request is logged while it is held
            time.sleep(120)
        elif self.path == "/partial/blacklist.txt":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"abc\nxy")
            self.wfile.flush()
            time.sleep(120)
        else:
            self.answer(404, b"")


def leave_with_parent(parent):
    # A test that dies without stopping us leaves no server behind.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=leave_with_parent, args=(os.getppid(),), daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(os.path.join(outdir, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(outdir, "port.tmp"), os.path.join(outdir, "port"))
server.serve_forever()
