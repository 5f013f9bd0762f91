#!/usr/bin/python3
"""Ping/pong round trips through the real agent connected to the stand-in gateway, the agent's CPU
time per message, and its resident memory when connected and idle. Prints figures; never fails on a
number.

    /usr/bin/python3 bench/session_pingpong.py --agent build/orvella-agent [--pings 2000] [--idle 10]
"""

import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def add_arguments(parser):
    parser.add_argument("--pings", type=int, default=2000, help="sequential ping/pong round trips")
    parser.add_argument("--idle", type=float, default=10.0, help="idle seconds before the memory sample")


def run(ns, opts):
    gw = ns.start_gateway()
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
    gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent()
    gw.wait_for_message("register", timeout=60)
    agent.wait_for_log("💬 messageLoop gestartet", timeout=60)
    time.sleep(2)  # let the first synchronisation and player start settle

    own0, _ = harness.proc_cpu_ticks(agent.pid)
    started = time.monotonic()
    for _ in range(opts.pings):
        mark = gw.mark()
        gw.send_message("ping")
        gw.wait_for_message("pong", start=mark, timeout=10)
    elapsed = time.monotonic() - started
    own1, _ = harness.proc_cpu_ticks(agent.pid)

    time.sleep(opts.idle)
    status = harness.proc_status(agent.pid)
    cpu_per_msg_us = (own1 - own0) / TICK / opts.pings * 1e6
    print(f"ping/pong round trips: {opts.pings} in {elapsed:.2f} s = {opts.pings / elapsed:.0f} per second "
          f"(stand-in gateway in Python on the same machine; its own cost dominates)")
    print(f"agent CPU per ping/pong: {cpu_per_msg_us:.1f} µs ({(own1 - own0) / TICK:.2f} s for {opts.pings})")
    print(f"connected and idle {opts.idle:g} s: VmRSS {status['VmRSS']}, VmHWM {status['VmHWM']}, "
          f"threads {status['Threads']} (goal: under 8 MiB resident)")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
