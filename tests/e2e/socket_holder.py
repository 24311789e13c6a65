"""A child process for the scan cross-check.

Renames itself, optionally burns some CPU, optionally opens a known set of sockets and leaves a
zombie child, prints one JSON line describing what it holds, then waits until its standard
input closes. Extra arguments are ignored by the holder; the tests use them as markers.
"""

import argparse
import ctypes
import json
import os
import socket
import sys
import time

PR_SET_NAME = 15


def rename(name):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_NAME, name.encode(), 0, 0, 0)


def burn(seconds):
    end = time.process_time() + seconds
    while time.process_time() < end:
        pass


def open_sockets(unix_dir, keep):
    opened = {}
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    cli = socket.create_connection(lst.getsockname())
    srv, _ = lst.accept()
    keep += [lst, cli, srv]
    opened["tcp_listen_port"] = lst.getsockname()[1]

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp_connected = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp_connected.bind(("127.0.0.1", 0))
    udp_connected.connect(udp.getsockname())
    keep += [udp, udp_connected]

    try:
        lst6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        lst6.bind(("::1", 0))
        lst6.listen(4)
        udp6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        udp6.bind(("::1", 0))
        # A dual-stack listener on the IPv4-mapped loopback address, reached over IPv4: the
        # accepted socket sits in the IPv6 table with a mapped remote address.
        dual = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        dual.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        dual.bind(("::ffff:127.0.0.1", 0))
        dual.listen(4)
        v4_client = socket.create_connection(("127.0.0.1", dual.getsockname()[1]))
        mapped, _ = dual.accept()
        keep += [lst6, udp6, dual, v4_client, mapped]
        opened["ipv6"] = True
    except OSError:
        opened["ipv6"] = False

    stream_path = os.path.join(unix_dir, "stream.sock")
    ustream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ustream.bind(stream_path)
    ustream.listen(4)
    dgram_path = os.path.join(unix_dir, "dgram.sock")
    udgram = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    udgram.bind(dgram_path)
    keep += [ustream, udgram]
    keep += list(socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM))
    keep += list(socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET))
    return opened


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--burn", type=float, default=0.0)
    parser.add_argument("--unix-dir")
    parser.add_argument("--zombie", action="store_true")
    args, _ = parser.parse_known_args()

    rename(args.name)
    burn(args.burn)
    keep = []
    report = {"pid": os.getpid()}
    if args.unix_dir:
        report.update(open_sockets(args.unix_dir, keep))
    if args.zombie:
        child = os.fork()
        if child == 0:
            os._exit(0)
        report["zombie"] = child
    sys.stdout.write(json.dumps(report) + "\n")
    sys.stdout.flush()
    sys.stdin.read()


if __name__ == "__main__":
    main()
