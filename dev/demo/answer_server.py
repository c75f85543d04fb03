"""The demo's stand-in destination: answers the first thing the end-to-end checks ask of each protocol, greets a
client that says nothing first, then echoes what it is sent.

Prints "listening on PORT" once ready; runs until killed.
"""
import socket
import threading

GREETING = b"Hello from the Velmora demo server - you reached it through an SSM tunnel.\n"
POSTGRES_SSL_REQUEST = b"\x00\x00\x00\x08\x04\xd2\x16\x2f"


def answer(first):
    """The reply to a client's first bytes, as the protocol it speaks would give it."""
    if first.startswith(POSTGRES_SSL_REQUEST):
        return b"N"
    if first.upper().startswith(b"PING"):
        return b"+PONG\r\n"
    if first.startswith((b"HEAD ", b"GET ")):
        return b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"
    if first.startswith(b"version"):
        return b"VERSION 1.6.21\r\n"
    return first


def serve(connection):
    with connection:
        # A client that speaks first (a check, psql, redis-cli) gets its answer; one that waits gets the greeting.
        connection.settimeout(0.2)
        try:
            first = connection.recv(4096)
        except socket.timeout:
            first = None
        connection.settimeout(None)
        if first is None:
            connection.sendall(GREETING)
        elif not first:
            return
        else:
            connection.sendall(answer(first))
        while True:
            data = connection.recv(4096)
            if not data:
                return
            connection.sendall(data)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"listening on {listener.getsockname()[1]}", flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
