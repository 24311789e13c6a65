#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target under fuzz/corpus/<target>/.

    python3 fuzz/make_corpus.py

Seeds are small, typical inputs and the edge cases each parser must handle. Inputs that once
broke a target are kept beside them under names starting with "regress-" and are never
rewritten by this script.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


MESSAGES = [
    '{"jsonrpc":"2.0","id":1,"method":"ping"}',
    '{"jsonrpc":"2.0","id":"abc","method":"system.os_info","params":null}',
    '{"jsonrpc":"2.0","id":-5,"method":"process.scan","params":{"rule":{"pids":[1,2]}}}',
    '{"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1,"client_id":"x","load":0}}',
    '{"id":null,"method":"n"}',
    '{"id":7,"result":"pong","jsonrpc":"2.0"}',
    '{"id":18446744073709551615,"error":{"code":-32601,"message":"method not found: x","data":[1]}}',
    '{"ID":3,"Result":null}',
    '{"id":1,"error":null,"result":{}}',
    '{"method":"m","result":1}',
    '{"method":5}',
    '{"id":1.5,"method":"m"}',
    '{"id":true,"method":"m"}',
    '{"METHOD":"m"}',
    '[]',
    '[{"method":"m"}]',
    '"text"',
    ' {"method":"x","meta":{"a":1}} trailing',
    '{"method":"\\u2028<&>\\ud800","params":[1e3,-0,0.5,"\\u00e9"]}',
]

JSON_TEXTS = [
    'null', 'true', 'false', '0', '-0', '1.5e-7', '123456789012345678901234567890',
    '-9223372036854775808', '18446744073709551616', '"plain"',
    '"esc \\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0001 \\u00e9 \\u20ac \\ud83d\\ude00"',
    '"lone \\ud800 and \\udc00 surrogates"', b'"bad \xff\xfe utf-8 \xc0\xaf \xed\xa0\x80"',
    '[1,[2,[3,[4]]]]', '{"a":{"b":{"c":[]}},"a":1}', '  {"k" : [ 1 , 2 ] }  ',
    '{"a":1} extra', '[' * 64 + ']' * 64, '{"a":', '"unterminated', '01', '1.', '.5', '+1',
    '[1,]', '{"a" 1}', 'nul', '"\\u12"', b'"\x00"', '1e400', '-1e-400',
]

SCAN_PARAMS = [
    'null', '{}', '{"rule":null}', '{"rule":{"pids":[1,2]}}', '{"rule":{"PIDS":[1,2]}}',
    '{"Rule":{"Pids":[3]},"extra":[1,{"x":2}]}',
    '{"rule":{"cmd_line_rules":[{"process_name":""}]}}',
    '{"rule":{"cmd_line_rules":[{"process_name":"sh","arg_keyword":"-c"},null]}}',
    '{"rule":{"pids":[null,2147483647,-2147483648]}}', '{"rule":{"pids":["1"]}}',
    '{"rule":{"pids":[1.5]}}', '{"rule":{"pids":[1e3]}}', '{"rule":{"pids":[2147483648]}}',
    '[]', '"x"', '{"rule":{"cmd_line_rules":[{"process_name":5}]}}',
    '{"rule":{"cmd_line_rules":{"process_name":"a"}}}', '{"rule":[]}',
    '{"rule":{"cmd_line_rules":[{"PROCESS_NAME":"\\u212a","Arg_Keyword":"\\ud800"}]}}',
    b'{"rule":{"cmd_line_rules":[{"process_name":"\xff"}]}}',
]

SOCKET_FILTER = [
    'null', '{}', '{"ports":[22,443]}', '{"ports":[0]}', '{"ports":[65535,65536]}',
    '{"ports":null,"states":[]}', '{"states":["LISTEN","ESTABLISHED","NONE"]}',
    '{"states":["listen"]}', '{"protos":["tcp","tcp6","udp","udp6","unix"]}', '{"protos":["raw"]}',
    '{"pids":[1,2147483647]}', '{"pids":[-1]}', '{"pids":[4294967296]}', '{"pids":[1.5]}',
    '{"listening":true}', '{"listening":"yes"}', '{"ports":"22"}', '[]', '"x"',
    '{"ports":[22],"states":["LISTEN"],"protos":["tcp"],"pids":[1],"listening":false,"x":1}',
    '{"ports":[%s]}' % ",".join(str(1 + i % 65535) for i in range(3000)),
    b'{"states":["\xff"]}',
]

STATUS = [
    "Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t42\nNgid:\t0\nPid:\t42\n"
    "PPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t256\n"
    "Groups:\t0 4 27 \nVmSize:\t   10000 kB\nVmRSS:\t    4000 kB\nVmSwap:\t       0 kB\n"
    "Threads:\t1\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
    "SigBlk:\t0000000000010000\nSigIgn:\t0000000000380004\nSigCgt:\t000000004b817efb\n"
    "voluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t3\n",
    "Name:\tsystemd-journal\nState:\tD (disk sleep)\n",
    "Name:\t kworker/0:1 \t\nState:\tI (idle)\nThreads:\tx\n",
    "Name:\t\nState:\t\n",
    "/lib/systemd/systemd-journald\0--flag\0\0",
    "/usr/bin/python3\0script.py\0",
    "a\0\0b\0",
    "///\0",
    "Name:\tx\nVmRSS:\t18446744073709551616 kB\n",
    "Name:\tx\nSigCgt:\tfffffffffffffffff\n",
]


def stat_line(name, state="S", n_after=50):
    fields = [state, "1", "42", "42", "0", "-1", "4194560", "100", "0", "0", "0",
              "250", "30", "0", "0", "20", "0", "1", "0", "12345"]
    fields += [str(i) for i in range(n_after - len(fields))]
    return "42 (%s) %s\n" % (name, " ".join(fields))


STAT = [
    stat_line("bash"), stat_line("a b) (c", "R"), stat_line(")"), stat_line("x", n_after=39),
    stat_line("x", n_after=40), stat_line("x").replace(" 250 ", " 2.5e1 "),
    stat_line("x").replace(" 250 ", " inf "), stat_line("x").replace(" 250 ", " 0x10 "),
    "42 (no close paren S 1", "",
]

STATM = ["4096 1024 512 100 0 800 0\n", "1 2 3 4 5 6", "1 2 3 4 5", "1 -2 3 4 5 6",
         "18446744073709551615 18446744073709551615 0 0 0 0", "1 2 3 4 5 x"]

MEMINFO = [
    "MemTotal:        4194304 kB\nMemFree:         1000000 kB\nHugePages_Total:       0\n",
    "MemFree: 1 kB\n", "MemTotal: 12 kB kB\n", "MemTotal: abc\n", "a:b:c\nMemTotal: 1\n",
    "MemTotal: 18014398509481984 kB\n", "",
]

BOOT = [
    "cpu  1 2 3 4\nintr 5\nctxt 6\nbtime 1700000000\nprocesses 7\n", "btime 1 2\n",
    "btime\n", "btime -9223372036854775808\n", "btimex 5\n", "no boot line\n",
    "12345.67 89.01\n", "1e18 0\n", "-5 0\n", "\n", "1 2\n3 4\n", "nan 0\n",
    "ID=coreos\nNAME=x\n", 'ID="debian"\n',
    b"\xff\x00\x00\x00\x00\x00\x00\x0012.5 1\n",
]

INET = [
    "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0",
    "   1: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0000000000000000 100 0 0 10 0",
    "   2: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:A0B1 01 0:0 0:0 0 0 0 333",
    "   3: B80D0120000000000000000001000000:0035 00000000000000000000000000000000:0000 07 0:0 0:0 0 0 0 444",
    "0100007F:0016", "0100007F:10000", "0100007F:", ":0016", "0100007:0016", "0100007F:0016:1",
    "00000000000000000000000000000001:0000", "20010DB8000000000000000000000001:FFFF",
    "   4: 0100007F:0016 00000000:0000 0C 0 0 0 0 0 0",
    "   5: 0100007F:0016 00000000:0000 0A 0 0 0 0 0 007",
]

UNIX = [
    "Num       RefCount Protocol Flags    Type St Inode Path",
    "0000000000000000: 00000002 00000000 00010000 0001 01 1001 /run/app.sock",
    "0000000000000000: 00000002 00000000 00010000 0001 01 1002",
    "0000000000000000: 00000002 00000000 00010000 0005 03 1003 @abstract",
    "0000000000000000: 00000002 00000000 00010000 0002 01 1004 /path with blanks",
    "0000000000000000: 00000002 00000000 00010000 0001 01",
]


def tables(tcp, tcp6, udp, udp6, unix, count=5):
    head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
    parts = ["\n".join([head] + tcp), "\n".join([head] + tcp6), "\n".join([head] + udp),
             "\n".join([head] + udp6), "\n".join(unix)]
    return "\0".join(parts[:count])


SOCKET_TABLES = [
    tables(INET[:1], INET[1:4], INET[:1], INET[2:3], UNIX),
    tables(INET[:1], [], INET[:1], [], UNIX, count=5),
    tables(INET[:1], INET[1:2], INET[:1], [], UNIX, count=3),
    tables(INET[:1], INET[1:2], INET[:1], INET[1:2], UNIX[:1] + [UNIX[1].replace("0001", "x1")]),
    tables([], [], [], [], UNIX[:1] + ["a b c d 0001 f 12 /p"]),
    # lines forged through a socket path: a bad Type, and copies of a TCP and a Unix inode
    tables(INET[:1], [], INET[:1], [], UNIX[:2] + ["0: 0 0 0 Z 01 1 /p", "0: 0 0 0 0005 01 12345 /x",
                                                   "0: 0 0 0 0002 01 1001 /y", "0: 0 0 0 Z 01 1002 /z"]
           + UNIX[2:]),
]

LINE_READER = [b"\x03\x10" + b"line one\nline two\n\nlast", b"\x00\x00abc", b"\x3f\xff" + b"x\n" * 300,
               b"\x01\x02" + b"\n\n\n\n\n\n", b"\x05\x01" + b"a" * 40 + b"\nb"]


def nlmsg(mtype, payload, seq=1, pid=4242, flags=2):
    length = 16 + len(payload)
    pad = (4 - length % 4) % 4
    return struct.pack("=IHHII", length, mtype, flags, seq, pid) + payload + b"\0" * pad


def rtattr(atype, value):
    length = 4 + len(value)
    pad = (4 - length % 4) % 4
    return struct.pack("=HH", length, atype) + value + b"\0" * pad


def newaddr(family, attrs, index=1):
    return nlmsg(20, struct.pack("=BBBBI", family, 8, 0, 0, index) + b"".join(attrs))


IFA_ADDRESS, IFA_LOCAL, IFA_LABEL = 1, 2, 3
LO4 = bytes([127, 0, 0, 1])
ADDR_DUMPS = [
    newaddr(2, [rtattr(IFA_ADDRESS, LO4), rtattr(IFA_LOCAL, LO4), rtattr(IFA_LABEL, b"lo\0")])
    + newaddr(2, [rtattr(IFA_ADDRESS, bytes([10, 0, 0, 9])), rtattr(IFA_LOCAL, bytes([10, 0, 0, 5]))], 2)
    + nlmsg(3, struct.pack("=i", 0)),
    newaddr(10, [rtattr(IFA_ADDRESS, bytes(15) + b"\1")])
    + newaddr(10, [rtattr(IFA_ADDRESS, bytes(10) + b"\xff\xff" + bytes([192, 168, 1, 2]))], 3),
    nlmsg(2, struct.pack("=i", -13) + bytes(16)),
    nlmsg(2, b"\1\2"),
    newaddr(2, [rtattr(IFA_ADDRESS, LO4)], 1)[:-2],
    newaddr(2, [rtattr(IFA_ADDRESS, bytes([1, 2, 3]))]) + nlmsg(20, b"", seq=9),
    newaddr(2, [struct.pack("=HH", 2, 1)]),
]

# sock_diag replies: a byte that picks the request (0 TCP listeners, 1 UDP/IPv4, 2 UDP/IPv6,
# 3 Unix-domain dump, 4 other TCP, 5 Unix-domain lookup of inode 1234, 6 Unix-domain probe),
# then datagrams, each led by its length in two bytes (little-endian). Sequence number 7.
TCPDIAG_GETSOCK, SOCK_DIAG_BY_FAMILY, NLMSG_ERROR, NLMSG_DONE = 18, 20, 2, 3
NLM_F_MULTI, NLM_F_DUMP_INTR = 2, 16


def inet_diag(family, state, inode, src, dst, sport, dport):
    pad = lambda a: a + bytes(16 - len(a))
    return (struct.pack("=BBBB", family, state, 0, 0) + struct.pack(">HH", sport, dport)
            + pad(src) + pad(dst) + struct.pack("=III", 0, 0, 0) + struct.pack("=IIIII", 0, 0, 0, 0, inode))


def unix_diag(stype, inode, name=None):
    body = struct.pack("=BBBBIII", 1, stype, 7, 0, inode, 0, 0)
    return body + (rtattr(0, name) if name is not None else b"")


def diag(part, *datagrams):
    return bytes([part]) + b"".join(struct.pack("<H", len(d)) + d for d in datagrams)


def dmsg(mtype, payload, flags=NLM_F_MULTI):
    return nlmsg(mtype, payload, seq=7, pid=0, flags=flags)


DONE = dmsg(NLMSG_DONE, struct.pack("=i", 0))
LISTENER = inet_diag(2, 10, 100, bytes([127, 0, 0, 1]), b"", 22, 0)
MAPPED = inet_diag(10, 1, 101, bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 1]), bytes(15) + b"\1", 80, 40000)
SOCK_DIAG = [
    diag(0, dmsg(TCPDIAG_GETSOCK, LISTENER) + dmsg(TCPDIAG_GETSOCK, MAPPED), DONE),
    diag(4, dmsg(TCPDIAG_GETSOCK, MAPPED + rtattr(8, b"\3") + rtattr(300, b"future")) + DONE),
    diag(1, dmsg(SOCK_DIAG_BY_FAMILY, LISTENER), dmsg(NLMSG_ERROR, struct.pack("=i", -5) + bytes(16))),
    diag(2, dmsg(NLMSG_DONE, struct.pack("=i", -2))),
    diag(3, dmsg(SOCK_DIAG_BY_FAMILY, unix_diag(1, 300, b"/run/a.sock\0"))
         + dmsg(SOCK_DIAG_BY_FAMILY, unix_diag(2, 301, b"\0abs\0tract"))
         + dmsg(SOCK_DIAG_BY_FAMILY, unix_diag(5, 302, b"/with space\nand newline\0"))
         + dmsg(SOCK_DIAG_BY_FAMILY, unix_diag(1, 303)), DONE),
    diag(5, dmsg(SOCK_DIAG_BY_FAMILY, unix_diag(1, 1234, b"\0x"), flags=0)),
    diag(5, dmsg(NLMSG_ERROR, struct.pack("=i", -2) + bytes(16), flags=0)),
    diag(6, DONE),
    diag(0, dmsg(TCPDIAG_GETSOCK, LISTENER, flags=NLM_F_MULTI | NLM_F_DUMP_INTR) + DONE),
    diag(0, dmsg(TCPDIAG_GETSOCK, LISTENER)[:40]),
    diag(3, dmsg(SOCK_DIAG_BY_FAMILY, unix_diag(1, 304, b"n" * 109))),
]

SEEDS = {
    "framing_fuzz": [
        frame(MESSAGES[0]),
        frame(MESSAGES[0]) + frame(MESSAGES[5]) + frame(MESSAGES[3]),
        b"Content-Type: application/json\r\n" + frame(MESSAGES[1]),
        b"Content-Length: 41\r\nX-Other: 1\r\n\r\n" + MESSAGES[0].encode() + b"\n" + frame(MESSAGES[4]),
        b"Content-Length:  40 \r\n\r\n" + MESSAGES[0].encode(),
        b"content-length: 10\r\n\r\n{\"a\":1}   ",
        b"Content-Length: 0\r\n\r\n", b"Content-Length: +5\r\n\r\n", b"Content-Length: 0x10\r\n\r\n",
        b"Content-Length: 4294967296\r\n\r\n", b"Content-Length: 4294967295\r\n\r\n{",
        b"Content-Length: 5\r\x00\r\n\r\n", b"Content-Length: 100\r\n\r\n{\"method\":\"x\"}",
        b"Content-Length: 3\r\n\r\n[1,2]", b"X" * 200 + b"\r\n",
        frame(MESSAGES[10]) + frame(MESSAGES[0]),
        # Header lines at the 8 KiB limit (CR included) and one byte past it.
        b"X: " + b"a" * (8192 - 4) + b"\r\n" + frame(MESSAGES[0]),
        b"X: " + b"a" * (8192 - 3) + b"\r\n" + frame(MESSAGES[0]),
        b"Content-Length: 16777216\r\n\r\n{}", b"Content-Length: 16777217\r\n\r\n{}",
        # A body larger than the read buffer, which the reader takes straight into the body.
        frame('{"jsonrpc":"2.0","method":"m","params":["%s"]}' % ("x" * 9000)) + frame(MESSAGES[0]),
    ],
    "message_fuzz": MESSAGES,
    "json_fuzz": JSON_TEXTS,
    "scan_request_fuzz": SCAN_PARAMS,
    "socket_filter_fuzz": SOCKET_FILTER,
    "status_fuzz": STATUS,
    "stat_line_fuzz": STAT,
    "statm_fuzz": STATM,
    "meminfo_fuzz": MEMINFO,
    "boot_time_fuzz": BOOT,
    "inet_line_fuzz": INET,
    "socket_tables_fuzz": SOCKET_TABLES,
    "line_reader_fuzz": LINE_READER,
    "addr_dump_fuzz": ADDR_DUMPS,
    "sock_diag_fuzz": SOCK_DIAG,
}


# A NATS server's stream: a limit byte (2**(4+n) bytes), a piece-count byte and its sizes, then
# the stream.
NATS_STREAMS = [
    b'INFO {"server_id":"x","max_payload":1048576,"headers":true}\r\nPING\r\n+OK\r\n',
    b"MSG a.b 1 5\r\nhello\r\nMSG a.b 1 _INBOX.x.1 0\r\n\r\nPONG\r\n",
    b"HMSG r 2 _INBOX.q.7 37 40\r\nNATS/1.0\r\nHostctl-Chunk: m 0 2\r\n\r\nabc\r\n"
    b"HMSG r 2 _INBOX.q.7 37 39\r\nNATS/1.0\r\nHostctl-Chunk: m 1 2\r\n\r\nde\r\n",
    b"-ERR 'Permissions Violation for Publish to \"x\"'\r\n",
    b"MSG a 1 99999999999999\r\n", b"MSG a 1 -1\r\n", b"MSG a\r\n", b"HMSG a 1 9 3\r\nabc\r\n",
    b"MSG a 1 3\r\nabcdef\r\n", b"\x00\xff\r\n", b"msg\ta\t1\t1\r\nx\r\n",
]
NATS_PREFIXES = [b"\x06\x00", b"\x00\x01\x00", b"\x02\x02\x03\x10", b"\x0f\x00"]
SEEDS["nats_protocol_fuzz"] = [NATS_PREFIXES[i % len(NATS_PREFIXES)] + s
                               for i, s in enumerate(NATS_STREAMS)]


# Request heads as browsers, scripts and hostile clients send them, each read whole, a byte at a
# time, or in record-like pieces (the prefix: a count byte, then the sizes less one).
HTTP_HEADS = [
    b"GET / HTTP/1.1\r\nHost: hub\r\n\r\n",
    b"GET /api/sockets?port=443&state=LISTEN&proto=tcp6&pid=1&listening=1&timeout_ms=500 HTTP/1.1\r\n"
    b"Authorization: Bearer 0123456789abcdef\r\n\r\n",
    b"GET /api/host?id=abc&address=10.0.0.1%3A5000 HTTP/1.1\r\n\r\nHEAD /app.js HTTP/1.0\r\n\r\n",
    b"GET /%2e%2e/etc/passwd HTTP/1.1\r\n\r\nGET //app.js HTTP/1.1\r\nConnection: close\r\n\r\n",
    b"POST /api/agents HTTP/1.1\r\nContent-Length: 4\r\n\r\nkill",
    b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    b"GET / HTTP/1.1\r\nX: " + b"a" * 8200 + b"\r\n\r\n",
    b"GET /api/sockets?port=%zz&x=%00 HTTP/1.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x85",
    b"\r\n\r\nGET /api/events HTTP/1.1\r\nauthorization: a\r\nAuthorization: b\r\n\r\n",
]
# The framing seeds again, each read in pieces: whole reads, single bytes, and record-like cuts
# that fall inside the headers and the body (a count byte, then the sizes less one).
PIECE_PREFIXES = [b"\x03\x04\x10\xff", b"\x00", b"\x01\x00", b"\x02\x0b\x00"]
SEEDS["framing_pieces_fuzz"] = [PIECE_PREFIXES[i % len(PIECE_PREFIXES)] + seed
                                for i, seed in enumerate(SEEDS["framing_fuzz"])]
SEEDS["http_head_fuzz"] = [PIECE_PREFIXES[i % len(PIECE_PREFIXES)] + seed
                           for i, seed in enumerate(HTTP_HEADS)]


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        for i, seed in enumerate(seeds):
            data = seed.encode() if isinstance(seed, str) else seed
            with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
