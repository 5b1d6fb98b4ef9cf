# Runs vsmartcard's vicc with quick ACKs on its socket: every receive is
# followed by TCP_QUICKACK, so that the reader end's next frame is not held
# back by vicc's delayed acknowledgement. This is how the peer is measured
# fairly beside the simulator, whose sockets have TCP_NODELAY.
#
# Usage (as scripts/vicc.sh sets up the environment):
#   PYTHONPATH=... /usr/bin/python3 bench/vicc_quickack.py vicc-arguments...
import runpy
import socket
import sys

_recv = socket.socket.recv


def _quick_recv(self, *args, **kwargs):
    data = _recv(self, *args, **kwargs)
    try:
        self.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
    except OSError:
        pass
    return data


socket.socket.recv = _quick_recv
sys.argv = ["/usr/bin/vicc"] + sys.argv[1:]
runpy.run_path("/usr/bin/vicc", run_name="__main__")
