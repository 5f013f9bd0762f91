#!/usr/bin/python3
"""Start-up and shutdown of the real agent: version query, device identity, option errors, signal
handling and the log line format."""

import datetime
import signal
import subprocess
import time
import zoneinfo

import harness
from harness import DEFAULT_DEVICE_ID, LOG_LINE, AgentTestCase

VERSION_LINE = b"orvella-agent version 1.0.46\n"
DEVICE_ID_LINE = r"Using Raspberry Pi serial number as deviceId: (\S+)$"
NO_SERIAL_LINE = "Could not read Raspberry Pi serial number. Device ID cannot be determined."
SHUTDOWN_BEGIN = "Shutdown signal received, cleaning up..."
SHUTDOWN_END = "Shutdown complete"
HELP_TEXTS = ("Path to config file (JSON)", "Gateway WebSocket URL", "Client certificate file",
              "Client key file", "CA certificate file", "Display name for device", "Software version")


class VersionQuery(AgentTestCase):
    def test_prints_version_before_reading_anything(self):
        # Without a serial and with a broken configuration file, anything the agent read before
        # answering would show up as a warning or as exit status 1.
        self.ns.set_serial(None)
        self.ns.write_file("/etc/orvella/agent.json", "{not json")
        for args in (["-v"], ["--version"], ["-gateway-url", "x", "-v"],
                     ["-display-name=Lobby", "--version"], ["-version", "2.0", "-v"]):
            with self.subTest(args=args):
                agent = self.start_agent(*args)
                self.assertExitStatus(agent, 0, timeout=10)
                self.assertEqual(agent.stdout, VERSION_LINE)
                self.assertEqual(agent.lines, [], agent.describe())

        # The same namespace without the query: the file is read and its fault reported, which
        # shows the silence above is not an accident of the set-up.
        agent = self.start_agent("-h")
        self.assertExitStatus(agent, 0, timeout=10)
        agent.wait_for_log(r"Warning: Could not parse config file /etc/orvella/agent\.json: ")


class Options(AgentTestCase):
    def test_help_prints_summary_and_exits_0(self):
        for flag in ("-h", "--help", "-help"):
            with self.subTest(flag=flag):
                agent = self.start_agent(flag)
                self.assertExitStatus(agent, 0, timeout=10)
                self.assertEqual(agent.stdout, b"")
                text = "\n".join(agent.lines)
                for help_text in HELP_TEXTS:
                    self.assertIn(help_text, text)
                self.assertEqual(agent.index_of("deviceId"), -1, agent.describe())

    def test_option_errors_exit_2_with_summary(self):
        cases = [
            (["-nonsense"], "nonsense"),
            (["-config"], "config"),  # a missing value, also when it is the last argument
            (["-gateway-url"], "gateway-url"),
            (["-version"], "version"),  # one dash: the option that needs a value, not the query
            (["-display-name", "Lobby", "--bogus=1"], "bogus"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                agent = self.start_agent(*args)
                self.assertExitStatus(agent, 2, timeout=10)
                self.assertEqual(agent.stdout, b"")
                text = "\n".join(agent.lines)
                self.assertIn(named, text)
                self.assertIn("Gateway WebSocket URL", text)
                self.assertEqual(agent.index_of("deviceId"), -1, agent.describe())


class DeviceIdentity(AgentTestCase):
    def test_device_id_from_cpuinfo_or_device_tree(self):
        cases = [
            ("cpuinfo serial", harness.DEFAULT_SERIAL, None, DEFAULT_DEVICE_ID),
            ("0x prefix", "0x1A2B", None, "pi-1a2b"),
            ("zero serial, device tree", "0000000000000000", b"10000000abcdef12\x00",
             DEFAULT_DEVICE_ID),
            ("no serial line, device tree", None, b"00000000CAFE0001\n\x00", "pi-00000000cafe0001"),
        ]
        for name, serial, device_tree, device_id in cases:
            with self.subTest(name):
                self.ns.reset()
                self.ns.set_serial(serial)
                if device_tree is not None:
                    self.ns.set_device_tree_serial(device_tree)
                agent = self.start_agent()
                self.assertEqual(agent.wait_for_log(DEVICE_ID_LINE).group(1), device_id)
                self.assertIsNone(agent.poll(), agent.describe())

    def test_no_serial_exits_1(self):
        for name, serial in (("no serial line", None), ("sixteen zeros", "0000000000000000")):
            with self.subTest(name):
                self.ns.set_serial(serial)
                agent = self.start_agent()
                self.assertExitStatus(agent, 1, timeout=10)
                self.assertIn(NO_SERIAL_LINE, agent.messages, agent.describe())
                self.assertEqual(agent.index_of("deviceId"), -1, agent.describe())


class Shutdown(AgentTestCase):
    def test_signal_runs_orderly_shutdown(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                agent = self.start_agent()
                agent.wait_for_log(DEVICE_ID_LINE)
                time.sleep(0.5)  # let the start-up tasks get going
                agent.send_signal(sig)
                self.assertExitStatus(agent, 0)
                messages = agent.messages
                self.assertIn(SHUTDOWN_BEGIN, messages, agent.describe())
                self.assertEqual(messages[-1], SHUTDOWN_END, agent.describe())
                self.assertEqual(messages.count(SHUTDOWN_BEGIN), 1, agent.describe())

    def test_second_signal_does_not_cut_shutdown_short(self):
        # Media players that ignore SIGTERM keep the shutdown busy for seconds; they must still
        # be killed by name, and the second SIGTERM in the middle must change nothing.
        decoys = {name: self.ns.start_decoy(name, ignore_term=True)
                  for name in ("kadrel", "vlc", "cvlc")}
        agent = self.start_agent()
        agent.wait_for_log(DEVICE_ID_LINE)
        time.sleep(0.5)
        agent.terminate()
        begin = agent.wait_for_log(r" " + SHUTDOWN_BEGIN.replace(".", r"\.") + "$")
        self.assertTrue(begin)
        time.sleep(0.5)
        self.assertIsNone(agent.poll(), "shutdown ended before the second signal: "
                          + agent.describe())
        agent.terminate()
        self.assertExitStatus(agent, 0)
        messages = agent.messages
        self.assertEqual(messages[-1], SHUTDOWN_END, agent.describe())
        self.assertEqual(messages.count(SHUTDOWN_BEGIN), 1, agent.describe())
        for name, decoy in decoys.items():
            try:
                status = decoy.wait(5)
            except subprocess.TimeoutExpired:
                status = None
            self.assertEqual(status, -signal.SIGKILL, f"{name} not killed; {agent.describe()}")


class LogFormat(AgentTestCase):
    def test_lines_carry_local_time_of_tz(self):
        # Offsets +05:45 and -03:30/-02:30: neither can pass as UTC, the host zone or each other.
        for zone in ("Asia/Kathmandu", "America/St_Johns"):
            with self.subTest(zone=zone):
                agent = self.start_agent(env={"TZ": zone})
                agent.wait_for_log(DEVICE_ID_LINE)
                now = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).replace(tzinfo=None)
                time.sleep(0.5)
                agent.terminate()  # the shutdown lines are checked too
                self.assertExitStatus(agent, 0)
                lines = agent.lines
                self.assertTrue(lines)
                for text in lines:
                    self.assertRegex(text, LOG_LINE)
                first = LOG_LINE.match(lines[0])
                stamp = datetime.datetime(*(int(first.group(i)) for i in range(1, 7)))
                self.assertLess(abs((stamp - now).total_seconds()), 5,
                                f"log time {stamp} vs. local time {now} in {zone}")


if __name__ == "__main__":
    harness.main()
