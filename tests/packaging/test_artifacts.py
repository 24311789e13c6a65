"""The release artifacts, opened with the tools that consume them.

    python3 tests/packaging/test_artifacts.py               releases two stand-in agents, checks
    python3 tests/packaging/test_artifacts.py --dist dist   checks what scripts/release.sh made

Without --dist, scripts/release.sh runs in a committed copy of this tree and packs a small
static program built for each architecture in place of the agent and of the console, which keeps
the check of the packaging quick; with --dist the real programs are checked as well, and the
x86_64 ones are run.
"""

import argparse
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(SOURCE, "packaging")
PACKAGE_SH = os.path.join(SOURCE, "scripts", "package.sh")
MAINTAINER = "hostagent maintainers <maintainers@users.noreply.c-seed-6e2bac2a.example>"

# Per architecture: the name in each format, and the machine readelf reports.
ARCHES = {
    "x86_64": {"deb": "amd64", "rpm": "x86_64", "machine": "Advanced Micro Devices X86-64",
               "cc": "x86_64-linux-gnu-gcc"},
    "aarch64": {"deb": "arm64", "rpm": "aarch64", "machine": "AArch64",
                "cc": "aarch64-linux-gnu-gcc"},
}

# Where each file lands, and its mode. The tar.gz holds the files side by side.
TAR_FILES = {
    "hostagent": "-rwxr-xr-x",
    "hostagent.service": "-rw-r--r--",
    "hostagent.default": "-rw-r--r--",
    "hostagent.1": "-rw-r--r--",
    "README.md": "-rw-r--r--",
    "LICENSE": "-rw-r--r--",
}
DEB_FILES = {
    "./usr/bin/hostagent": "-rwxr-xr-x",
    "./lib/systemd/system/hostagent.service": "-rw-r--r--",
    "./etc/default/hostagent": "-rw-r--r--",
    "./usr/share/man/man1/hostagent.1.gz": "-rw-r--r--",
    "./usr/share/doc/hostagent/README.md": "-rw-r--r--",
    "./usr/share/doc/hostagent/copyright": "-rw-r--r--",
    "./usr/share/doc/hostagent/changelog.gz": "-rw-r--r--",
    "./usr/share/lintian/overrides/hostagent": "-rw-r--r--",
}
# RPM file flags: c config, n noreplace, d documentation, l licence.
RPM_FILES = {
    "/usr/bin/hostagent": ("-rwxr-xr-x", ""),
    "/usr/lib/systemd/system/hostagent.service": ("-rw-r--r--", ""),
    "/etc/default/hostagent": ("-rw-r--r--", "cn"),
    "/usr/share/man/man1/hostagent.1.gz": ("-rw-r--r--", "d"),
    "/usr/share/doc/hostagent/README.md": ("-rw-r--r--", "d"),
    "/usr/share/licenses/hostagent/LICENSE": ("-rw-r--r--", "l"),
}
# Files whose bytes are the repository's own.
SHIPPED_AS_IS = {
    "hostagent.service": os.path.join(PACKAGING, "hostagent.service"),
    "hostagent.default": os.path.join(PACKAGING, "hostagent.default"),
    "README.md": os.path.join(SOURCE, "docs", "agent.md"),
}

# The console's package: the same three formats, its hub as a service, its completion.
CTL = os.path.join(PACKAGING, "hostctl")
CTL_TAR_FILES = {
    "hostctl": "-rwxr-xr-x",
    "hostctl-serve.service": "-rw-r--r--",
    "hostctl.default": "-rw-r--r--",
    "hostctl.1": "-rw-r--r--",
    "hostctl.bash-completion": "-rw-r--r--",
    "README.md": "-rw-r--r--",
    "LICENSE": "-rw-r--r--",
}
CTL_DEB_FILES = {
    "./usr/bin/hostctl": "-rwxr-xr-x",
    "./lib/systemd/system/hostctl-serve.service": "-rw-r--r--",
    "./etc/default/hostctl": "-rw-r--r--",
    "./usr/share/man/man1/hostctl.1.gz": "-rw-r--r--",
    "./usr/share/bash-completion/completions/hostctl": "-rw-r--r--",
    "./usr/share/doc/hostctl/README.md": "-rw-r--r--",
    "./usr/share/doc/hostctl/copyright": "-rw-r--r--",
    "./usr/share/doc/hostctl/changelog.gz": "-rw-r--r--",
    "./usr/share/lintian/overrides/hostctl": "-rw-r--r--",
}
CTL_RPM_FILES = {
    "/usr/bin/hostctl": ("-rwxr-xr-x", ""),
    "/usr/lib/systemd/system/hostctl-serve.service": ("-rw-r--r--", ""),
    "/etc/default/hostctl": ("-rw-r--r--", "cn"),
    "/usr/share/man/man1/hostctl.1.gz": ("-rw-r--r--", "d"),
    "/usr/share/bash-completion/completions/hostctl": ("-rw-r--r--", ""),
    "/usr/share/doc/hostctl/README.md": ("-rw-r--r--", "d"),
    "/usr/share/licenses/hostctl/LICENSE": ("-rw-r--r--", "l"),
}
# Where each of the console's own files lands in the .deb and the .rpm.
CTL_SHIPPED = {
    "hostctl-serve.service": (os.path.join(CTL, "hostctl-serve.service"),
                              "./lib/systemd/system/hostctl-serve.service",
                              "./usr/lib/systemd/system/hostctl-serve.service"),
    "hostctl.default": (os.path.join(CTL, "hostctl.default"), "./etc/default/hostctl",
                        "./etc/default/hostctl"),
    "hostctl.bash-completion": (os.path.join(CTL, "hostctl.bash-completion"),
                                "./usr/share/bash-completion/completions/hostctl",
                                "./usr/share/bash-completion/completions/hostctl"),
    "README.md": (os.path.join(SOURCE, "tools", "hostctl", "README.md"),
                  "./usr/share/doc/hostctl/README.md", "./usr/share/doc/hostctl/README.md"),
}
HOMEPAGE = "https://hostagent.c-seed-6e2bac2a.example/"

# Set by main(): the directory of a real release, or None for the stand-ins.
RELEASE_DIST = None

STAND_IN = r"""
#include <stdio.h>
int main(int argc, char **argv) {
  printf("stand-in for the agent, %d arguments\n", argc - 1);
  (void)argv;
  return 0;
}
"""


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, timeout=kw.pop("timeout", 300), **kw)


def release_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(hostagent\b[^)]*\bVERSION\s+([0-9.]+)", f.read(), re.M)
    if not m:
        raise RuntimeError("CMakeLists.txt names no version")
    return m.group(1)


def artifact_names(version, arch):
    a = ARCHES[arch]
    return {
        "tar": "hostagent-%s-linux-%s.tar.gz" % (version, arch),
        "deb": "hostagent_%s_%s.deb" % (version, a["deb"]),
        "rpm": "hostagent-%s-1.%s.rpm" % (version, a["rpm"]),
        "ctl-tar": "hostctl-%s-linux-%s.tar.gz" % (version, arch),
        "ctl-deb": "hostctl_%s_%s.deb" % (version, a["deb"]),
        "ctl-rpm": "hostctl-%s-1.%s.rpm" % (version, a["rpm"]),
    }


def missing_tools():
    """The tools this check and scripts/package.sh need that the machine lacks, as packages."""
    wanted = {"dpkg-deb": "dpkg", "rpmbuild": "rpm", "rpm2archive": "rpm2cpio",
              "lintian": "lintian", "rpmlint": "rpmlint", "readelf": "binutils",
              "x86_64-linux-gnu-gcc": "gcc", "x86_64-linux-gnu-strip": "binutils-x86-64-linux-gnu",
              "aarch64-linux-gnu-gcc": "gcc-aarch64-linux-gnu",
              "aarch64-linux-gnu-strip": "binutils-aarch64-linux-gnu"}
    return sorted({pkg for tool, pkg in wanted.items() if not shutil.which(tool)})


def elf_facts(data):
    """(machine, linked statically) of an ELF image, as readelf sees it."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        header = run(["readelf", "-hW", f.name], text=True).stdout
        segments = run(["readelf", "-lW", f.name], text=True).stdout
        dynamic = run(["readelf", "-dW", f.name], text=True).stdout
    m = re.search(r"^\s*Machine:\s+(.+?)\s*$", header, re.M)
    static = "INTERP" not in segments and "(NEEDED)" not in dynamic
    return (m.group(1) if m else None), static


def listing(text):
    """{path: (mode, owner)} of a `tar -tv` style listing (also what dpkg-deb -c prints)."""
    entries = {}
    for line in text.splitlines():
        mode, owner, _size, _day, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    return entries


def tar_members(data):
    """{name: bytes} of the regular files of a tar image (compressed or not)."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}


def run_scriptlet(script, args, server, systemd_running):
    """Runs a maintainer script against a fake systemd. Returns (calls, output).

    The script's /etc/default/hostagent and /run/systemd/system are moved into a scratch
    directory: server None leaves the settings file out, anything else is written to it.
    """
    with tempfile.TemporaryDirectory() as tmp:
        calls = os.path.join(tmp, "calls")
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
            path = os.path.join(bindir, tool)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\n' % (tool, calls))
            os.chmod(path, 0o755)
        settings = os.path.join(tmp, "hostagent.default")
        if server is not None:
            with open(settings, "w") as f:
                f.write("HOSTAGENT_SERVER=%s\n" % server)
        rundir = os.path.join(tmp, "run-systemd")
        if systemd_running:
            os.mkdir(rundir)
        # Only the paths the script reads: its messages keep naming the real file.
        text = script.replace("-r /etc/default/hostagent", "-r " + settings)
        text = text.replace(". /etc/default/hostagent", ". " + settings)
        text = text.replace("/run/systemd/system", rundir)
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        out = run(["sh", "-c", text, "scriptlet"] + args, env=env, text=True, timeout=30)
        asked = []
        if os.path.exists(calls):
            with open(calls) as f:
                asked = f.read().splitlines()
        return out.returncode, asked, out.stdout + out.stderr


class ArtifactsTest(unittest.TestCase):
    """Every artifact of both architectures: names, metadata, file lists, modes, binaries."""

    @classmethod
    def setUpClass(cls):
        cls.version = release_version()
        cls.tmp = None
        if RELEASE_DIST:
            cls.dist = RELEASE_DIST
            return
        lacking = missing_tools()
        if lacking:
            raise unittest.SkipTest("install %s (bash scripts/deps.sh)" % " ".join(lacking))
        cls.tmp = tempfile.mkdtemp(prefix="hostagent-artifacts-")
        # The release command itself, in a committed copy of this tree (uncommitted edits
        # included), with prebuilt stand-ins.
        repo = scratch_repo(cls.tmp, tracked_files())
        source = os.path.join(cls.tmp, "stand_in.c")
        with open(source, "w") as f:
            f.write(STAND_IN)
        argv = ["bash", "scripts/release.sh"]
        for arch, a in ARCHES.items():
            agent = os.path.join(cls.tmp, "agent-" + arch)
            out = run([a["cc"], "-static", "-O1", "-o", agent, source], text=True)
            if out.returncode != 0:
                raise RuntimeError(out.stderr)
            argv += ["--" + arch, agent, "--%s-console" % arch, agent]
        out = run(argv, cwd=repo, text=True, timeout=900)
        if out.returncode != 0:
            raise RuntimeError("release.sh failed: " + out.stderr)
        cls.dist = os.path.join(repo, "dist")
        # What the release leaves behind is ignored by git: the next release finds a clean tree.
        cls.left_behind = run(["git", "status", "--porcelain"], cwd=repo, text=True).stdout

    @classmethod
    def tearDownClass(cls):
        if cls.tmp:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, arch, kind):
        return os.path.join(self.dist, artifact_names(self.version, arch)[kind])

    def check_binary(self, data, arch, where):
        machine, static = elf_facts(data)
        self.assertEqual(machine, ARCHES[arch]["machine"], where)
        self.assertTrue(static, "%s is linked dynamically" % where)

    def test_every_artifact_is_there_by_its_name(self):
        expected = set()
        for arch in ARCHES:
            expected |= set(artifact_names(self.version, arch).values())
        # The release lists each artifact's checksum, and nothing else lies beside them.
        self.assertEqual(set(os.listdir(self.dist)), expected | {"SHA256SUMS"})
        out = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.dist, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(os.path.join(self.dist, "SHA256SUMS")) as f:
            self.assertEqual({line.split()[1] for line in f}, expected)
        if not RELEASE_DIST:
            self.assertEqual(self.left_behind, "")

    def test_tarballs(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                path = self.path(arch, "tar")
                top = "hostagent-%s-linux-%s" % (self.version, arch)
                out = run(["tar", "-tzvf", path, "--numeric-owner"], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                entries = listing(out.stdout)
                want = {"%s/%s" % (top, name): (mode, "0/0") for name, mode in TAR_FILES.items()}
                want[top + "/"] = ("drwxr-xr-x", "0/0")
                self.assertEqual(entries, want)
                with open(path, "rb") as f:
                    files = tar_members(f.read())
                for name, source in SHIPPED_AS_IS.items():
                    with open(source, "rb") as f:
                        self.assertEqual(files[top + "/" + name], f.read(), name)
                self.check_binary(files[top + "/hostagent"], arch, path)

    def test_deb_control_fields(self):
        for arch, a in ARCHES.items():
            with self.subTest(arch=arch):
                out = run(["dpkg-deb", "-I", self.path(arch, "deb")], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                fields = dict(re.findall(r"^ ([A-Za-z-]+): (.*)$", out.stdout, re.M))
                self.assertEqual(fields.get("Package"), "hostagent")
                self.assertEqual(fields.get("Version"), self.version)
                self.assertEqual(fields.get("Architecture"), a["deb"])
                self.assertEqual(fields.get("Maintainer"), MAINTAINER)
                # A static agent needs no library, and the scripts use essential packages only.
                for relation in ("Depends", "Pre-Depends", "Recommends"):
                    self.assertNotIn(relation, fields)
                control = run(["dpkg-deb", "-I", self.path(arch, "deb"), "conffiles"],
                              text=True).stdout
                self.assertEqual(control.split(), ["/etc/default/hostagent"])

    def test_deb_file_lists(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                path = self.path(arch, "deb")
                out = run(["dpkg-deb", "-c", path], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                entries = listing(out.stdout)
                files = {p: e for p, e in entries.items() if not p.endswith("/")}
                self.assertEqual(files, {p: (m, "root/root") for p, m in DEB_FILES.items()})
                for p, (mode, owner) in entries.items():
                    if p.endswith("/"):
                        self.assertEqual((mode, owner), ("drwxr-xr-x", "root/root"), p)
                tree = tar_members(run(["dpkg-deb", "--fsys-tarfile", path]).stdout)
                self.check_binary(tree["./usr/bin/hostagent"], arch, path)
                for name, dest in (("hostagent.service", "./lib/systemd/system/hostagent.service"),
                                   ("hostagent.default", "./etc/default/hostagent"),
                                   ("README.md", "./usr/share/doc/hostagent/README.md")):
                    with open(SHIPPED_AS_IS[name], "rb") as f:
                        self.assertEqual(tree[dest], f.read(), dest)
                copyright = tree["./usr/share/doc/hostagent/copyright"].decode()
                self.assertTrue(copyright.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                self.assertIn("\nLicense: Expat\n", copyright)
                changelog = gzip.decompress(tree["./usr/share/doc/hostagent/changelog.gz"])
                self.assertTrue(changelog.decode().startswith("hostagent (%s) " % self.version))

    def test_debs_are_lintian_clean(self):
        for arch, kind in [(arch, kind) for arch in ARCHES for kind in ("deb", "ctl-deb")]:
            with self.subTest(arch=arch, package=kind):
                out = run(["lintian", "--fail-on", "error,warning", self.path(arch, kind)],
                          text=True, timeout=600)
                tags = [line for line in out.stdout.splitlines() if line[:2] in ("E:", "W:")]
                self.assertEqual(tags, [])
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # Each override says why, in the comment lines just above it.
        for overrides in (os.path.join(PACKAGING, "deb", "lintian-overrides"),
                          os.path.join(CTL, "deb", "lintian-overrides")):
            with open(overrides) as f:
                previous = ""
                for line in f:
                    line = line.rstrip("\n")
                    if line and not line.startswith("#"):
                        self.assertTrue(previous.startswith("# "), "no reason given for " + line)
                    previous = line

    def test_rpms_are_rpmlint_clean(self):
        for arch, kind in [(arch, kind) for arch in ARCHES for kind in ("rpm", "ctl-rpm")]:
            with self.subTest(arch=arch, package=kind):
                out = run(["rpmlint", "--config", os.path.join(PACKAGING, "rpmlint.toml"),
                           self.path(arch, kind)], text=True, timeout=600)
                said = [l for l in out.stdout.splitlines() if re.match(r"^\S+: [EW]: ", l)]
                self.assertEqual(said, [])
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertIn("0 errors, 0 warnings", out.stdout)
        # Each filter says why, in the comment lines just above it.
        with open(os.path.join(PACKAGING, "rpmlint.toml")) as f:
            lines = f.read().split("Filters = [", 1)[1].splitlines()
        previous = ""
        for line in lines:
            line = line.strip()
            if line.startswith("'"):
                self.assertTrue(previous.startswith("#"), "no reason given for " + line)
            previous = line

    def test_rpm_headers(self):
        for arch, a in ARCHES.items():
            with self.subTest(arch=arch):
                path = self.path(arch, "rpm")
                out = run(["rpm", "-qip", path], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                info = dict(re.findall(r"^([A-Za-z ]+?)\s*: (.*)$", out.stdout, re.M))
                self.assertEqual(info.get("Name"), "hostagent")
                self.assertEqual(info.get("Version"), self.version)
                self.assertEqual(info.get("Release"), "1")
                self.assertEqual(info.get("Architecture"), a["rpm"])
                self.assertEqual(info.get("Packager"), MAINTAINER)
                self.assertEqual(info.get("License"), "MIT")
                # The scriptlets' shell, and nothing a static agent would not need.
                requires = run(["rpm", "-qp", "--requires", path], text=True).stdout.split("\n")
                extra = [r for r in requires
                         if r and r != "/bin/sh" and not r.startswith(("rpmlib(", "config("))]
                self.assertEqual(extra, [])

    def test_rpm_file_lists(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                path = self.path(arch, "rpm")
                out = run(["rpm", "-qlp", path], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(sorted(out.stdout.split()), sorted(RPM_FILES))
                fmt = "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEFLAGS:fflags} " \
                      "%{FILENAMES}\n]"
                out = run(["rpm", "-qp", "--qf", fmt, path], text=True)
                seen = {}
                for line in out.stdout.splitlines():
                    mode, owner, rest = line.split(" ", 2)
                    flags, name = rest.split(" ", 1) if not rest.startswith(" ") \
                        else ("", rest[1:])
                    self.assertEqual(owner, "root:root", name)
                    seen[name] = (mode, flags)
                self.assertEqual(seen, RPM_FILES)
                tree = tar_members(run(["rpm2archive", "-"], input=open(path, "rb").read())
                                   .stdout)
                self.check_binary(tree["./usr/bin/hostagent"], arch, path)
                with open(SHIPPED_AS_IS["hostagent.service"], "rb") as f:
                    self.assertEqual(tree["./usr/lib/systemd/system/hostagent.service"], f.read())

    def scriptlets(self, arch):
        """The install scripts of both packages: (format, script text, arguments of a fresh
        install)."""
        with tempfile.TemporaryDirectory() as tmp:
            out = run(["dpkg-deb", "--control", self.path(arch, "deb"), tmp])
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(os.path.join(tmp, "postinst")) as f:
                postinst = f.read()
        post = run(["rpm", "-qp", "--qf", "%{POSTIN}", self.path(arch, "rpm")], text=True).stdout
        return [("deb", postinst, ["configure", ""]), ("rpm", post, ["1"])]

    def test_install_scripts_enable_and_start_only_with_a_server(self):
        # (settings, systemd running, started): the service starts only once a server is named,
        # and only where systemd runs; it is enabled on every fresh install.
        cases = [
            (None, True, False),
            ("", True, False),
            ("'  '", True, False),
            ("monitor.example.net:7071", True, True),
            ("monitor.example.net:7071", False, False),
        ]
        for kind, script, args in self.scriptlets("x86_64"):
            for server, running, started in cases:
                with self.subTest(package=kind, server=server, systemd=running):
                    status, asked, said = run_scriptlet(script, args, server, running)
                    self.assertEqual(status, 0, said)
                    self.assertTrue([c for c in asked if c.split()[1:] == [
                        "enable", "hostagent.service"]], asked)
                    starts = [c for c in asked if c.split()[1] in ("start", "restart")]
                    self.assertEqual(bool(starts), started, asked)
                    if server is None or not server.strip("' "):
                        for words in ("HOSTAGENT_SERVER", "/etc/default/hostagent",
                                      "systemctl start hostagent"):
                            self.assertIn(words, said)

    def test_real_x86_64_agent_runs_from_the_tarball(self):
        if not RELEASE_DIST:
            self.skipTest("the stand-ins are not the agent; run with --dist")
        top = "hostagent-%s-linux-x86_64" % self.version
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(self.path("x86_64", "tar")) as tar:
                tar.extractall(tmp)
            agent = os.path.join(tmp, top, "hostagent")
            out = run([agent, "-h"], text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        self.assertTrue(out.stderr.startswith("Usage of %s:\n" % agent), out.stderr)


    # --- the console's package ------------------------------------------------------------

    def test_console_tarballs(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                path = self.path(arch, "ctl-tar")
                top = "hostctl-%s-linux-%s" % (self.version, arch)
                out = run(["tar", "-tzvf", path, "--numeric-owner"], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                want = {"%s/%s" % (top, n): (m, "0/0") for n, m in CTL_TAR_FILES.items()}
                want[top + "/"] = ("drwxr-xr-x", "0/0")
                self.assertEqual(listing(out.stdout), want)
                with open(path, "rb") as f:
                    files = tar_members(f.read())
                for name, (source, _deb, _rpm) in CTL_SHIPPED.items():
                    with open(source, "rb") as f:
                        self.assertEqual(files["%s/%s" % (top, name)], f.read(), name)
                self.check_binary(files[top + "/hostctl"], arch, path)

    def test_console_deb(self):
        for arch, a in ARCHES.items():
            with self.subTest(arch=arch):
                path = self.path(arch, "ctl-deb")
                out = run(["dpkg-deb", "-I", path], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                fields = dict(re.findall(r"^ ([A-Za-z-]+): (.*)$", out.stdout, re.M))
                self.assertEqual((fields.get("Package"), fields.get("Version"),
                                  fields.get("Architecture"), fields.get("Maintainer")),
                                 ("hostctl", self.version, a["deb"], MAINTAINER))
                # useradd and groupadd for the hub's account, and nothing a static console needs.
                self.assertEqual(fields.get("Depends"), "passwd")
                self.assertEqual(fields.get("Homepage"), HOMEPAGE)
                conffiles = run(["dpkg-deb", "-I", path, "conffiles"], text=True).stdout
                self.assertEqual(conffiles.split(), ["/etc/default/hostctl"])
                out = run(["dpkg-deb", "-c", path], text=True)
                entries = listing(out.stdout)
                files = {p: e for p, e in entries.items() if not p.endswith("/")}
                self.assertEqual(files, {p: (m, "root/root") for p, m in CTL_DEB_FILES.items()})
                tree = tar_members(run(["dpkg-deb", "--fsys-tarfile", path]).stdout)
                self.check_binary(tree["./usr/bin/hostctl"], arch, path)
                for name, (source, dest, _rpm) in CTL_SHIPPED.items():
                    with open(source, "rb") as f:
                        self.assertEqual(tree[dest], f.read(), dest)
                with open(os.path.join(CTL, "hostctl.1"), "rb") as f:
                    self.assertEqual(gzip.decompress(tree["./usr/share/man/man1/hostctl.1.gz"]),
                                     f.read())
                changelog = gzip.decompress(tree["./usr/share/doc/hostctl/changelog.gz"])
                self.assertTrue(changelog.decode().startswith("hostctl (%s) " % self.version))

    def test_console_rpm(self):
        for arch, a in ARCHES.items():
            with self.subTest(arch=arch):
                path = self.path(arch, "ctl-rpm")
                out = run(["rpm", "-qip", path], text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                info = dict(re.findall(r"^([A-Za-z ]+?)\s*: (.*)$", out.stdout, re.M))
                self.assertEqual((info.get("Name"), info.get("Version"), info.get("Release"),
                                  info.get("Architecture"), info.get("License"),
                                  info.get("Group"), info.get("URL")),
                                 ("hostctl", self.version, "1", a["rpm"], "MIT",
                                  "Applications/System", HOMEPAGE))
                fmt = "[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEFLAGS:fflags} " \
                      "%{FILENAMES}\n]"
                seen = {}
                for line in run(["rpm", "-qp", "--qf", fmt, path], text=True).stdout.splitlines():
                    mode, owner, rest = line.split(" ", 2)
                    flags, name = rest.split(" ", 1) if not rest.startswith(" ") \
                        else ("", rest[1:])
                    self.assertEqual(owner, "root:root", name)
                    seen[name] = (mode, flags)
                self.assertEqual(seen, CTL_RPM_FILES)
                tree = tar_members(run(["rpm2archive", "-"], input=open(path, "rb").read())
                                   .stdout)
                self.check_binary(tree["./usr/bin/hostctl"], arch, path)
                for name, (source, _deb, dest) in CTL_SHIPPED.items():
                    with open(source, "rb") as f:
                        self.assertEqual(tree[dest], f.read(), dest)

    def console_scripts(self, arch):
        """{name: text} of the console's maintainer scripts, both formats."""
        scripts = {}
        with tempfile.TemporaryDirectory() as tmp:
            out = run(["dpkg-deb", "--control", self.path(arch, "ctl-deb"), tmp])
            self.assertEqual(out.returncode, 0, out.stderr)
            for name in ("postinst", "prerm", "postrm"):
                with open(os.path.join(tmp, name)) as f:
                    scripts["deb " + name] = f.read()
        for tag in ("PREIN", "POSTIN", "PREUN", "POSTUN"):
            scripts["rpm " + tag] = run(["rpm", "-qp", "--qf", "%{" + tag + "}",
                                         self.path(arch, "ctl-rpm")], text=True).stdout
        return scripts

    def test_console_install_remove_and_purge_with_the_account(self):
        scripts = self.console_scripts("x86_64")
        # (case, accounts there before, the tool that fails, exit 0, tools asked, words said)
        cases = [
            ("fresh", set(), None, True, ["groupadd", "useradd"], []),
            ("group and user exist", {"group", "user"}, None, True, [],
             ["reusing the existing group hostctl", "reusing the existing user hostctl"]),
            ("only the group exists", {"group"}, None, True, ["useradd"],
             ["reusing the existing group hostctl"]),
            ("groupadd fails", set(), "groupadd", False, ["groupadd"],
             ["cannot make the system group hostctl"]),
            ("useradd fails", set(), "useradd", False, ["groupadd", "useradd"],
             ["cannot make the system user hostctl"]),
        ]
        for fmt, script, args in (("deb", scripts["deb postinst"], ["configure", ""]),
                                  ("rpm", scripts["rpm PREIN"], ["1"])):
            for name, there, failing, ok, made, words in cases:
                with self.subTest(package=fmt, case=name):
                    status, calls, said = run_console_scriptlet(script, args, there, failing)
                    self.assertEqual(status == 0, ok, said)
                    self.assertEqual([c.split()[0] for c in calls
                                      if c.split()[0] in ("groupadd", "useradd")], made)
                    for w in words:
                        self.assertIn(w, said)
                    if not ok:
                        # Stopped before the service is touched: nothing half done.
                        self.assertFalse([c for c in calls if "hostctl-serve" in c], calls)
                    elif fmt == "deb":
                        self.assertIn("deb-systemd-helper enable hostctl-serve.service", calls)
                        self.assertIn("deb-systemd-invoke restart hostctl-serve.service", calls)
        # The rest of the life: started on install, stopped on removal, forgotten on purge.
        steps = [
            ("rpm POSTIN", ["1"], ["systemctl enable hostctl-serve.service",
                                   "systemctl restart hostctl-serve.service"]),
            ("rpm PREUN", ["0"], ["systemctl stop hostctl-serve.service",
                                  "systemctl disable hostctl-serve.service"]),
            ("deb prerm", ["remove"], ["deb-systemd-invoke stop hostctl-serve.service"]),
            ("deb postrm", ["remove"], ["deb-systemd-helper mask hostctl-serve.service"]),
            ("deb postrm", ["purge"], ["deb-systemd-helper purge hostctl-serve.service",
                                       "deb-systemd-helper unmask hostctl-serve.service"]),
        ]
        for name, args, wanted in steps:
            with self.subTest(script=name, args=args):
                status, calls, said = run_console_scriptlet(scripts[name], args, set(), None)
                self.assertEqual(status, 0, said)
                for call in wanted:
                    self.assertIn(call, calls)

    def test_real_x86_64_console_runs_from_the_tarball(self):
        if not RELEASE_DIST:
            self.skipTest("the stand-ins are not the console; run with --dist")
        top = "hostctl-%s-linux-x86_64" % self.version
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(self.path("x86_64", "ctl-tar")) as tar:
                tar.extractall(tmp)
            out = run([os.path.join(tmp, top, "hostctl"), "--help"], text=True, timeout=30)
            bad = run([os.path.join(tmp, top, "hostctl"), "frobnicate"], text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        self.assertIn("Usage: ", out.stdout)
        self.assertEqual((bad.returncode, bad.stderr),
                         (2, "hostctl: unknown command: frobnicate\nTry 'hostctl --help'.\n"))


def run_console_scriptlet(script, args, accounts, failing):
    """Runs one of the console's maintainer scripts against fake account tools and a fake,
    running systemd. `accounts` holds "group" and/or "user" when they exist already; `failing`
    names a tool that fails. Returns (exit status, the commands asked for, what it printed)."""
    with tempfile.TemporaryDirectory() as tmp:
        calls = os.path.join(tmp, "calls")
        bindir = os.path.join(tmp, "bin")
        os.mkdir(bindir)
        rundir = os.path.join(tmp, "run-systemd")
        os.mkdir(rundir)
        tools = {
            "getent": 'case "$1" in group) %s ;; passwd) %s ;; esac\nexit 2\n' % (
                'echo hostctl:x:998: ; exit 0' if "group" in accounts else "exit 2",
                'echo hostctl:x:998:998::/nonexistent:/usr/sbin/nologin ; exit 0'
                if "user" in accounts else "exit 2"),
        }
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke", "groupadd",
                     "useradd"):
            tools[tool] = 'echo "%s $*" >> "%s"\n%s\n' % (
                tool, calls, "exit 1" if tool == failing else "exit 0")
        for tool, body in tools.items():
            path = os.path.join(bindir, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        text = script.replace("/run/systemd/system", rundir)
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        out = run(["sh", "-c", text, "scriptlet"] + args, env=env, text=True, timeout=30)
        asked = []
        if os.path.exists(calls):
            with open(calls) as f:
                asked = f.read().splitlines()
        return out.returncode, asked, out.stdout + out.stderr


def tracked_files():
    """The files of this tree that git tracks or would track, as they are on disk."""
    out = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
              cwd=SOURCE)
    if out.returncode != 0:
        raise RuntimeError("the source is not a git checkout")
    names = [n.decode() for n in out.stdout.split(b"\0") if n]
    return [n for n in names if os.path.isfile(os.path.join(SOURCE, n))]


def scratch_repo(tmp, files, cmake_project=None):
    """A committed git checkout of the given files of this tree, and a CMakeLists.txt whose
    project() line is cmake_project when that is given."""
    repo = os.path.join(tmp, "repo")
    for rel in files:
        os.makedirs(os.path.dirname(os.path.join(repo, rel)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, rel), os.path.join(repo, rel))
    if cmake_project is not None:
        with open(os.path.join(repo, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\n%s\n" % cmake_project)
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    for argv in (["git", "init", "-q"], ["git", "add", "-A"], ["git", "commit", "-qm", "x"]):
        out = run(argv, cwd=repo, env=env, text=True)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
    return repo


def path_without(tmp, tools):
    """A PATH directory with every program of /usr/bin and /usr/sbin but the given ones."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir, exist_ok=True)
    for d in ("/usr/sbin", "/usr/bin"):
        for name in os.listdir(d):
            if name not in tools:
                link = os.path.join(bindir, name)
                if not os.path.lexists(link):
                    os.symlink(os.path.join(d, name), link)
    return bindir


class ReleaseRefusalsTest(unittest.TestCase):
    """What stops a release before anything is built, each said in one line."""

    VERSIONED = "project(hostagent VERSION 0.1.0 LANGUAGES C CXX)"
    # What release.sh reads before it builds anything.
    FILES = ["scripts/release.sh", "scripts/package.sh", "packaging/changelog"]

    def refusal(self, argv, cwd, env=None):
        out = run(argv, cwd=cwd, env=env, text=True, timeout=60)
        self.assertNotEqual(out.returncode, 0, out.stdout)
        lines = out.stderr.splitlines()
        self.assertEqual(len(lines), 1, out.stderr)
        return lines[0]

    def test_tree_and_version_checks(self):
        changelog_version = re.match(r"hostagent \(([^)]*)\)",
                                     open(os.path.join(PACKAGING, "changelog")).read()).group(1)
        # (CMakeLists.txt's project line, what to do to the tree, words the refusal holds)
        cases = [
            ("project(hostagent LANGUAGES C CXX)", None, ["no version", "VERSION X.Y.Z"]),
            ("project(hostagent VERSION 1.0 LANGUAGES C CXX)", None, ["'1.0'", "not X.Y.Z"]),
            (self.VERSIONED.replace("0.1.0", changelog_version), "untracked",
             ["not clean", "stray.txt", "commit"]),
            (self.VERSIONED.replace("0.1.0", changelog_version), "modified",
             ["not clean", "CMakeLists.txt", "commit"]),
            ("project(hostagent VERSION 9.9.9 LANGUAGES C CXX)", None,
             ["packaging/changelog", "9.9.9"]),
        ]
        for project, change, words in cases:
            with self.subTest(project=project, change=change):
                with tempfile.TemporaryDirectory() as tmp:
                    repo = scratch_repo(tmp, self.FILES, project)
                    if change == "untracked":
                        open(os.path.join(repo, "stray.txt"), "w").close()
                    elif change == "modified":
                        with open(os.path.join(repo, "CMakeLists.txt"), "a") as f:
                            f.write("# edited\n")
                    line = self.refusal(["bash", "scripts/release.sh"], repo)
                for w in words:
                    self.assertIn(w, line)
                self.assertFalse(os.path.exists(os.path.join(repo, "dist")))

    def test_missing_tools_are_named_by_package(self):
        changelog_version = re.match(r"hostagent \(([^)]*)\)",
                                     open(os.path.join(PACKAGING, "changelog")).read()).group(1)
        agent = shutil.which("true")
        # (script, its arguments, tools taken away, packages the refusal names)
        cases = [
            ("release.sh", [], {"lintian"}, ["lintian (Debian package lintian)"]),
            ("release.sh", [], {"aarch64-linux-gnu-g++"},
             ["(Debian package g++-aarch64-linux-gnu)"]),
            ("package.sh", ["--version", "0.1.0", "--arch", "x86_64", "--agent", agent],
             {"rpmbuild"}, ["rpmbuild (Debian package rpm)"]),
            ("package.sh", ["--version", "0.1.0", "--arch", "aarch64", "--agent", agent],
             {"rpmbuild", "aarch64-linux-gnu-strip"},
             ["(Debian package rpm)", "(Debian package binutils-aarch64-linux-gnu)"]),
        ]
        for script, args, taken, words in cases:
            with self.subTest(script=script, missing=sorted(taken)):
                with tempfile.TemporaryDirectory() as tmp:
                    repo = scratch_repo(tmp, self.FILES,
                                        self.VERSIONED.replace("0.1.0", changelog_version))
                    env = dict(os.environ, PATH=path_without(tmp, taken))
                    if script == "package.sh":
                        args = args + ["--out", os.path.join(tmp, "out")]
                    line = self.refusal(["bash", "scripts/" + script] + args, repo, env)
                for w in words:
                    self.assertIn(w, line)
                self.assertIn("scripts/deps.sh", line)

    def test_package_takes_only_a_static_agent_of_its_architecture(self):
        if missing_tools():
            self.skipTest("install %s (bash scripts/deps.sh)" % " ".join(missing_tools()))
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "stand_in.c")
            with open(source, "w") as f:
                f.write(STAND_IN)
            static = os.path.join(tmp, "static")
            dynamic = os.path.join(tmp, "dynamic")
            for argv in (["cc", "-static", "-o", static, source], ["cc", "-o", dynamic, source]):
                out = run(argv, text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
            # (agent, architecture asked for, words the refusal holds)
            cases = [
                (dynamic, "x86_64", ["linked dynamically"]),
                (static, "aarch64", ["not a aarch64 executable", "X86-64"]),
                (source, "x86_64", ["not an ELF file"]),
            ]
            for agent, arch, words in cases:
                with self.subTest(agent=os.path.basename(agent), arch=arch):
                    outdir = os.path.join(tmp, "out-" + arch)
                    line = self.refusal(["bash", PACKAGE_SH, "--version", "0.1.0", "--arch",
                                         arch, "--agent", agent, "--out", outdir], tmp)
                    for w in words:
                        self.assertIn(w, line)
                    self.assertFalse(os.path.exists(outdir) and os.listdir(outdir))


def main():
    global RELEASE_DIST
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", help="check the artifacts of scripts/release.sh in DIR")
    args = parser.parse_args()
    if args.dist:
        RELEASE_DIST = os.path.abspath(args.dist)
    suite = unittest.TestLoader().loadTestsFromModule(sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
