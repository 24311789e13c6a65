"""A child process for the hostile-host tests, in one of three roles chosen by its first argument:

    name HEX             sets its name (prctl PR_SET_NAME) to the bytes HEX, prints "ready" and
                         waits until its standard input closes
    exec-churn N K HEX*K MARK ...
                         sets its name to the N-th of the K given names, waits a moment and
                         executes itself again with N + 1, the same names and mark, and the
                         arguments after the mark turned by one, for ever
    fd-churn             opens and closes sockets of every kind (abstract Unix-domain names full of
                         line breaks among them) under changing descriptor numbers, for ever

Arguments after the role's own are ignored; the tests fill them with markers and hostile bytes.
The churning roles run until they are killed.
"""

import ctypes
import os
import socket
import sys
import time

PR_SET_NAME = 15


def set_name(raw):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NAME, ctypes.c_char_p(raw), 0, 0, 0) != 0:
        sys.exit("prctl failed: %s" % os.strerror(ctypes.get_errno()))


def argv_bytes():
    """The arguments as the kernel holds them (sys.argv has them decoded)."""
    with open("/proc/self/cmdline", "rb") as f:
        return f.read().split(b"\0")[:-1]


def exec_churn(n, names):
    set_name(bytes.fromhex(names[n % len(names)]))
    time.sleep(0.03)
    argv = argv_bytes()
    role = argv.index(b"exec-churn")
    keep = argv[role + 2:role + 4 + len(names)]  # K, the names and the mark
    rest = argv[role + 4 + len(names):]
    # Each generation shows other hostile bytes in its command line.
    rest = rest[1:] + rest[:1]
    os.execv(sys.executable, argv[:role + 1] + [b"%d" % (n + 1)] + keep + rest)


def fd_churn():
    n = 0
    while True:
        n += 1
        held = []
        lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lst.bind(("127.0.0.1", 0))
        lst.listen(1)
        held.append(lst)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.append(udp)
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        unix.bind(b"\0churn %d %d\n\x1b[2K\n\n \x07" % (os.getpid(), n))
        held.append(unix)
        held += list(socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET))
        # The same sockets again under other numbers, then the first numbers closed.
        dups = [os.dup2(s.fileno(), 40 + (n + i) % 20) for i, s in enumerate(held)]
        for s in held[::2]:
            s.close()
        time.sleep(0.002)
        for fd in dups:
            try:
                os.close(fd)
            except OSError:
                pass
        for s in held:
            s.close()


def main():
    role = sys.argv[1]
    if role == "name":
        set_name(bytes.fromhex(sys.argv[2]))
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        sys.stdin.read()
    elif role == "exec-churn":
        count = int(sys.argv[3])
        exec_churn(int(sys.argv[2]), sys.argv[4:4 + count])
    elif role == "fd-churn":
        fd_churn()
    else:
        sys.exit("unknown role %r" % role)


if __name__ == "__main__":
    main()
