#!/usr/bin/python3
"""The agent under a service manager's notification socket: "READY=1" once the start-up tasks
run, "WATCHDOG=1" at a quarter of the interval from WATCHDOG_USEC while the run loop makes
progress (connected and idle, or waiting out a reconnection back-off), none while the event loop's
thread is held still, and "STOPPING=1" when shutdown begins.

The loop is held still honestly: the test traces that one thread (PTRACE_SEIZE, then
PTRACE_INTERRUPT) while the rest of the process runs on."""

import ctypes
import json
import os
import socket
import threading
import time

import harness
from harness import DEFAULT_DEVICE_ID, WORKSPACE, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
INTERVAL = 4.0  # WATCHDOG_USEC, in seconds
PERIOD = INTERVAL / 4

PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
WALL = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long


def _ptrace(request, tid):
    if _libc.ptrace(request, tid, None, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"ptrace({request:#x}, {tid}): {os.strerror(err)}")


class NotifySocket:
    """A stand-in for the service manager's end: a datagram socket that records every message."""

    def __init__(self, path):
        self.path = str(path)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.records = []  # (monotonic time, text)
        self._lock = threading.Lock()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            with self._lock:
                self.records.append((time.monotonic(), data.decode()))

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()

    def times(self, text, since=0.0, until=float("inf")):
        with self._lock:
            return [t for t, m in self.records if m == text and since <= t <= until]

    def texts(self):
        with self._lock:
            return [m for _, m in self.records]


class Service(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.notify = NotifySocket(WORKSPACE / "notify.sock")
        self.addCleanup(self.notify.close)

    def start_service_agent(self):
        env = {"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": str(int(INTERVAL * 1e6))}
        return self.start_agent(env=env)

    def connected_agent(self):
        self.gw = self.ns.start_gateway()
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        agent = self.start_service_agent()
        self.gw.wait_for_message("register", timeout=30)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=30)
        return agent

    def assertKeptAlive(self, since, until):
        """WATCHDOG=1 came about every PERIOD in [since, until], never a whole INTERVAL apart."""
        beats = self.notify.times("WATCHDOG=1", since, until)
        self.assertGreaterEqual(len(beats), int((until - since) / PERIOD) // 2, beats)
        gaps = [b - a for a, b in zip([since, *beats], [*beats, until])]
        self.assertLess(max(gaps), INTERVAL, gaps)

    def test_ready_after_start_then_watchdog_while_connected_and_idle(self):
        agent = self.connected_agent()
        harness.wait_until(lambda: self.notify.times("READY=1"), 10, "READY=1")
        # READY=1 is the first word, once: the tasks had been started when it was sent.
        self.assertEqual(self.notify.texts()[0], "READY=1")
        self.assertEqual(self.notify.texts().count("READY=1"), 1)
        # Connected, and no message for several intervals: the idle message loop still counts.
        start = time.monotonic()
        time.sleep(3 * INTERVAL)
        self.assertKeptAlive(start, time.monotonic())
        agent.terminate()
        harness.wait_until(lambda: self.notify.times("STOPPING=1"), 10, "STOPPING=1")
        self.assertExitStatus(agent, 0)

    def test_watchdog_through_reconnection_back_off(self):
        # No gateway: the run loop's second wait is drawn from [5 s, 10 s], longer than the interval.
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
        agent = self.start_service_agent()
        agent.wait_for_log("Connection error", timeout=30)
        agent.wait_for_log("Connection error", timeout=30, after=agent.index_of("Connection error") + 1)
        start = time.monotonic()
        seen = sum(1 for line in agent.log if "Connection error" in line.message)
        agent.wait_for_log("Connection error", timeout=30, after=len(agent.log))
        self.assertEqual(seen, 2, agent.describe())
        self.assertKeptAlive(start, time.monotonic())
        self.assertGreater(time.monotonic() - start, INTERVAL)

    def test_no_watchdog_while_the_run_loop_is_held(self):
        agent = self.connected_agent()
        # The event loop runs on the process's first thread, whose id is the process id.
        tid = agent.pid
        harness.wait_until(lambda: len(self.notify.times("WATCHDOG=1")) >= 2, 10, "watchdog running")

        _ptrace(PTRACE_SEIZE, tid)
        try:
            _ptrace(PTRACE_INTERRUPT, tid)
            os.waitpid(tid, WALL)
            held = time.monotonic()
            # The loop's last beat is at most a tick old: after half the interval and one period
            # the watchdog has judged it stale, and says nothing more.
            quiet_from = held + INTERVAL / 2 + PERIOD + 0.5
            time.sleep(quiet_from - held + 2 * INTERVAL)
            quiet_until = time.monotonic()
            self.assertEqual(self.notify.times("WATCHDOG=1", quiet_from, quiet_until), [])
            # Only that thread stood still: the rest of the process ran on.
            self.assertIsNone(agent.poll())
        finally:
            _ptrace(PTRACE_DETACH, tid)
        released = time.monotonic()
        harness.wait_until(lambda: self.notify.times("WATCHDOG=1", released), 2 * INTERVAL,
                           "WATCHDOG=1 after the run loop runs again")
        start = self.gw.mark()
        self.gw.send_message("ping", message_id="after-hold")
        self.gw.wait_for_message("pong", start=start)


if __name__ == "__main__":
    harness.main()
