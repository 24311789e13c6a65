"""The hub's service files, checked with the tools that consume them: the unit passes systemd's
verification, and the command line it runs, with the settings of /etc/default/hostctl as shipped
and with each example there switched on, starts a hub.

    HOSTCTL_BIN=build/bin/hostctl python3 tests/packaging/test_hostctl_service.py
"""

import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CTL = os.path.join(SOURCE, "packaging", "hostctl")
UNIT = os.path.join(CTL, "hostctl-serve.service")
DEFAULTS = os.path.join(CTL, "hostctl.default")
HOSTCTL = os.path.abspath(os.environ.get("HOSTCTL_BIN", os.path.join(SOURCE, "build", "bin",
                                                                     "hostctl")))
WAIT = 10
NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"


def service_settings():
    """{name: [values]} of the unit's [Service] section, in order."""
    values, section = {}, None
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                values.setdefault(key, []).append(value)
    return values


def exec_argv(env):
    """The unit's ExecStart as systemd expands it: ${NAME} one word, $NAME split at blanks."""
    words = []
    for word in service_settings()["ExecStart"][0].split():
        m = re.fullmatch(r"\$\{(\w+)\}|\$(\w+)", word)
        if m and m.group(1):
            words.append(env.get(m.group(1), ""))
        elif m:
            words += env.get(m.group(2), "").split()
        else:
            words.append(word)
    return words


def defaults(uncomment=None):
    """The assignments of the shipped settings file; with `uncomment`, the commented example
    assignment of that name is read as well (the last one given wins, as in the file)."""
    env = {}
    with open(DEFAULTS) as f:
        for line in f:
            line = line.strip()
            if uncomment and line.startswith("#" + uncomment + "="):
                line = line[1:]
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            env[key] = " ".join(shlex.split(value))
    return env


class HubServiceTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_passes_systemd_verification(self):
        with open(UNIT) as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            unit = os.path.join(tmp, "hostctl-serve.service")
            with open(unit, "w") as f:
                f.write(text.replace("/usr/bin/hostctl", HOSTCTL))
            out = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr.strip(), "")

    def test_unit_runs_the_hub_on_the_system_socket_as_its_own_user(self):
        s = service_settings()
        self.assertEqual((s["User"], s["Group"]), (["hostctl"], ["hostctl"]))
        self.assertEqual((s["RuntimeDirectory"], s["RuntimeDirectoryMode"]),
                         (["hostctl"], ["0750"]))
        self.assertIn("--control /run/hostctl/control.sock", s["ExecStart"][0])
        for hardening in ("NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp",
                          "MemoryDenyWriteExecute", "RestrictNamespaces"):
            self.assertIn(s[hardening][0], ("yes", "strict"), hardening)
        self.assertEqual(s["CapabilityBoundingSet"], [""])
        # The settings file's values win over the unit's default listen address.
        self.assertEqual(s["Environment"], ["HOSTCTL_LISTEN=localhost:7071"])
        self.assertEqual(s["EnvironmentFile"], ["-/etc/default/hostctl"])

    def test_shipped_settings_and_their_examples_start_a_hub(self):
        tmp = tempfile.mkdtemp(prefix="hostctl_service_")
        self.addCleanup(shutil.rmtree, tmp, True)
        # A key and certificate where the TLS example names them.
        certs = os.path.join(tmp, "etc-hostctl")
        os.mkdir(certs)
        made = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", os.path.join(certs, "hub.key"), "-out",
             os.path.join(certs, "hub.pem"), "-days", "2", "-subj", "/CN=hub"],
            capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        os.chmod(os.path.join(certs, "hub.key"), 0o600)
        # The second TLS example asks for a client CA too: the hub's own certificate will do.
        shutil.copy(os.path.join(certs, "hub.pem"), os.path.join(certs, "agents-ca.pem"))
        for example in (None, "HOSTCTL_TLS", "HOSTCTL_HTTP", "HOSTCTL_LIMITS"):
            with self.subTest(example=example):
                env = {"HOSTCTL_LISTEN": "localhost:7071"}
                env.update(defaults(example))
                self.assertEqual(env["HOSTCTL_LISTEN"], "localhost:7071")
                if example is None:
                    self.assertNotIn("HOSTCTL_TLS", env)
                # A free port, a scratch socket and the scratch key in place of the system's.
                env["HOSTCTL_LISTEN"] = "127.0.0.1:0"
                argv = [w.replace("/etc/hostctl", certs) for w in exec_argv(env)]
                argv = [HOSTCTL if w == "/usr/bin/hostctl" else w for w in argv]
                argv = [os.path.join(tmp, "control.sock") if w == "/run/hostctl/control.sock"
                        else w for w in argv]
                if example == "HOSTCTL_TLS":
                    self.assertIn("--tls-client-ca", argv)
                if example == "HOSTCTL_HTTP":
                    # The web console on a free port of loopback in place of 8080.
                    at = argv.index("--http") + 1
                    self.assertEqual(argv[at], "8080")
                    argv[at] = "127.0.0.1:0"
                serve = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True)
                try:
                    line = serve.stderr.readline()
                    self.assertIn("serving agents on 127.0.0.1:", line)
                finally:
                    serve.terminate()
                    self.assertEqual(serve.wait(WAIT), 0)
                    serve.stderr.close()

    @unittest.skipUnless(os.path.exists(NATS_SERVER), "nats-server is not installed")
    def test_hostctl_nats_in_the_settings_joins_the_hub_to_a_fleet(self):
        tmp = tempfile.mkdtemp(prefix="hostctl_service_nats_")
        self.addCleanup(shutil.rmtree, tmp, True)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config = os.path.join(tmp, "nats.conf")
        with open(config, "w") as f:
            f.write("listen: 127.0.0.1:%d\n" % port)
        nats = subprocess.Popen([NATS_SERVER, "-c", config], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(nats.wait, WAIT)
        self.addCleanup(nats.terminate)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "nats-server never listened")
                time.sleep(0.05)
        # The settings file's own line, uncommented, pointed at this server.
        env = {"HOSTCTL_LISTEN": "localhost:7071"}
        env.update(defaults("HOSTCTL_NATS"))
        self.assertIn("HOSTCTL_NATS", env)
        env["HOSTCTL_NATS"] = "nats://127.0.0.1:%d" % port
        env["HOSTCTL_LISTEN"] = "127.0.0.1:0"
        argv = [HOSTCTL if w == "/usr/bin/hostctl" else w for w in exec_argv(env)]
        argv = [os.path.join(tmp, "control.sock") if w == "/run/hostctl/control.sock" else w
                for w in argv]
        # systemd hands the file's settings to the hub as its environment.
        serve = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, HOSTCTL_NATS=env["HOSTCTL_NATS"]))
        try:
            seen = []
            timer = threading.Timer(WAIT, serve.kill)
            timer.start()
            for line in serve.stderr:
                seen.append(line)
                if "fleet: linked to NATS at 127.0.0.1:%d" % port in line:
                    break
            timer.cancel()
            self.assertIn("fleet: linked to NATS", "".join(seen), "".join(seen))
        finally:
            serve.terminate()
            serve.wait(WAIT)
            serve.stderr.close()


if __name__ == "__main__":
    unittest.main()
