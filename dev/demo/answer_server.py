"""The demo's stand-in database: answers every connection with one greeting line, then echoes what it is sent.

Prints "listening on PORT" once ready; runs until killed.
"""
import socket
import threading


def serve(connection, peer):
    with connection:
        connection.sendall(b"Hello from the Velmora demo server - you reached it through an SSM tunnel.\n")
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
        connection, peer = listener.accept()
        threading.Thread(target=serve, args=(connection, peer), daemon=True).start()


if __name__ == "__main__":
    main()
