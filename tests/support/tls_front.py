"""A TLS server in front of a plain one on loopback, for relay tests that shape a link.

Usage: tls_front.py CERT KEY TARGET_PORT

Listens on a free loopback port (printed on the first line of standard output) and carries each
connection it accepts over TLS to TARGET_PORT and back, every piece as soon as it comes (one TLS
record each way), so that the pauses and splits of the plain side reach the TLS client as they
are. A side that closes closes the other. Ends when its standard input closes.
"""
import os
import select
import socket
import ssl
import sys
import threading


def carry(context, conn, target):
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    try:
        plain = socket.create_connection(("127.0.0.1", target))
    except OSError:
        tls.close()
        return
    plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            # Bytes OpenSSL already took in are not seen by select.
            ready = [tls] if tls.pending() else select.select([tls, plain], [], [])[0]
            if tls in ready:
                data = tls.recv(65536)
                if not data:
                    break
                plain.sendall(data)
            if plain in ready:
                data = plain.recv(65536)
                if not data:
                    break
                tls.sendall(data)
    except (ssl.SSLError, OSError):
        pass
    finally:
        for s in (plain, tls):
            try:
                s.close()
            except OSError:
                pass


def main():
    cert, key, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=carry, args=(context, conn, target), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.buffer.read()  # until the test lets go of it
    os._exit(0)


if __name__ == "__main__":
    main()
