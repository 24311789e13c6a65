"""What the host looks like, read with tools other than the agent."""

import ipaddress
import os
import re
import shlex
import shutil
import socket
import subprocess

import psutil


def first_ipv4():
    """The first non-loopback IPv4 address in interface order, or 127.0.0.1 when there is none.

    Read with `ip -o addr show` (iproute2) and, without it, from psutil's interface table.
    """
    if shutil.which("ip"):
        out = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) < 4 or fields[2] not in ("inet", "inet6"):
                continue
            found = _ipv4_form(fields[3].split("/")[0])
            if found:
                return found
        return "127.0.0.1"
    for addrs in psutil.net_if_addrs().values():
        for addr in addrs:
            if addr.family in (socket.AF_INET, socket.AF_INET6):
                found = _ipv4_form(addr.address.split("%")[0])
                if found:
                    return found
    return "127.0.0.1"


def _ipv4_form(text):
    addr = ipaddress.ip_address(text)
    if isinstance(addr, ipaddress.IPv6Address):
        if addr.ipv4_mapped is None:
            return None
        addr = addr.ipv4_mapped
    if addr.is_loopback:
        return None
    return str(addr)


# psutil's state words and the agent's.
STATUS_WORDS = {
    psutil.STATUS_RUNNING: "running",
    psutil.STATUS_SLEEPING: "sleep",
    psutil.STATUS_STOPPED: "stop",
    psutil.STATUS_IDLE: "idle",
    psutil.STATUS_ZOMBIE: "zombie",
    psutil.STATUS_WAITING: "wait",
    psutil.STATUS_LOCKED: "lock",
}


def agent_status(psutil_status):
    """The agent's word for a psutil status; states without a word (disk-sleep, ...) give ""."""
    return STATUS_WORDS.get(psutil_status, "")


def joined_cmdline(args):
    """The agent's command line: non-empty arguments joined with single blanks."""
    return " ".join(a for a in args if a)


def process_sockets(proc):
    """psutil's view of every socket of `proc` (TCP, UDP over IPv4/IPv6 and Unix)."""
    reader = getattr(proc, "net_connections", None) or proc.connections
    return reader(kind="all")


def unmapped(ip):
    """IPv4-mapped IPv6 text as plain dotted IPv4, which is how the agent writes it."""
    if ip.startswith("::ffff:") and "." in ip:
        return ip[len("::ffff:"):]
    return ip


def _text_or_empty(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


def machine_id():
    """/etc/machine-id when it holds 32 lowercase hex digits other than all zeros, else ""."""
    text = _text_or_empty("/etc/machine-id")
    return text if re.fullmatch(r"[0-9a-f]{32}", text) and text != "0" * 32 else ""


def boot_id():
    """The kernel's boot id when it is a lowercase UUID, else ""."""
    text = _text_or_empty("/proc/sys/kernel/random/boot_id")
    return text if re.fullmatch(r"[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", text) else ""


def os_pretty_name():
    """PRETTY_NAME of /etc/os-release (or of /usr/lib/os-release when the first does not exist),
    unquoted by the shell-syntax reader of the standard library; "" without one."""
    path = "/etc/os-release" if os.path.exists("/etc/os-release") else "/usr/lib/os-release"
    name = ""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("PRETTY_NAME="):
                name = " ".join(shlex.split(line[len("PRETTY_NAME="):]))
    return name


def stat_btime():
    """The btime line of /proc/stat, whole seconds since the epoch."""
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == "btime":
                return int(fields[1])
    raise ValueError("no btime line in /proc/stat")
