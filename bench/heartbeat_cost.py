#!/usr/bin/python3
"""What heartbeats cost: the real agent connected to the stand-in gateway and left idle while
heartbeats run. Prints the CPU time of the agent and its child processes together per heartbeat and
per minute (as a share of one core), resident memory and threads, and what the four package queries
of one heartbeat cost when asked afresh. Never fails on a number.

    /usr/bin/python3 bench/heartbeat_cost.py --agent build/orvella-agent [--minutes 5]

The package queries use this machine's own dpkg-query and package database; cec-client and tailscale
are not installed in the namespace (their runs fail at once), so the figures are the heartbeat's own.
"""

import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PACKAGES = ("orvella-agent", "kadrel", "brenthal", "orvella-lte")


def add_arguments(parser):
    parser.add_argument("--minutes", type=float, default=5.0, help="connected-idle time measured")


def fresh_package_queries(rounds=20):
    """CPU seconds of the four dpkg-query runs of one heartbeat, asked afresh (mean of rounds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(rounds):
        for name in PACKAGES:
            subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, check=False)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) / rounds


def run(ns, opts):
    gw = ns.start_gateway()
    ns.install_standin("kadrel")
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
    gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent()
    gw.wait_for_message("heartbeat", timeout=90)
    time.sleep(5)  # the first synchronisation and the player's start settle

    beats0 = len(gw.messages_of("heartbeat"))
    own0, children0 = harness.proc_cpu_ticks(agent.pid)
    started = time.monotonic()
    time.sleep(opts.minutes * 60)
    elapsed = time.monotonic() - started
    own1, children1 = harness.proc_cpu_ticks(agent.pid)
    beats = len(gw.messages_of("heartbeat")) - beats0
    status = harness.proc_status(agent.pid)

    cpu = ((own1 - own0) + (children1 - children0)) / TICK
    print(f"connected and idle {elapsed:.0f} s with {beats} heartbeats: agent and children {cpu * 1000:.0f} ms CPU "
          f"= {cpu / elapsed * 100:.3f} % of one core = {cpu / elapsed * 60 * 1000:.1f} ms per minute "
          f"(goal: at most 0.2 %)")
    if beats:
        print(f"CPU per heartbeat (everything the idle agent did, divided by the heartbeats): "
              f"{cpu / beats * 1000:.1f} ms; children {(children1 - children0) / TICK / beats * 1000:.1f} ms")
    print(f"VmRSS {status['VmRSS']}, VmHWM {status['VmHWM']}, threads {status['Threads']}")
    fresh = fresh_package_queries()
    print(f"four package queries asked afresh: {fresh * 1000:.1f} ms CPU per heartbeat "
          f"= {fresh / 30 * 100:.3f} % of one core at one heartbeat per 30 s (kept answers: asked only when "
          f"the package database changes)")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
