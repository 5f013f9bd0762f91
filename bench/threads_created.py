#!/usr/bin/python3
"""Threads the real agent creates, counted while it is connected, playing and idle, and during a
live preview session. Prints figures; never fails on a number.

    /usr/bin/python3 bench/threads_created.py --agent build/orvella-agent [--idle 60] [--preview 25]

The agent runs as in bench/preview.py (stand-ins, the stand-in gateway with a one-image playlist,
the slideshow player running). For each phase strace follows every thread of the agent and notes
its clone calls: a call with CLONE_THREAD made by one of the agent's threads is a thread created
(the programs the agent starts are followed too, but neither their processes nor their own
threads count). Printed per phase: threads created, the same per minute, and the threads alive
at its end (the loop's thread and the blocking pool's threads that exist by then). strace slows
what it follows; the counts do not depend on that.
"""

import re
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import preview as preview_bench  # noqa: E402
from harness import WORKSPACE  # noqa: E402

CALL = re.compile(r"^(\d+)\s+(?:(clone3?)\((.*?)(?:<unfinished \.\.\.>|\)\s+=\s+(-?\d+).*)|"
                  r"<\.\.\. (clone3?) resumed>.*\)\s+=\s+(-?\d+).*)$")


def add_arguments(parser):
    parser.add_argument("--idle", type=float, default=60.0, help="seconds connected, playing and idle (default 60)")
    parser.add_argument("--preview", type=float, default=25.0,
                        help="seconds of a preview session (default 25; a session ends by itself after 30)")


def tasks(pid):
    return {int(t.name) for t in Path(f"/proc/{pid}/task").iterdir()}


class CloneCounter:
    """strace on the agent for one phase; count() parses its record once it has detached."""

    def __init__(self, pid):
        self.pid = pid
        self.record = WORKSPACE / f"clones-{time.monotonic_ns()}.txt"
        self.agent_tids = tasks(pid)
        self.proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-e", "signal=none",
                                      "-o", str(self.record), "-p", str(pid)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Attached to every thread once each shows up as traced.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if all(self._traced(t) for t in tasks(pid)):
                break
            time.sleep(0.05)
        else:
            raise SystemExit(f"strace did not attach: {self.proc.stderr.read1().decode()}")

    def _traced(self, tid):
        try:
            status = Path(f"/proc/{self.pid}/task/{tid}/status").read_text()
        except FileNotFoundError:
            return True
        return re.search(r"^TracerPid:\s+[1-9]", status, re.M) is not None

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        return self.count()

    def count(self):
        created = 0
        agent = set(self.agent_tids)
        pending = {}  # tid -> flags of an unfinished clone call
        for line in self.record.read_text().splitlines():
            m = CALL.match(line)
            if not m:
                continue
            tid = int(m.group(1))
            if m.group(2):
                flags, result = m.group(3), m.group(4)
                if result is None:
                    pending[tid] = flags
                    continue
            else:
                flags, result = pending.pop(tid, ""), m.group(6)
            if "CLONE_THREAD" in flags and tid in agent and int(result) > 0:
                created += 1
                agent.add(int(result))
        self.record.unlink(missing_ok=True)
        return created


def threads_alive(pid):
    return int(harness.proc_status(pid)["Threads"])


def run(ns, opts):
    gw_holder = []
    gw, agent = preview_bench.start(ns, gw_holder, "standin")
    time.sleep(5.0)  # the first heartbeat, the first polls and checks are behind it
    print("threads created by orvella-agent (strace on every thread of the agent; its children not counted)")
    print(f"{'phase':<34}{'seconds':>8}{'created':>9}{'per minute':>12}{'alive at end':>14}")

    def row(name, seconds, created, alive):
        print(f"{name:<34}{seconds:>8.1f}{created:>9}{created * 60 / seconds:>12.1f}{alive:>14}", flush=True)

    counter = CloneCounter(agent.pid)
    began = time.monotonic()
    time.sleep(opts.idle)
    created = counter.stop()
    row("connected, playing, idle", time.monotonic() - began, created, threads_alive(agent.pid))

    import preview_peer
    peer = preview_peer.WebRTCPeer()
    viewer = gw.add_preview_viewer(peer.deliver)
    peer.send = viewer.send
    result = preview_bench.command(gw, "start_preview_640")
    if not result.get("success"):
        raise SystemExit(f"start_preview_640: {result}")
    time.sleep(2.0)  # frames flow
    counter = CloneCounter(agent.pid)
    began = time.monotonic()
    time.sleep(opts.preview)
    created = counter.stop()
    seconds = time.monotonic() - began
    alive = threads_alive(agent.pid)
    preview_bench.command(gw, "stop_preview")
    frames = peer.frames
    viewer.close()
    peer.close()
    row(f"preview session ({frames} frames seen)", seconds, created, alive)
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
