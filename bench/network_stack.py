#!/usr/bin/python3
"""Resident memory and shared libraries of the agent while it is connected and idle, for one or two
builds (for instance before and after a change of its network stack). Prints figures; never fails
on a number.

    /usr/bin/python3 bench/network_stack.py --agent build/orvella-agent [--before OTHER-BINARY] [--idle 10]

Each binary runs in the demo's set-up (stand-ins, the stand-in gateway with a two-image playlist):
after its playlist is synchronised and its first heartbeat is sent it idles for `--idle` seconds;
then VmRSS, the distinct shared objects mapped into it (/proc/<pid>/maps) and its threads are read.
Goal for the connected idle agent: at most 12 MiB resident.
"""

import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import demo  # noqa: E402
import harness  # noqa: E402


def add_arguments(parser):
    parser.add_argument("--before", help="a second agent binary to measure first (e.g. the previous build); "
                        "not below /tmp, which the namespace replaces")
    parser.add_argument("--idle", type=float, default=10.0, help="idle seconds after the first heartbeat")
    parser.add_argument("--detail", action="store_true", help="also print the largest resident objects, the threads and the shared objects")


def shared_objects(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
                libs.add(parts[5])
    return sorted(libs)


def resident_by_object(pid, count=14):
    """Resident kB per mapped object (the program, each library, anonymous memory, stacks), with its
    private dirty share: pages written after loading (relocations, data, heap) that only this
    process holds."""
    totals, current = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                current = parts[5] if len(parts) >= 6 else "[anonymous]"
                totals.setdefault(current, [0, 0])
            elif parts[0] == "Rss:":
                totals[current][0] += int(parts[1])
            elif parts[0] == "Private_Dirty:":
                totals[current][1] += int(parts[1])
    return sorted(((rss, dirty, what) for what, (rss, dirty) in totals.items() if rss), reverse=True)[:count]


def measure(ns, binary, idle, first, detail=False):
    ns.reset(demo.STANDINS)
    demo.install_standins(ns)
    if first:
        ns.add_address(demo.DEVICE_ADDRESS)
    demo.start_gateway(ns)
    agent = ns.start_agent(binary=binary)
    agent.wait_for_log(r"Playlist erfolgreich synchronisiert|Playlist ist bereits synchronisiert", timeout=60)
    agent.wait_for_log(r"💓", timeout=60)
    time.sleep(idle)
    status = harness.proc_status(agent.pid)
    libs = shared_objects(agent.pid)
    if detail:
        print(f"largest resident objects of {binary} (kB resident / of which private dirty):")
        for rss_kb, dirty_kb, what in resident_by_object(agent.pid):
            print(f"  {rss_kb:>8} {dirty_kb:>8}  {what}")
        names = sorted(Path(f"/proc/{agent.pid}/task/{t}/comm").read_text().strip()
                       for t in os.listdir(f"/proc/{agent.pid}/task"))
        print(f"threads: {' '.join(names)}")
        print(f"shared objects: {' '.join(os.path.basename(p) for p in shared_objects(agent.pid))}")
    rss = int(status["VmRSS"].split()[0])
    hwm = int(status["VmHWM"].split()[0])
    threads = int(status.get("Threads", "0"))
    agent.send_signal(signal.SIGTERM)
    agent.wait(60)
    ns.cleanup()
    return rss, hwm, threads, libs


def run(ns, opts):
    rows = []
    if opts.before:
        rows.append(("before", os.path.abspath(opts.before)))
    rows.append(("after" if opts.before else "agent", ns.agent_path))
    results = {}
    for i, (name, binary) in enumerate(rows):
        results[name] = measure(ns, binary, opts.idle, i == 0, opts.detail)
    print(f"connected and idle for {opts.idle:g} s after the first heartbeat (demo set-up, TZ={ns.tz}):")
    print(f"{'build':<8}{'RSS MiB':>9}{'peak MiB':>10}{'threads':>9}{'shared objects':>16}")
    for name, (rss, hwm, threads, libs) in results.items():
        print(f"{name:<8}{rss / 1024:>9.1f}{hwm / 1024:>10.1f}{threads:>9}{len(libs):>16}")
    if len(results) == 2:
        before, after = results["before"][3], results["after"][3]
        gone = sorted(os.path.basename(p) for p in set(before) - set(after))
        new = sorted(os.path.basename(p) for p in set(after) - set(before))
        print(f"no longer loaded ({len(gone)}): {' '.join(gone)}")
        if new:
            print(f"newly loaded ({len(new)}): {' '.join(new)}")
    last = list(results.values())[-1]
    print(f"goal: at most 12 MiB resident; {'met' if last[0] <= 12 * 1024 else 'not met'} ({last[0] / 1024:.1f} MiB)")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
