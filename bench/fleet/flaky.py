#!/usr/bin/env python3
"""A TCP relay on loopback in front of nginx for bench/fleet/run.sh: every
connection goes through to the upstream port, and while the file named by
--cut holds a fraction (0.2), that share of the connections is cut at a
random byte of what the server sends back. It counts the connections, the
connections cut and the bytes delivered to the clients into --stats when it
gets SIGUSR1, and starts counting afresh."""

import argparse
import os
import random
import signal
import socket
import threading

counts = {"connections": 0, "cut": 0, "delivered": 0}
lock = threading.Lock()


def add(key, amount=1):
    with lock:
        counts[key] += amount


def cut_fraction(path):
    try:
        with open(path) as f:
            return float(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0.0


def first_answer_length(data):
    """The length of the answer that data begins, from its head (which nginx
    sends in one piece); the piece's own length when it has none."""
    head, found, _ = data.partition(b"\r\n\r\n")
    if not found:
        return len(data)
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length" and value.strip().isdigit():
            return len(head) + 4 + int(value)
    return len(data)


def pump_up(client, upstream):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            upstream.sendall(data)
    except OSError:
        pass
    finally:
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def relay(client, port, cut_path, rng):
    add("connections")
    cut_at = None
    with lock:
        doomed = rng.random() < cut_fraction(cut_path)
    try:
        upstream = socket.create_connection(("127.0.0.1", port))
    except OSError:
        client.close()
        return
    threading.Thread(target=pump_up, args=(client, upstream), daemon=True).start()
    sent = 0
    try:
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            if doomed and cut_at is None:
                # A random byte of the first answer, its head included.
                with lock:
                    cut_at = rng.randrange(1, first_answer_length(data) + 1)
            if cut_at is not None and sent + len(data) >= cut_at:
                data = data[:cut_at - sent]
                client.sendall(data)
                add("delivered", len(data))
                add("cut")
                break
            client.sendall(data)
            sent += len(data)
            add("delivered", len(data))
    except OSError:
        pass
    finally:
        for sock in (client, upstream):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--cut", required=True, help="file holding the fraction of connections to cut")
    parser.add_argument("--stats", required=True)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    def dump(signum, frame):
        with lock:
            text = "".join("%s %d\n" % item for item in counts.items())
            for key in counts:
                counts[key] = 0
        with open(args.stats + ".tmp", "w") as f:
            f.write(text)
        os.replace(args.stats + ".tmp", args.stats)

    signal.signal(signal.SIGUSR1, dump)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen))
    listener.listen(256)
    while True:
        try:
            client, _ = listener.accept()
        except InterruptedError:
            continue
        threading.Thread(target=relay, args=(client, args.upstream, args.cut, rng), daemon=True).start()


if __name__ == "__main__":
    main()
