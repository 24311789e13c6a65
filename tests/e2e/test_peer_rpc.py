"""The agent against a server whose framing is a third-party JSON-RPC library."""

import os
import socket
import time
import unittest

from agent_process import LOG_LINE, AgentProcess, agent_path, build_arch, project_version
from host_facts import boot_id, first_ipv4, machine_id, os_pretty_name, stat_btime
from peer import ABSENT, Listener


class ConnectedAgentTest(unittest.TestCase):
    """One agent connected to the peer for the whole class; heartbeats pile up meanwhile."""

    @classmethod
    def setUpClass(cls):
        cls.listener = Listener()
        cls.addClassCleanup(cls.listener.close)
        cls.agent = AgentProcess(cls.listener.address)
        cls.addClassCleanup(cls.agent.stop)
        cls.link = cls.listener.accept()
        cls.addClassCleanup(cls.link.close)

    def test_ping_answers_pong_under_numeric_and_string_ids(self):
        for request_id in (1001, "abc", -5):
            with self.subTest(id=request_id):
                resp = self.link.call("ping", request_id=request_id)
                self.assertEqual(resp, {"id": request_id, "result": "pong", "jsonrpc": "2.0"})

    def test_notification_gets_no_answer(self):
        self.link.send({"jsonrpc": "2.0", "method": "ping"})
        self.link.send({"jsonrpc": "2.0", "id": None, "method": "ping"})
        # The link handles messages in order, so once this is answered the two above were seen.
        self.assertEqual(self.link.call("ping")["result"], "pong")
        self.assertEqual(self.link.unexpected(), [])

    def test_os_info_describes_this_host(self):
        for params in (ABSENT, None, {"any": [1, 2]}):
            with self.subTest(params=params):
                result = self.link.call("system.os_info", params)["result"]
                self.assertEqual(list(result), ["hostname", "os", "arch", "cpus"])
                self.assertEqual(result["hostname"], socket.gethostname())
                self.assertEqual(result["os"], "linux")
                # The machine the agent was built for, which is not this interpreter's in a
                # cross build run under an emulator.
                self.assertEqual(result["arch"], build_arch(agent_path()))
                # The agent inherits this process's affinity mask.
                self.assertEqual(result["cpus"], len(os.sched_getaffinity(0)))

    def test_identity_describes_this_host(self):
        want = {
            "machine_id": machine_id(),
            "boot_id": boot_id(),
            "agent_version": project_version(),
            "kernel": os.uname().release,
            "os_name": os_pretty_name(),
            "boot_time": stat_btime(),
        }
        for params in (ABSENT, None, {"any": [1, 2]}):
            with self.subTest(params=params):
                result = self.link.call("system.identity", params)["result"]
                self.assertEqual(list(result), list(want))
                self.assertEqual(result, want)

    def test_unknown_method_is_method_not_found(self):
        resp = self.link.call("no.such.method", {"x": 1})
        self.assertEqual(resp["error"]["code"], -32601)
        self.assertEqual(resp["error"]["message"], "method not found: no.such.method")
        self.assertNotIn("result", resp)
        # The link survives the error.
        self.assertEqual(self.link.call("ping")["result"], "pong")

    def test_scan_params_errors_and_empty_selections(self):
        resp = self.link.call("process.scan")
        self.assertEqual(resp["error"], {"code": -32602, "message": "params is required"})
        resp = self.link.call("process.scan", {"rule": {"pids": ["1"]}})
        self.assertEqual(resp["error"]["code"], -32602)
        self.assertTrue(resp["error"]["message"].startswith("json: cannot unmarshal "),
                        resp["error"]["message"])
        for params in (None, {}, {"rule": {}}, {"rule": {"pids": [2147483647]}}):
            with self.subTest(params=params):
                resp = self.link.call("process.scan", params)
                self.assertEqual(resp["result"], {"processes": None})

    def test_scan_finds_the_agent_and_its_link(self):
        """The agent's own record holds the very socket this peer accepted."""
        by_pid = self.link.call("process.scan", {"rule": {"pids": [self.agent.pid]}})
        rule = {"process_name": "HOSTAGENT", "arg_keyword": "-server " + self.listener.address}
        by_rule = self.link.call("process.scan", {"rule": {"cmd_line_rules": [rule]}})
        for resp in (by_pid, by_rule):
            procs = resp["result"]["processes"]
            self.assertEqual([p["pid"] for p in procs], [self.agent.pid])
            proc = procs[0]
            self.assertEqual(list(proc), ["pid", "name", "cmdline", "cpu_percent",
                                          "memory_percent", "status", "create_time",
                                          "connections"])
            self.assertEqual(proc["name"], "hostagent")
            self.assertEqual(proc["cmdline"], " ".join(self.agent.argv))
            self.assertIn(proc["status"], ("sleep", "running"))
            self.assertEqual(proc["create_time"] % 1000, 0)
            self.assertLess(abs(proc["create_time"] / 1000 - time.time()), 600)
            link = [c for c in proc["connections"]
                    if c["remoteaddr"] == {"ip": "127.0.0.1", "port": self.listener.port}]
            self.assertEqual(len(link), 1, proc["connections"])
            self.assertEqual(link[0]["family"], socket.AF_INET)
            self.assertEqual(link[0]["type"], socket.SOCK_STREAM)
            self.assertEqual(link[0]["status"], "ESTABLISHED")
            self.assertEqual(link[0]["localaddr"]["ip"], first_ipv4())

    def test_heartbeats_arrive_every_five_seconds(self):
        beats = self.link.notifications("system.heartbeat", 2, timeout=30)
        first_at, first = beats[0]
        # About 5 s after start; the slack covers a loaded machine.
        self.assertGreater(first_at - self.agent.started, 3.0)
        self.assertLess(first_at - self.agent.started, 15.0)
        # The ticks come from a fixed 5 s schedule: their arrivals and their time stamps are
        # 5 s apart, give or take a late send.
        self.assertGreater(beats[1][0] - first_at, 4.0)
        self.assertLess(beats[1][0] - first_at, 7.0)
        self.assertIn(beats[1][1]["params"]["timestamp"] - first["params"]["timestamp"], (4, 5, 6))
        self.assertEqual(first["jsonrpc"], "2.0")
        self.assertNotIn("id", first)
        params = first["params"]
        self.assertEqual(list(params), ["timestamp", "client_id", "load"])
        self.assertEqual(params["client_id"], "cli-client-1")
        self.assertEqual(params["load"], 0)
        self.assertIsInstance(params["timestamp"], int)
        self.assertLess(abs(params["timestamp"] - time.time()), 15)

    def test_log_lines_carry_date_and_time(self):
        self.agent.wait_log("Connected to server")
        for line in self.agent.lines():
            self.assertRegex(line, LOG_LINE)


if __name__ == "__main__":
    unittest.main()
