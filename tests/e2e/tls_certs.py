"""Test certificates made with the openssl command: a CA and the leaf certificates it signs.

    certs = TestCertificates(directory)
    certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem"), ...

Made afresh in a temporary directory for each run; nothing is checked in.
"""

import os
import subprocess
import sys

CA_CONFIG = """
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = any_policy
copy_extensions = copy
unique_subject = no
[ any_policy ]
commonName = supplied
[ v3_server ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[ v3_client ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
"""


def with_terminal():
    """A command prefix that runs the rest of its arguments with a new terminal of its own as
    controlling terminal and standard input (the terminal stays open), where a pass-phrase
    prompt would wait for ever."""
    return [sys.executable, "-c",
            "import fcntl, os, pty, sys, termios\n"
            "m, s = pty.openpty()\n"
            "os.set_inheritable(m, True)\n"
            "os.setsid()\n"
            "fcntl.ioctl(s, termios.TIOCSCTTY, 0)\n"
            "os.dup2(s, 0)\n"
            "os.execvp(sys.argv[1], sys.argv[1:])\n"]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCertificates:
    """ca.pem (the trusted CA), other-ca.pem (a CA nobody trusts), and leaf pairs NAME.pem and
    NAME.key: server (localhost and 127.0.0.1), client, expired (server names, long past),
    wrong-name (other.example and 10.9.9.9), stranger (server names, signed by other-ca) and
    cn-only (subject CN=localhost, no subjectAltName at all)."""

    def __init__(self, directory):
        self.dir = directory
        for ca in ("ca", "other-ca"):
            ca_dir = os.path.join(directory, ca + ".d")
            os.makedirs(os.path.join(ca_dir, "issued"))
            open(os.path.join(ca_dir, "index.txt"), "w").close()
            with open(os.path.join(ca_dir, "serial"), "w") as f:
                f.write("1000\n")
            with open(os.path.join(ca_dir, "ca.cnf"), "w") as f:
                f.write(CA_CONFIG.format(dir=ca_dir))
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "30",
                    "-subj", "/CN=hostagent test " + ca, cwd=directory)
        server_names = "subjectAltName=DNS:localhost,IP:127.0.0.1"
        self._leaf("server", "ca", "v3_server", server_names)
        self._leaf("client", "ca", "v3_client", None)
        self._leaf("expired", "ca", "v3_server", server_names,
                   dates=("20200101000000Z", "20200201000000Z"))
        self._leaf("wrong-name", "ca", "v3_server", "subjectAltName=DNS:other.example,IP:10.9.9.9")
        self._leaf("stranger", "other-ca", "v3_server", server_names)
        self._leaf("cn-only", "ca", "v3_server", None, cn="localhost")
        for name in os.listdir(directory):
            if name.endswith(".key"):
                os.chmod(os.path.join(directory, name), 0o600)

    def _leaf(self, name, ca, extensions, san, dates=None, cn=None):
        req = ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + (cn or name)]
        if san:
            req += ["-addext", san]
        openssl(*req, cwd=self.dir)
        sign = ["ca", "-batch", "-notext", "-config", os.path.join(self.dir, ca + ".d", "ca.cnf"),
                "-cert", ca + ".pem", "-keyfile", ca + ".key", "-extensions", extensions,
                "-in", name + ".csr", "-out", name + ".pem"]
        if dates:
            sign += ["-startdate", dates[0], "-enddate", dates[1]]
        else:
            sign += ["-days", "30"]
        openssl(*sign, cwd=self.dir)

    def encrypted(self, name):
        """NAME-pkcs8.key and NAME-traditional.key: NAME.key under the pass phrase "secret", as
        PKCS#8 ("ENCRYPTED PRIVATE KEY") and in the traditional form ("Proc-Type: 4,ENCRYPTED"),
        mode 0600. Returns their paths."""
        pkcs8, traditional = self.path(name + "-pkcs8.key"), self.path(name + "-traditional.key")
        openssl("pkcs8", "-topk8", "-v2", "aes256", "-passout", "pass:secret",
                "-in", name + ".key", "-out", pkcs8, cwd=self.dir)
        openssl("ec", "-aes256", "-passout", "pass:secret", "-in", name + ".key",
                "-out", traditional, cwd=self.dir)
        for path in (pkcs8, traditional):
            os.chmod(path, 0o600)
        return pkcs8, traditional

    def long_chain(self, length):
        """chain-LENGTH.pem: a server leaf (server names) then the LENGTH - 1 intermediates above
        it, the topmost signed by ca; chain-LENGTH.key is the leaf's key. The intermediates share
        one key so the chain is quick to make; each signs the next under its own name."""
        name = "chain-%d" % length
        openssl("genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", name + "-int.key", cwd=self.dir)
        issuer, issuer_key = "ca.pem", "ca.key"
        chain = []
        for i in range(1, length):
            cert = "%s-int-%d.pem" % (name, i)
            openssl("req", "-x509", "-new", "-key", name + "-int.key", "-CA", issuer,
                    "-CAkey", issuer_key, "-subj", "/CN=%s intermediate %d" % (name, i),
                    "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign", "-out", cert, cwd=self.dir)
            chain.insert(0, cert)
            issuer, issuer_key = cert, name + "-int.key"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-CA", issuer, "-CAkey", issuer_key, "-subj",
                "/CN=" + name, "-days", "30", "-addext", "basicConstraints=CA:FALSE",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-out", name + "-leaf.pem",
                cwd=self.dir)
        with open(self.path(name + ".pem"), "w") as out:
            for cert in [name + "-leaf.pem"] + chain:
                with open(self.path(cert)) as f:
                    out.write(f.read())
        return name

    def huge(self, size):
        """huge.pem and huge.key: a server leaf signed by ca that carries an extension of `size`
        bytes, so the certificate itself is that large."""
        config = self.path("huge.cnf")
        with open(config, "w") as f:
            f.write("[ req ]\ndistinguished_name = dn\n[ dn ]\n[ big ]\n"
                    "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
                    "1.3.6.1.4.1.55555.1 = ASN1:UTF8String:%s\n" % ("x" * size))
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "huge.key", "-CA", "ca.pem", "-CAkey", "ca.key", "-subj", "/CN=huge",
                "-days", "30", "-config", config, "-extensions", "big", "-out", "huge.pem",
                cwd=self.dir)
        return "huge"

    def path(self, name):
        return os.path.join(self.dir, name)
