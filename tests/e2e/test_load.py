#!/usr/bin/python3
"""The real agent under a burst of long shell commands: the stand-in gateway sends 2,000 "shell"
commands of `sleep 5` as fast as it can write them while a probe sends "ping" every 100 ms. The
agent must stay up, answer every ping (printing how fast; the goal is under 1 s), acknowledge every
command and answer every one with a result: success, or failure with the reason when the command could not be started.

bench/command_burst.py runs the same burst and prints the figures (ack rate, ping round trips,
threads, memory) instead of judging them.
"""

import dataclasses
import json
import os
import statistics
import threading
import time
from typing import Optional

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
BURST = 2000
PING_EVERY = 0.1
# Every ping gets its pong while the burst lasts; a pong this late would mean the message loop had
# stalled (a ping sent early in the burst waits for the commands written before it, which takes up
# to about 10 s in a sanitizer build). How fast pongs come (the goal is under 1 s) is a figure:
# printed below and by bench/command_burst.py, since on a shared machine a latency bound is no
# pass-or-fail.
PONG_BOUND = 60.0
PONG_GOAL = 1.0
# Every command sleeps 5 s; even a slow machine has started and finished them all well before this.
RESULTS_BOUND = 180.0


@dataclasses.dataclass
class Ping:
    sent: float  # seconds after the burst began
    round_trip: Optional[float]  # None: no pong came back before the probe stopped waiting


@dataclasses.dataclass
class BurstOutcome:
    commands: list  # {"messageId", "commandId"} per command, in sending order
    began: float  # time.time() when the first command was handed to the connection
    written: float  # seconds after `began` when the last command was handed over
    acks: list  # WsMessage per command, in arrival order
    results: list  # WsMessage per command, in arrival order
    pings: list
    peak_threads: int
    peak_rss_kib: int  # VmHWM of the agent at the end
    pings_during_results: int  # pings sent while results were still outstanding

    @property
    def ack_rate(self) -> float:
        """Acknowledgements per second, from the first command sent to the last ack received."""
        return len(self.acks) / max(self.acks[-1].time - self.began, 1e-9)

    @property
    def round_trips(self) -> list:
        return [p.round_trip for p in self.pings if p.round_trip is not None]

    def describe(self) -> str:
        trips = self.round_trips
        slowest = sorted(self.pings, key=lambda p: -(p.round_trip if p.round_trip is not None else 1e9))[:5]
        return (f"{len(self.acks)} acks ({self.ack_rate:.0f}/s), {len(self.results)} results, "
                f"{len(self.pings)} pings (median {statistics.median(trips) if trips else float('nan'):.3f} s, "
                f"slowest {[(round(p.sent, 2), p.round_trip) for p in slowest]}), "
                f"peak {self.peak_threads} threads, peak RSS {self.peak_rss_kib} KiB")


class PingProbe(threading.Thread):
    """Sends "ping" every `every` seconds and times each pong: from the moment the gateway's loop
    handed the ping to the connection to the moment it received the pong. One ping is out at a
    time, so every pong belongs to the ping before it."""

    def __init__(self, gw, began: float, every: float = PING_EVERY, patience: float = 60.0):
        super().__init__(daemon=True)
        self.gw, self.began, self.every, self.patience = gw, began, every, patience
        self.pings: list[Ping] = []
        self.done = threading.Event()
        self.failure: Optional[BaseException] = None

    def run(self) -> None:
        frame = json.dumps({"type": "ping"}) + "\n"
        try:
            while not self.done.is_set():
                mark = self.gw.mark()
                sent = self.gw.send_raw(frame)
                try:
                    pong = self.gw.wait_for_message("pong", timeout=self.patience, start=mark)
                    self.pings.append(Ping(sent - self.began, pong.time - sent))
                except TimeoutError:
                    self.pings.append(Ping(sent - self.began, None))
                self.done.wait(max(0.0, sent + self.every - time.time()))
        except BaseException as e:  # reported by the test, not lost in a thread
            self.failure = e


class Sampler(threading.Thread):
    """Samples the agent's thread count every 50 ms."""

    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak_threads = 0
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.is_set():
            try:
                self.peak_threads = max(self.peak_threads, int(harness.proc_status(self.pid)["Threads"]))
            except (OSError, KeyError, ValueError):
                return
            self.done.wait(0.05)


def connect_agent(ns, start_agent):
    """A registered agent with its message loop running, and the gateway it is connected to."""
    gw = ns.start_gateway()
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
    gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
    agent = start_agent()
    gw.wait_for_message("register", timeout=30)
    agent.wait_for_log("💬 messageLoop gestartet", timeout=30)
    # The start-up work (playlist synchronisation, VPN provisioning, CEC poll) settles first.
    time.sleep(1.0)
    return gw, agent


class DedicatedMachine:
    """Gives the agent's session and this process's session (the gateway) a high scheduling weight
    against the rest of the machine for the duration, as if both had a machine of their own. The
    agent's children stay in the agent's session: the competition between the agent and the
    commands it starts, which is what the burst is about, is untouched. Without automatic process
    groups in the kernel (no /proc/PID/autogroup) nothing changes."""

    NICE = "-20"

    def __init__(self, *pids: int):
        self.saved = {}
        for pid in pids:
            path = f"/proc/{pid}/autogroup"
            try:
                with open(path) as f:
                    self.saved[path] = f.read().split("nice")[1].strip()
                with open(path, "w") as f:
                    f.write(self.NICE)
            except (OSError, IndexError):
                pass

    def restore(self) -> None:
        for path, nice in self.saved.items():
            try:
                with open(path, "w") as f:
                    f.write(nice)
            except OSError:
                pass  # the process has ended


def run_burst(gw, agent, count: int = BURST, command: str = "sleep 5", results_bound: float = RESULTS_BOUND
              ) -> BurstOutcome:
    """Sends `count` shell commands at once while the ping probe runs; returns once every command has
    its ack and its result, or raises TimeoutError (the probe has stopped either way)."""
    mark = gw.mark()
    began = time.time()
    probe = PingProbe(gw, began)
    sampler = Sampler(agent.pid)
    sampler.start()
    probe.start()
    try:
        commands = gw.send_commands([("shell", {"command": command})] * count)
        written = time.time() - began
        message_ids = {c["messageId"] for c in commands}
        command_ids = {c["commandId"] for c in commands}
        acks = gw.wait_for_messages("ack", count, timeout=results_bound, start=mark,
                                    where=lambda m: m.data.get("messageId") in message_ids)
        results = gw.wait_for_messages("command_result", count, timeout=results_bound, start=mark,
                                       where=lambda m: m.payload["commandId"] in command_ids)
        last_result = results[-1].time - began
        # The probe goes on for a moment after the last result: the agent must stay responsive
        # while the last tasks end.
        time.sleep(1.0)
    finally:
        probe.done.set()
        sampler.done.set()
        probe.join(timeout=probe.patience + 5)
        sampler.join()
    if probe.failure:
        raise probe.failure
    status = harness.proc_status(agent.pid)
    return BurstOutcome(
        commands=commands, began=began, written=written, acks=acks, results=results, pings=probe.pings,
        peak_threads=max(sampler.peak_threads, int(status["Threads"])),
        peak_rss_kib=int(status["VmHWM"].split()[0]),
        pings_during_results=sum(1 for p in probe.pings if p.sent > written and p.sent < last_result))


class Burst(AgentTestCase):
    def test_two_thousand_long_shell_commands(self):
        gw, agent = connect_agent(self.ns, self.start_agent)
        dedicated = DedicatedMachine(agent.pid, os.getpid())
        self.addCleanup(dedicated.restore)
        out = run_burst(gw, agent)
        summary = out.describe()

        self.assertIsNone(agent.poll(), f"the agent ended during the burst; {agent.describe()}")
        # The probe covered the whole burst, also the stretch where thousands of results go out.
        self.assertGreater(out.pings_during_results, 10, summary)
        late = [(round(p.sent, 2), p.round_trip) for p in out.pings
                if p.round_trip is None or p.round_trip > PONG_BOUND]
        self.assertEqual(late, [], f"pings without a pong within {PONG_BOUND} s; {summary}")

        self.assertEqual(len(out.acks), BURST)
        self.assertTrue(all(a.data.get("success") is True for a in out.acks), summary)
        self.assertEqual(len({a.data["messageId"] for a in out.acks}), BURST, "one ack per command")
        by_command = {r.payload["commandId"]: r for r in out.results}
        self.assertEqual(len(by_command), BURST, "one result per command")
        failed = []
        for result in out.results:
            data = result.payload
            if data["success"] is True:
                self.assertEqual((data["exitCode"], data["error"]), (0, ""), data)
                # It really slept: nothing can finish `sleep 5` sooner than 5 s after the burst began.
                self.assertGreaterEqual(result.time - out.began, 5.0, data)
            else:
                self.assertIs(data["success"], False, data)
                self.assertTrue(data.get("error"), f"a failed command names no reason: {data}")
                failed.append(data["error"])
        over_goal = sum(1 for t in out.round_trips if t > PONG_GOAL)
        print(f"\n  burst: {summary}; {over_goal} of {len(out.pings)} pongs slower than {PONG_GOAL:g} s; "
              f"{len(failed)} could not start"
              f"{': ' + repr(sorted(set(failed))[:3]) if failed else ''}")

        # Afterwards the agent is as before: a new command runs and answers.
        ids = gw.send_command("shell", {"command": "echo after"})
        data = gw.wait_for_command_result(ids["commandId"], timeout=30).payload
        self.assertEqual((data["success"], data["stdout"]), (True, "after\n"), data)


if __name__ == "__main__":
    harness.main()
