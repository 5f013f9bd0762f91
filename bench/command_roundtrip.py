#!/usr/bin/python3
"""Round trip of a remote command through the real agent, next to the bare cost of the process it
runs. The stand-in gateway sends "shell" commands with `true`, one at a time, and times
command -> ack and command -> command_result; the reference is `sh -c true` spawned and waited for
with posix_spawn from the same process. Prints figures; never fails on a number.

    /usr/bin/python3 bench/command_roundtrip.py --agent build/orvella-agent [--runs 200]
"""

import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

CERT_DIR = "/etc/orvella/certs/127.0.0.1"


def add_arguments(parser):
    parser.add_argument("--runs", type=int, default=200, help="measured commands (default 200)")
    parser.add_argument("--warmup", type=int, default=20, help="unmeasured commands first (default 20)")


def spawn_true():
    pid = os.posix_spawn("/bin/sh", ["sh", "-c", "true"], os.environ)
    os.waitpid(pid, 0)


def ms(values):
    return f"median {statistics.median(values) * 1e3:7.3f} ms   mean {statistics.fmean(values) * 1e3:7.3f} ms   " \
           f"p90 {sorted(values)[int(len(values) * 0.9)] * 1e3:7.3f} ms"


def run(ns, opts):
    gw = ns.start_gateway()
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
    gw.pki.write_device_identity(CERT_DIR, harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent()
    gw.wait_for_message("register", timeout=30)
    agent.wait_for_log("💬 messageLoop gestartet", timeout=30)
    time.sleep(1.0)  # let the start-up work (playlist, VPN, CEC poll) settle

    # Round trips and bare spawns take turns, so load from elsewhere on the machine spreads over both.
    trips, acks, spawns, pongs = [], [], [], []
    for i in range(opts.warmup + opts.runs):
        # The transport alone: a "ping" message answered by "pong" in the agent's message loop.
        mark = gw.mark()
        sent = time.time()
        gw.send_message("ping")
        pong = gw.wait_for_message("pong", timeout=10, start=mark)
        if i >= opts.warmup:
            pongs.append(pong.time - sent)

        mark = gw.mark()
        sent = time.time()
        ids = gw.send_command("shell", {"command": "true"})
        result = gw.wait_for_command_result(ids["commandId"], timeout=10, start=mark)
        if result.payload.get("success") is not True:
            print(f"command failed: {result.payload}")
            return 1
        t0 = time.monotonic()
        spawn_true()
        spawned = time.monotonic() - t0
        if i >= opts.warmup:
            # Both as the gateway recorded the frames' arrival.
            trips.append(result.time - sent)
            ack = next(m for m in gw.messages[mark["messages"]:] if m.type == "ack")
            acks.append(ack.time - sent)
            spawns.append(spawned)

    ratio = statistics.median(trips) / statistics.median(spawns)
    own = statistics.median(trips) - statistics.median(pongs)
    print(f"command round trip (shell `true`, {opts.runs} runs, stand-in gateway on loopback, mutual TLS)")
    print(f"  ping -> pong (transport):  {ms(pongs)}")
    print(f"  command -> ack:            {ms(acks)}")
    print(f"  command -> command_result: {ms(trips)}")
    print(f"  bare `sh -c true` spawn:   {ms(spawns)}")
    print(f"  ratio round trip / spawn (medians): {ratio:.2f}  (goal under 1.5)")
    print(f"  round trip less transport, / spawn: {own / statistics.median(spawns):.2f}")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
