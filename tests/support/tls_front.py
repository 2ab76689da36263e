"""A TLS front for a plain loopback server: takes TLS connections on a free loopback port (printed
as "PORT n" once it listens) with the given certificate and key, and carries each to the target
port, every piece as it comes, both ways, so that the pieces a plain server writes reach the
client in records of their own, at their own time.

    python3 tls_front.py CERT KEY TARGET_PORT
"""
import select
import socket
import ssl
import sys
import threading


def carry(context, raw, target):
    try:
        front = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        back = socket.create_connection(("127.0.0.1", target))
    except OSError:
        front.close()
        return
    for s in (front, back):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            ready = [front] if front.pending() else select.select([front, back], [], [])[0]
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (back if s is front else front).sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        front.close()
        back.close()


def main():
    cert, key, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=carry, args=(context, raw, target), daemon=True).start()


if __name__ == "__main__":
    main()
