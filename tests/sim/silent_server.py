"""An RFC 2217 server with nothing behind it: it agrees to the COM port
option, reports DSR and CTS high, then says nothing. Prints its port.

Usage: silent_server.py
"""
import socket

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    # IAC DO COM-PORT-OPTION, then NOTIFY-MODEMSTATE with CTS and DSR.
    c.sendall(bytes([255, 253, 44]) + bytes([255, 250, 44, 107, 0x30, 255, 240]))
    try:
        while c.recv(4096):
            pass
    except OSError:
        pass
    c.close()
