#!/usr/bin/python3
"""Peak resident memory and CPU time of the real agent in the end-to-end namespace, for start-up,
an idle period and shutdown. Prints figures; never fails on a number (only when the agent cannot be
run at all).

    /usr/bin/python3 bench/agent_idle.py --agent build/orvella-agent [--idle 10] [--no-gateway]

The agent runs in the demo's set-up (stand-ins, the stand-in gateway with a two-image playlist).
Start-up is measured from the exec until `--settle` seconds after the device identifier is logged.
"Agent" CPU is the agent's own (utime+stime of /proc/<pid>/stat); "children" is the CPU of the
programs it ran and waited for (openssl, pkill, ...).
"""

import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import demo  # noqa: E402
import harness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def add_arguments(parser):
    parser.add_argument("--idle", type=float, default=10.0, help="idle seconds (default 10)")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds after the device identifier line that still count as start-up")
    parser.add_argument("--no-gateway", action="store_true", help="run without the stand-in gateway")


def kb(value):
    return int(value.split()[0])


class Sample:
    def __init__(self, pid, started):
        status = harness.proc_status(pid)
        if "VmHWM" not in status:
            raise ValueError("no memory figures: the process has exited")
        own, children = harness.proc_cpu_ticks(pid)
        self.at = time.monotonic() - started
        self.hwm, self.rss = kb(status["VmHWM"]), kb(status["VmRSS"])
        self.threads = int(status.get("Threads", "0"))
        self.own, self.children = own / TICK, children / TICK


def watch(agent, seconds=None):
    """Samples the agent every 50 ms for `seconds`, or until it exits when None. Returns the last
    sample taken and the highest VmHWM seen: the kernel updates the high-water mark lazily, so a
    single reading can lie below an earlier one."""
    last, peak = None, 0
    deadline = None if seconds is None else time.monotonic() + seconds
    while agent.poll() is None and (deadline is None or time.monotonic() < deadline):
        try:
            last = Sample(agent.pid, agent.started)
            peak = max(peak, last.hwm)
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass  # exiting: /proc/<pid> is going or already a zombie
        time.sleep(0.05)
    return last, peak


def run(ns, opts):
    # The demo's world: the stand-ins, the device's own address, the gateway with a playlist.
    missing = demo.install_standins(ns)
    ns.add_address(demo.DEVICE_ADDRESS)
    if not opts.no_gateway:
        gw = demo.start_gateway(ns)
    agent = ns.start_agent()
    agent.wait_for_log(r"Using Raspberry Pi serial number as deviceId: ", timeout=30)
    startup, startup_peak = watch(agent, opts.settle)
    idle, idle_peak = watch(agent, opts.idle)
    if agent.poll() is not None:
        raise SystemExit(f"the agent ended before the shutdown; {agent.describe()}")

    agent.send_signal(signal.SIGTERM)
    last, shutdown_peak = watch(agent)
    last = last or idle
    status = agent.wait(60)
    ended = time.monotonic() - agent.started
    usage = agent.rusage
    total_cpu = usage.ru_utime + usage.ru_stime

    print(f"orvella-agent in the end-to-end namespace (TZ={ns.tz}, "
          f"gateway: {'no' if opts.no_gateway else 'stand-in on ' + gw.url_host + ' with a playlist'}"
          f"{', missing stand-ins: ' + ' '.join(missing) if missing else ''})")
    print(f"{'phase':<14}{'wall s':>8}{'agent cpu s':>13}{'children cpu s':>16}"
          f"{'peak RSS kB':>13}{'end RSS kB':>12}{'threads':>9}")
    rows = [
        ("start-up", startup.at, startup.own, startup.children, startup_peak, startup.rss,
         startup.threads),
        (f"idle {opts.idle:g} s", idle.at - startup.at, idle.own - startup.own,
         idle.children - startup.children, idle_peak, idle.rss, idle.threads),
        ("shutdown", ended - idle.at, last.own - idle.own,
         max(total_cpu - last.own - idle.children, 0.0), shutdown_peak, last.rss, last.threads),
    ]
    for name, wall, own, children, hwm, rss, threads in rows:
        print(f"{name:<14}{wall:>8.2f}{own:>13.3f}{children:>16.3f}{hwm:>13}{rss:>12}{threads:>9}")
    # ru_maxrss is not shown: it includes the forked harness before the exec of the agent.
    print(f"total: {ended:.2f} s wall, {total_cpu:.3f} s cpu with children, peak RSS "
          f"{max(startup_peak, idle_peak, shutdown_peak)} kB (VmHWM); exit status {status}")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
