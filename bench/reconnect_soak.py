"""Reconnect soak: the real agent against the stand-in gateway through many connection cycles, to
show that nothing grows with them. Prints open file descriptors, threads and resident memory at the
start and the end, and their change. Never fails on a number.

    /usr/bin/python3 bench/reconnect_soak.py --agent build/orvella-agent [--cycles 300] [--full-every 10]

A cycle is one WebSocket connection. In each round of --full-every cycles the gateway closes the
registered connection (the agent waits its 5 s reconnect delay), then ends the next connections
before the device is through, in turn with a refused first frame (an "error" greeting), a closing
handshake instead of the greeting and a TCP reset instead of the greeting (the agent dials again at
once after each), and lets the last one through to ready, register and the message loop.
"""

import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

KINDS = ({"type": "error", "error": "SOMETHING_ELSE"}, "close", "reset")


def add_arguments(parser):
    parser.add_argument("--cycles", type=int, default=300, help="connection cycles (default 300)")
    parser.add_argument("--full-every", type=int, default=10,
                        help="cycles per round; the last of each round registers (default 10)")


def snapshot(pid):
    status = harness.proc_status(pid)
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return fds, int(status["Threads"]), int(status["VmRSS"].split()[0])


def run(ns, opts):
    gw = ns.start_gateway()
    ns.install_standin("kadrel")
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
    gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent()
    gw.wait_for_message("heartbeat", timeout=90)
    time.sleep(3)  # the first synchronisation and the player's start settle
    before = snapshot(agent.pid)
    started = time.monotonic()

    # One round: the gateway ends the registered connection (the agent waits its reconnect delay),
    # then refuses the next connections in the three ways, and lets the last one through.
    per_round = max(1, opts.full_every)
    cycles = 0
    while cycles < opts.cycles:
        start = gw.mark()
        for i in range(per_round - 1):
            gw.set_greeting(KINDS[(cycles + i) % len(KINDS)], once=True)
        gw.close_connection()
        gw.wait_for_message("register", timeout=120, start=start)
        made = len(gw.connections) - start["connections"]
        if made != per_round:
            print(f"expected {per_round} connections in this round, saw {made}")
        cycles += made
        if agent.poll() is not None:
            print(f"the agent ended after {cycles} cycles: {agent.describe()}")
            return 1
        if cycles // 50 != (cycles - made) // 50:
            fds, threads, rss = snapshot(agent.pid)
            print(f"cycle {cycles}: {fds} fds, {threads} threads, {rss} kB resident", flush=True)

    # Back to a settled, connected state before the last look.
    start = gw.mark()
    gw.close_connection()
    gw.wait_for_message("register", timeout=60, start=start)
    time.sleep(3)
    after = snapshot(agent.pid)
    elapsed = time.monotonic() - started
    connections = len(gw.connections)
    print(f"{cycles} connection cycles ({connections} WebSocket connections in all) in {elapsed:.0f} s")
    print(f"open file descriptors: {before[0]} -> {after[0]} ({after[0] - before[0]:+d})")
    print(f"threads:               {before[1]} -> {after[1]} ({after[1] - before[1]:+d})")
    print(f"resident memory:       {before[2]} kB -> {after[2]} kB ({after[2] - before[2]:+d} kB)")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
