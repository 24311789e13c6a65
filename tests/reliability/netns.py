"""A private network namespace for the tests that need one: the agent, its server and the
children of a test then see only their own loopback and socket tables."""

import ctypes
import errno
import fcntl
import os
import socket
import struct

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


class PrivateNetwork:
    """Moves the calling thread, and so the agent, the children and the listener it starts after
    this, into a new network namespace with only a loopback interface, up, and back on close.
    What a test does to its tables or its firewall there (forged socket-table lines, dropped
    packets) stays out of the tests that run at the same time on this host."""

    def __init__(self):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._home = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        if self._libc.unshare(CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            os.close(self._home)
            raise OSError(err, "unshare(CLONE_NEWNET): " + os.strerror(err))
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                req = struct.pack("16sh22x", b"lo", 0)
                flags = struct.unpack("16sh22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
                fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))
        except OSError:
            self.close()
            raise

    def close(self):
        if self._home is None:
            return
        if self._libc.setns(self._home, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the first network namespace")
        os.close(self._home)
        self._home = None


def private_network():
    """A PrivateNetwork, or None where the system refuses one (no privilege for it)."""
    try:
        return PrivateNetwork()
    except OSError as err:
        if err.errno in (errno.EPERM, errno.EACCES):
            return None
        raise
