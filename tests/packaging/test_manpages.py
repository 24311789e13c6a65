"""The manual pages against the programs: every option and command that hostagent and hostctl
accept is in its page, and the page names nothing that the program does not accept.

    HOSTAGENT_BIN=build/bin/hostagent HOSTCTL_BIN=build/bin/hostctl \
        python3 tests/packaging/test_manpages.py

What a program accepts is read from the program itself: its own usage text (hostctl's names
every entry of its option tables, which its unit tests hold it to).
"""

import os
import re
import subprocess
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(SOURCE, "packaging")


def program(name):
    return os.path.abspath(os.environ.get(name.upper() + "_BIN",
                                          os.path.join(SOURCE, "build", "bin", name)))


def sections(page):
    """{section name: [its lines]} of a roff page; .SS subsections belong to their .SH."""
    out, current = {}, None
    with open(page) as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r'^\.SH\s+"?([^"]+?)"?\s*$', line)
            if m:
                current = m.group(1)
                out[current] = []
            elif current:
                out[current].append(line)
    return out


def tagged(lines):
    """The tag lines of a section's .TP paragraphs, with their font requests and escapes gone."""
    tags = []
    for i, line in enumerate(lines[:-1]):
        if line.strip() == ".TP":
            tag = re.sub(r"^\.[A-Z]+\s*", "", lines[i + 1])
            tags.append(tag.replace("\\-", "-").replace('"', "").replace("\\fR", "")
                        .replace("\\fP", "").replace("\\fB", "").replace("\\fI", ""))
    return tags


def page_options(lines):
    """The options a page's section describes: every -x or --name in a paragraph's tag."""
    found = set()
    for tag in tagged(lines):
        found |= set(re.findall(r"(?<![\w-])(--?[a-z][a-z0-9-]*)", tag))
    return found


class HostagentPageTest(unittest.TestCase):
    def test_page_names_exactly_the_options_the_agent_accepts(self):
        out = subprocess.run([program("hostagent"), "-h"], capture_output=True, text=True,
                             timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(out.returncode, 0, out.stderr)
        # Each option of the usage text: "  -NAME KIND" on a line of its own.
        accepted = {"-" + m for m in re.findall(r"^  -([a-z][a-z0-9-]*)", out.stderr, re.M)}
        self.assertTrue(accepted, out.stderr)
        # -h and -help: the parser's own, whatever options there are.
        accepted |= {"-h", "-help"}
        documented = page_options(sections(os.path.join(PACKAGING, "hostagent.1"))["OPTIONS"])
        self.assertEqual(documented, accepted)
        # Every other word of a bad option is refused: the page names nothing else.
        for option in accepted - {"-h", "-help"}:
            bad = subprocess.run([program("hostagent"), option + "x"], capture_output=True,
                                 text=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual(bad.returncode, 2, option)


class HostctlPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([program("hostctl"), "--help"], capture_output=True, text=True,
                             timeout=30, stdin=subprocess.DEVNULL)
        if out.returncode != 0:
            raise AssertionError("hostctl --help: " + out.stderr)
        cls.help = out.stdout
        cls.page = sections(os.path.join(PACKAGING, "hostctl", "hostctl.1"))

    def help_commands(self):
        block = self.help.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
        return set(re.findall(r"^  ([a-z][a-z0-9-]*)", block, re.M))

    def help_options(self):
        return set(re.findall(r"^\s+(?:-h, )?(--?[a-z][a-z0-9-]*)", self.help, re.M)) | {"-h"}

    def test_page_names_every_command(self):
        commands = self.help_commands()
        self.assertIn("serve", commands)
        documented = {tag.split()[0] for tag in tagged(self.page["COMMANDS"])}
        self.assertEqual(documented, commands)

    def test_page_names_every_option(self):
        options = self.help_options()
        self.assertIn("--max-conns", options)
        self.assertEqual(page_options(self.page["OPTIONS"]), options)

    def test_every_listed_option_and_command_is_accepted(self):
        # Each run stops at a usage error after the parser has taken the option (or command)
        # it is about: one it did not know would be named as unknown.
        for option in self.help_options() - {"-h", "--help"}:
            r = subprocess.run([program("hostctl"), option, "frobnicate"], capture_output=True,
                               text=True, timeout=10, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 2, option)
            self.assertNotIn("unknown option", r.stderr, option)
        for command in self.help_commands():
            r = subprocess.run([program("hostctl"), "--timeout", "100ms", "--pid", "1",
                                "--control-group", "1", command], capture_output=True,
                               text=True, timeout=10, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 2, command)
            self.assertNotIn("unknown command", r.stderr, command)

if __name__ == "__main__":
    unittest.main()
