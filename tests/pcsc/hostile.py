"""Network serial port servers that misbehave, for the hostile-server tests.

Usage: hostile.py MODE[+MODE...][=UPSTREAM] ...
Serves each argument on a port of its own on 127.0.0.1, prints "ARGUMENT:
PORT" (without the upstream) for each once listening, and runs until
killed. A single mode treats every connection the same, so a client that
connects again meets it again; several take turns, one a connection, and
then a connection is also closed after 10 s, so that a client that stays
meets the next mode when it connects again. The modes:
  garbage     takes the COM port option and says DSR and CTS are up, then
              sends random characters, 4 kB a second, whatever comes in
  silence     takes the COM port option and says DSR and CTS are up, then
              reads everything and writes nothing
  midframe    UPSTREAM's traffic (a real server, HOST:PORT) until the second
              reader frame that comes back, which is cut after its first
              three bytes and the connection closed
  slow-chars  UPSTREAM's traffic, every timed run saying a second per
              character
  ahead       UPSTREAM's traffic, every timed run stamped an hour ahead
  trickle     UPSTREAM's traffic, the server's bytes one at a time, 20 ms
              apart
"""
import random
import socket
import struct
import sys
import threading
import time

IAC, SB, SE, DO = 255, 250, 240, 253
COM_PORT, NOTIFY_MODEMSTATE, CTS_DSR = 44, 107, 0x30
# The server's side of the COM port option, as little of it as a client
# needs to go on: agreed, and a reader present with a card in.
HELLO = bytes([IAC, DO, COM_PORT, IAC, SB, COM_PORT, NOTIFY_MODEMSTATE, CTS_DSR, IAC, SE])
TIMED, TIMED_DATA = 224, 2
DLE_STX = b"\x10\x02"


def pump(src, dst, transform):
    """Copies src to dst through transform(bytes) -> (bytes, keep_going)."""
    try:
        while True:
            data = src.recv(4096)
            if not data:
                break
            out, more = transform(data)
            if out:
                dst.sendall(out)
            if not more:
                break
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class TimedRewriter:
    """Rewrites the timed runs of a server's telnet stream with `change`."""

    def __init__(self, change):
        self.change, self.state, self.sub = change, "data", bytearray()

    def __call__(self, data):
        out = bytearray()
        for b in data:
            if self.state == "data":
                if b == IAC:
                    self.state = "iac"
                else:
                    out.append(b)
            elif self.state == "iac":
                if b == SB:
                    self.state, self.sub = "sub", bytearray()
                else:
                    out += bytes([IAC, b])
                    self.state = "data"
            elif self.state == "sub":
                if b == IAC:
                    self.state = "subiac"
                else:
                    self.sub.append(b)
            elif self.state == "subiac":
                if b == IAC:
                    self.sub.append(IAC)
                    self.state = "sub"
                else:  # SE ends it
                    out += self.emit(bytes(self.sub))
                    self.state = "data"
        return bytes(out), True

    def emit(self, sub):
        if len(sub) >= 14 and sub[0] == TIMED and sub[1] == TIMED_DATA:
            start, char_time = struct.unpack(">QI", sub[2:14])
            start, char_time = self.change(start, char_time)
            sub = sub[:2] + struct.pack(">QI", start, char_time) + sub[14:]
        return bytes([IAC, SB]) + sub.replace(bytes([IAC]), bytes([IAC, IAC])) + bytes([IAC, SE])


class MidFrameCut:
    """Passes the server's bytes until its second reader frame starts."""

    def __init__(self):
        self.frames, self.tail = 0, b""

    def __call__(self, data):
        seen = self.tail + data
        at = 0
        while True:
            i = seen.find(DLE_STX, at)
            if i < 0:
                break
            self.frames += 1
            if self.frames == 2:
                cut = i - len(self.tail) + 3
                return data[:max(cut, 0)], False
            at = i + 2
        self.tail = seen[-1:]
        return data, True


def trickle(dst):
    def send(data):
        for b in data:
            dst.sendall(bytes([b]))
            time.sleep(0.02)
        return b"", True
    return send


# A server with several modes closes each connection after this long.
TURN_S = 10


def serve_client(mode, upstream, conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "silence":
        conn.sendall(HELLO)
        pump(conn, conn, lambda d: (b"", True))
        return
    if mode == "garbage":
        rng = random.Random(7)
        threading.Thread(target=pump, args=(conn, conn, lambda d: (b"", True)), daemon=True).start()
        try:
            conn.sendall(HELLO)
            while True:
                noise = bytes(rng.randrange(256) for _ in range(80))
                conn.sendall(noise.replace(bytes([IAC]), bytes([IAC, IAC])))
                time.sleep(0.02)
        except OSError:
            return
    host, port = upstream.rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    hour = 3600 * 10**9
    to_client = {
        "midframe": MidFrameCut(),
        "slow-chars": TimedRewriter(lambda start, ct: (start, 10**9)),
        "ahead": TimedRewriter(lambda start, ct: (start + hour, ct)),
        "trickle": trickle(conn),
    }[mode]
    threading.Thread(target=pump, args=(conn, up, lambda d: (d, True)), daemon=True).start()
    pump(up, conn, to_client)
    for s in (up, conn):
        s.close()


def close_later(conn):
    time.sleep(TURN_S)
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def listen(modes, upstream):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print(f"{'+'.join(modes)}: {server.getsockname()[1]}", flush=True)

    def accept():
        turn = 0
        while True:
            conn, _ = server.accept()
            mode = modes[turn % len(modes)]
            turn += 1
            threading.Thread(target=serve_client, args=(mode, upstream, conn), daemon=True).start()
            if len(modes) > 1:
                threading.Thread(target=close_later, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()


def main():
    for arg in sys.argv[1:]:
        modes, _, upstream = arg.partition("=")
        listen(modes.split("+"), upstream)
    threading.Event().wait()


if __name__ == "__main__":
    main()
