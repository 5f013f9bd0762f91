#!/usr/bin/python3
"""How late the real agent's event loop runs its handlers, in the end-to-end namespace. The agent
is started with ORVELLA_LOOP_PROBE=<file>: a 10 ms timer on its loop notes how late each expiry
ran (see LoopProbe in src/lifecycle.cpp). Prints p50, p99 and the maximum lateness beside the
target (p99 <= 5 ms, maximum <= 50 ms) for five cases, each against a fresh agent:

  idle            connected, playing one image, nothing asked of it
  commands        2,000 "shell" commands of `sleep 5` at once, as tests/e2e/test_load.py sends them
  preview         a live-preview session (960x540) with the stand-in grab tool and a webrtcbin peer
  sync            a synchronisation of a 100 MiB playlist (4 videos of 25 MiB) from the stand-in
                  gateway's media server
  slow gateway    the gateway stops reading the connection for 8 s while a shell command's result
                  of about 24 MB (base64 of random bytes on stdout and stderr) goes out; 3 s later,
                  behind the big result, come two `echo` commands and 1 s after them a "ping". The
                  case lasts until everything (the three results, their acks, the pong and the
                  next heartbeat) arrived after it reads again, or --patience seconds

When the loop stops running the probe altogether (no expiry for seconds before the end of a case),
the maximum is printed as "at least" the time since its last expiry. Also prints the threads the
agent's own process created per minute while idle and during the preview session (clone calls
with CLONE_THREAD made by the agent, from `perf record -e task:task_newtask`; without perf, the new
task ids seen by sampling /proc every millisecond, a lower bound), and the processes it started.
Never fails on a number.

    /usr/bin/python3 bench/loop_lateness.py --agent build/orvella-agent [--idle 60] [--preview 30]
                                            [--only idle,commands,...] [--shared]

By default the agent's and this process's sessions get a high scheduling weight against the rest
of the machine (DedicatedMachine of test_load.py); --shared leaves them competing.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import test_load  # noqa: E402
from harness import WORKSPACE  # noqa: E402
from test_downloads import MiB, SYNC_DONE, pattern  # noqa: E402

PROBE = WORKSPACE / "loop-probe.txt"
PERF_DATA = WORKSPACE / "loop-perf.data"
TARGET_P99_MS = 5.0
TARGET_MAX_MS = 50.0
CASES = ("idle", "commands", "preview", "sync", "slow")
CLONE_THREAD = 0x10000
# The probe appends what it noted about once a second; a case's samples are read this long after it.
PROBE_WRITE_WAIT = 1.5
# Seconds after the big command before the small ones: the agent has made the result by then.
BIG_RESULT_MADE = 3.0
SMALL_RESULTS_MADE = 1.0
BIG_RESULT = "head -c 9000000 /dev/urandom | base64 -w0; head -c 9000000 /dev/urandom | base64 -w0 >&2"


def add_arguments(parser):
    parser.add_argument("--idle", type=float, default=60.0, help="idle seconds (default 60)")
    parser.add_argument("--preview", type=float, default=30.0, help="seconds of the preview session (default 30)")
    parser.add_argument("--pause", type=float, default=8.0, help="seconds the slow gateway does not read (default 8)")
    parser.add_argument("--patience", type=float, default=60.0,
                        help="slow gateway: seconds after it reads again that the bench waits (default 60)")
    parser.add_argument("--only", default=",".join(CASES), help=f"cases to run, of {','.join(CASES)}")
    parser.add_argument("--shared", action="store_true", help="no scheduling preference over other processes")


def probe_env():
    PROBE.unlink(missing_ok=True)
    return {"ORVELLA_LOOP_PROBE": str(PROBE)}


class Lateness:
    """The probe's samples whose expiry was due between two time.monotonic_ns() marks."""

    def __init__(self, began_ns, ended_ns):
        time.sleep(PROBE_WRITE_WAIT)
        read_ns = time.monotonic_ns()
        samples = []
        last_due = None
        try:
            text = PROBE.read_text()
        except FileNotFoundError:
            text = ""
        for line in text.splitlines():
            fields = line.split()
            if len(fields) != 2:
                continue  # a line the probe was still writing
            due, late_us = int(fields[0]), int(fields[1])
            last_due = due if last_due is None else max(last_due, due)
            if began_ns <= due <= ended_ns:
                samples.append(late_us)
        self.samples = sorted(samples)
        # The probe writes at least every second while the loop turns; a longer silence means no
        # expiry ran since its last one: the loop was held up for at least that long by the end.
        self.blocked_ms = None
        if last_due is None or read_ns - last_due > 2.5e9 + PROBE_WRITE_WAIT * 1e9:
            since = max(last_due or 0, began_ns)
            self.blocked_ms = max(0.0, (ended_ns - since) / 1e6)
        self.seconds = (ended_ns - began_ns) / 1e9

    def quantile_ms(self, q):
        if not self.samples:
            return float("nan")
        return self.samples[min(len(self.samples) - 1, int(q * len(self.samples)))] / 1000

    def row(self, label):
        p50, p99 = self.quantile_ms(0.50), self.quantile_ms(0.99)
        worst = self.samples[-1] / 1000 if self.samples else float("nan")
        maximum = f"{worst:9.2f}"
        if self.blocked_ms is not None:
            worst = max(self.blocked_ms, 0 if worst != worst else worst)
            maximum = f">={worst:7.0f}"
        within = (p99 <= TARGET_P99_MS and worst <= TARGET_MAX_MS and self.blocked_ms is None)
        note = "" if self.blocked_ms is None else f"  (loop ran no expiry for the last {self.blocked_ms / 1000:.1f} s)"
        return (f"{label:14} {self.seconds:7.1f} s {len(self.samples):8} {p50:8.2f} {p99:8.2f} {maximum}   "
                f"{'yes' if within else 'no':>6}{note}")


HEADER = (f"{'case':14} {'length':>9} {'expiries':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>9}   {'within':>6}")


class TaskCount:
    """Threads and processes the agent's own process creates between start() and stop(): every
    clone by one of its threads, from the scheduler's task_newtask trace point (children's own
    threads do not count). Without perf, new thread ids seen by sampling /proc/PID/task."""

    def __init__(self, pid):
        self.pid = pid
        self.perf = None
        self.sampler = None

    def start(self):
        PERF_DATA.unlink(missing_ok=True)
        if shutil.which("perf"):
            self.perf = subprocess.Popen(["perf", "record", "-q", "-e", "task:task_newtask", "-p", str(self.pid),
                                          "-o", str(PERF_DATA)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(0.5)  # attached
            if self.perf.poll() is not None:
                print(f"  (perf: {self.perf.stderr.read().decode(errors='replace').strip()[:200]}; sampling instead)")
                self.perf = None
        if self.perf is None:
            self.sampler = _TaskSampler(self.pid)
            self.sampler.start()
        self.began = time.monotonic()
        return self

    def stop(self):
        """(threads, processes or None, seconds, how); processes is None when only sampled."""
        seconds = time.monotonic() - self.began
        if self.perf is not None:
            self.perf.send_signal(signal.SIGINT)
            self.perf.wait(timeout=30)
            out = subprocess.run(["perf", "script", "-i", str(PERF_DATA), "-F", "pid,trace"],
                                 capture_output=True, text=True).stdout
            threads = processes = 0
            for line in out.splitlines():
                fields = line.split()
                if not fields or not fields[0].isdigit() or int(fields[0]) != self.pid:
                    continue
                flags = next((int(f.split("=")[1], 16) for f in fields if f.startswith("clone_flags=")), 0)
                if flags & CLONE_THREAD:
                    threads += 1
                else:
                    processes += 1
            return threads, processes, seconds, "clone calls"
        self.sampler.done.set()
        self.sampler.join()
        return self.sampler.created, None, seconds, "task ids seen, a lower bound"


class _TaskSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.done = threading.Event()
        self.created = 0

    def run(self):
        task_dir = f"/proc/{self.pid}/task"
        known = set(os.listdir(task_dir))
        while not self.done.wait(0.001):
            try:
                now = set(os.listdir(task_dir))
            except OSError:
                return
            self.created += len(now - known)
            known |= now


class PrintedRows(list):
    """Each case's row is printed when it is measured."""

    def append(self, row):
        print(row, flush=True)
        super().append(row)


def task_line(label, counted):
    threads, processes, seconds, how = counted
    per_minute = 60 / max(seconds, 1e-9)
    started = "" if processes is None else f", {processes * per_minute:.0f} processes started/min"
    return (f"  {label}: {threads * per_minute:.0f} threads created/min ({threads} in {seconds:.0f} s, {how})"
            f"{started}   target 0 threads/min")


def dedicate(opts, agent):
    return None if opts.shared else test_load.DedicatedMachine(agent.pid, os.getpid())


def connected(ns):
    """A fresh agent with the probe, registered, its message loop running."""
    ns.reset()
    return test_load.connect_agent(ns, lambda: ns.start_agent(env=probe_env()))


def measure(ns, opts, agent, work):
    dedicated = dedicate(opts, agent)
    try:
        began = time.monotonic_ns()
        extra = work()
        ended = time.monotonic_ns()
        return Lateness(began, ended), extra
    finally:
        if dedicated:
            dedicated.restore()


def case_idle_and_preview(ns, opts, cases, rows, tasks):
    import preview  # bench/preview.py: the agent playing one image, the grab tool, the peer

    gw, agent = preview.start(ns, [], "standin", env=probe_env())
    time.sleep(3.0)  # the start-up work (synchronisation, VPN state, first CEC poll) settles
    if "idle" in cases:
        def idle():
            count = TaskCount(agent.pid).start()
            time.sleep(opts.idle)
            return count.stop()
        lateness, counted = measure(ns, opts, agent, idle)
        rows.append(lateness.row("idle"))
        tasks.append(task_line("connected, playing, idle", counted))
    if "preview" in cases:
        def session():
            count = TaskCount(agent.pid).start()
            r = preview.session(gw, agent, "start_preview_960", opts.preview)
            return count.stop(), r
        lateness, (counted, r) = measure(ns, opts, agent, session)
        rows.append(lateness.row("preview") + f"  ({r['frames']} frames, {r['fps']:.1f} fps)")
        tasks.append(task_line("preview session", counted))
    ns.cleanup()


def case_commands(ns, opts, rows):
    gw, agent = connected(ns)
    lateness, out = measure(ns, opts, agent, lambda: test_load.run_burst(gw, agent))
    trips = sorted(out.round_trips)
    rows.append(lateness.row("commands") + f"  (pong max {trips[-1] * 1e3:.0f} ms, {out.peak_threads} threads at peak)")
    ns.cleanup()


def case_sync(ns, opts, rows):
    ns.reset(("sudo", "kadrel"))
    gw = ns.start_gateway()
    gw.set_playlist([gw.media_item("beach.jpg", b"J" * 2048, id="item-a")])
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": test_load.GATEWAY, "tpm": False}))
    gw.pki.write_device_identity(test_load.CERT_DIR, harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent(env=probe_env())
    agent.wait_for_log(SYNC_DONE, timeout=60)
    time.sleep(2.0)
    size = 25 * MiB
    gw.set_playlist([gw.media_item(f"clip-{i}.mp4", pattern(size, f"clip-{i}"), type="video", order=i)
                     for i in range(4)])

    def sync():
        mark = len(agent.lines)
        began = time.monotonic()
        gw.send_message("playlist_updated")
        agent.wait_for_log(SYNC_DONE, timeout=300, after=mark)
        return time.monotonic() - began
    lateness, took = measure(ns, opts, agent, sync)
    rows.append(lateness.row("sync") + f"  (100 MiB in {took:.1f} s)")
    ns.cleanup()


def case_slow_gateway(ns, opts, rows):
    gw, agent = connected(ns)

    def slow():
        mark = gw.mark()
        gw.pause_reading()
        paused = time.monotonic()
        big = gw.send_command("shell", {"command": BIG_RESULT})
        # The big result is made meanwhile and waits in the agent's outgoing queue; what follows
        # comes in behind it.
        time.sleep(BIG_RESULT_MADE)
        one = gw.send_command("shell", {"command": "echo one"})
        two = gw.send_command("shell", {"command": "echo two"})
        # Their results are made meanwhile and wait behind the big one; the pong comes after them.
        time.sleep(SMALL_RESULTS_MADE)
        gw.send_message("ping")
        time.sleep(max(0.0, paused + opts.pause - time.monotonic()))
        gw.resume_reading()
        resumed = time.time()
        deadline = time.monotonic() + opts.patience
        arrived = {}

        def wait(what, type, where):
            try:
                m = gw.wait_for_message(type, timeout=max(0.0, deadline - time.monotonic()), where=where, start=mark)
                arrived[what] = m.time - resumed
            except (TimeoutError, AssertionError):
                pass
        for what, ids in (("big result", big), ("echo one", one), ("echo two", two)):
            wait(what, "command_result", lambda m, c=ids["commandId"]: m.payload["commandId"] == c)
            wait(f"ack {what}", "ack", lambda m, i=ids["messageId"]: m.data.get("messageId") == i)
        wait("pong", "pong", None)
        # The next heartbeat: one the agent made after the gateway read again, not one that waited.
        wait("heartbeat", "heartbeat", lambda m: datetime.fromisoformat(m.payload["timestamp"]).timestamp() > resumed)
        return arrived
    lateness, arrived = measure(ns, opts, agent, slow)
    expected = ("big result", "ack big result", "echo one", "ack echo one", "echo two", "ack echo two", "pong",
                "heartbeat")
    got = ", ".join(f"{w} {arrived[w]:.1f} s" if w in arrived else f"{w} NEVER" for w in expected)
    rows.append(lateness.row("slow gateway") + f"\n{'':16}after it read again: {got}"
                + ("" if agent.poll() is None else ", agent GONE"))
    ns.cleanup()


def run(ns, opts):
    cases = set(opts.only.split(","))
    unknown = cases - set(CASES)
    if unknown:
        raise SystemExit(f"unknown cases {sorted(unknown)}; of {','.join(CASES)}")
    print(f"loop lateness: a 10 ms timer on the agent's loop, how late each expiry ran; target p99 <= "
          f"{TARGET_P99_MS:g} ms and maximum <= {TARGET_MAX_MS:g} ms in every case "
          f"({os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}{', shared machine' if opts.shared else ''})",
          flush=True)
    print(HEADER, flush=True)
    rows, tasks = PrintedRows(), []
    for wanted, case in (({"idle", "preview"}, lambda: case_idle_and_preview(ns, opts, cases, rows, tasks)),
                         ({"commands"}, lambda: case_commands(ns, opts, rows)),
                         ({"sync"}, lambda: case_sync(ns, opts, rows)),
                         ({"slow"}, lambda: case_slow_gateway(ns, opts, rows))):
        if not cases & wanted:
            continue
        try:
            case()
        except Exception as e:  # a case that cannot be measured says why; the others still run
            print(f"{'/'.join(sorted(cases & wanted))}: not measured: {type(e).__name__}: {str(e)[:300]}", flush=True)
            ns.cleanup()
    if tasks:
        print("threads the agent's process created (not its children's):")
        for line in tasks:
            print(line)
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
