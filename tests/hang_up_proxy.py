#!/usr/bin/env python3
"""A proxy on 127.0.0.1 in front of one etcd member that loses the answer of the first write.

Each request goes to the member on a connection of its own and its answer comes back on
the client's connection, which stays open as the client keeps it, except for the first
transaction (POST /v3/kv/txn): that one reaches the member, which
commits it, and then the proxy hangs up on the client without a byte of the answer. The
proxy writes its port to PORT_FILE once it listens, and one line per transaction it saw to
LOG_FILE ("lost" or "passed").

    hang_up_proxy.py MEMBER_PORT PORT_FILE LOG_FILE
"""
import socket
import sys
import threading

member_port = int(sys.argv[1])
port_file, log_file = sys.argv[2], sys.argv[3]
lock = threading.Lock()
transactions = 0


def read_request(client):
    """The whole request: its head and the body its Content-Length names; None at the end."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = client.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = client.recv(65536)
        if not piece:
            return None
        body += piece
    return head, body


def forward(head, body):
    """The member's whole answer to the request, sent on a connection that then closes."""
    lines = [line for line in head.split(b"\r\n")
             if not line.lower().startswith(b"connection:")]
    lines.append(b"Connection: close")
    upstream = socket.create_connection(("127.0.0.1", member_port), timeout=10)
    upstream.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + body)
    answer = b""
    while True:
        piece = upstream.recv(65536)
        if not piece:
            break
        answer += piece
    upstream.close()
    return answer


def framed(answer):
    """Whether the answer's head tells where its body ends, so that the connection can go on."""
    head = answer.split(b"\r\n\r\n", 1)[0].lower()
    return b"\r\ncontent-length:" in head or b"\r\ntransfer-encoding: chunked" in head


def serve(client):
    global transactions
    try:
        # Requests one after another on the client's connection, as a client that keeps
        # its connections open sends them.
        while True:
            request = read_request(client)
            if request is None:
                return
            head, body = request
            answer = forward(head, body)
            if head.startswith(b"POST /v3/kv/txn "):
                with lock:
                    transactions += 1
                    lose = transactions == 1
                    with open(log_file, "a") as log:
                        log.write("lost\n" if lose else "passed\n")
                if lose:
                    return
            if framed(answer):
                client.sendall(answer)
                continue
            head_end = answer.find(b"\r\n\r\n")
            if head_end >= 0:
                answer = answer[:head_end] + b"\r\nConnection: close" + answer[head_end:]
            client.sendall(answer)
            return
    except OSError:
        pass
    finally:
        client.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(port_file, "w") as out:
    out.write(str(listener.getsockname()[1]))
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
