#!/usr/bin/python3
"""Bytes on the wire of one connected, idle agent per day, with and without permessage-deflate, and
the bytes of one reconnection with and without TLS session resumption. Prints figures; never fails
on a number.

    /usr/bin/python3 bench/idle_bytes.py --agent build/orvella-agent [--idle 600]

Runs two namespaces at once: one whose stand-in gateway accepts permessage-deflate, one whose
gateway declines it. In each the agent and the gateway talk over the namespace's loopback
interface, whose transmit counters see every packet of both directions once (headers included);
nothing else talks there during the idle window. The idle window (default 10 minutes: twenty
heartbeats) is scaled to a day. Then the gateway restarts twice, once keeping its ticket keys (the
agent resumes its sessions) and once with new ones (full handshakes); each reconnection is counted
from the restart until the agent's message loop runs again plus the settle time.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
LOOP = r"💬 messageLoop gestartet"


def add_arguments(parser):
    parser.add_argument("--idle", type=float, default=600.0, help="idle seconds (default 600)")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the message loop starts")
    parser.add_argument("--deflate", choices=("yes", "no"), help=argparse_suppress())


def argparse_suppress():
    import argparse
    return argparse.SUPPRESS


def lo_counters():
    """(transmitted bytes, packets) of the namespace's loopback interface. /proc/net/dev belongs to
    the reader's network namespace; /sys/class/net would show the namespace sysfs was mounted in."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                fields = rest.split()
                return int(fields[8]), int(fields[9])
    raise RuntimeError("no loopback interface in /proc/net/dev")


def rss_kb(pid):
    return int(harness.proc_status(pid)["VmRSS"].split()[0])


def reconnection(ns, gw, agent, settle, resume):
    if not resume:
        gw.forget_tls_sessions()
    before = lo_counters()
    mark = len(agent.log)
    start = gw.mark()
    gw.restart(abort=True)
    gw.wait_for_message("register", timeout=60, start=start)
    agent.wait_for_log(LOOP, timeout=60, after=mark)
    time.sleep(settle)
    after = lo_counters()
    https = [r for r in gw.http_requests[start["requests"]:] if r.tls_new]
    return {"bytes": after[0] - before[0], "packets": after[1] - before[1],
            "handshakes": len(https), "resumed": sum(1 for r in https if r.tls_resumed)}


def inside(ns, opts):
    deflate = opts.deflate == "yes"
    gw = ns.start_gateway(deflate=deflate)
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
    gw.pki.write_device_identity(CERT_DIR, harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent()
    gw.wait_for_message("register", timeout=60)
    agent.wait_for_log(LOOP, timeout=60)
    time.sleep(opts.settle)
    rss_connected = rss_kb(agent.pid)
    start = gw.mark()
    before, t0 = lo_counters(), time.monotonic()
    time.sleep(opts.idle)
    after, t1 = lo_counters(), time.monotonic()
    heartbeats = len([m for m in gw.messages[start["messages"]:] if m.type == "heartbeat"])
    idle = {"seconds": t1 - t0, "bytes": after[0] - before[0], "packets": after[1] - before[1],
            "heartbeats": heartbeats, "deflate": gw.connections[-1].deflate,
            "rss_connected_kb": rss_connected, "rss_idle_end_kb": rss_kb(agent.pid)}
    idle["per_day"] = idle["bytes"] * 86400 / idle["seconds"]
    result = {"idle": idle,
              "resumed": reconnection(ns, gw, agent, opts.settle, True),
              "full": reconnection(ns, gw, agent, opts.settle, False)}
    print("RESULT " + json.dumps(result), flush=True)
    return 0


def both(argv):
    procs = {mode: subprocess.Popen([sys.executable, os.path.abspath(__file__), *argv, "--deflate", mode],
                                    stdout=subprocess.PIPE, text=True) for mode in ("yes", "no")}
    results = {}
    for mode, p in procs.items():
        out, _ = p.communicate()
        lines = [line for line in out.splitlines() if line.startswith("RESULT ")]
        if p.returncode != 0 or not lines:
            print(out)
            raise SystemExit(f"the run with deflate={mode} failed (status {p.returncode})")
        results[mode] = json.loads(lines[-1][len("RESULT "):])
    on, off = results["yes"]["idle"], results["no"]["idle"]
    print("one connected idle agent, heartbeats every 30 s, loopback interface counters (both directions)")
    print(f"{'':<28}{'deflate':>16}{'no deflate':>16}")
    print(f"{'permessage-deflate in use':<28}{str(on['deflate']):>16}{str(off['deflate']):>16}")
    print(f"{'idle window s':<28}{on['seconds']:>16.0f}{off['seconds']:>16.0f}")
    print(f"{'heartbeats in window':<28}{on['heartbeats']:>16}{off['heartbeats']:>16}")
    print(f"{'bytes in window':<28}{on['bytes']:>16}{off['bytes']:>16}")
    print(f"{'packets in window':<28}{on['packets']:>16}{off['packets']:>16}")
    print(f"{'bytes per day':<28}{on['per_day']:>16.0f}{off['per_day']:>16.0f}")
    print(f"{'MB per 30 days':<28}{on['per_day'] * 30 / 1e6:>16.2f}{off['per_day'] * 30 / 1e6:>16.2f}")
    print(f"{'agent RSS connected kB':<28}{on['rss_connected_kb']:>16}{off['rss_connected_kb']:>16}")
    print(f"{'agent RSS idle end kB':<28}{on['rss_idle_end_kb']:>16}{off['rss_idle_end_kb']:>16}")
    print(f"with deflate / without: {on['per_day'] / off['per_day']:.3f}; resident cost of deflate (one "
          f"connection): {on['rss_idle_end_kb'] - off['rss_idle_end_kb']} kB at the end of the idle window, "
          f"{on['rss_connected_kb'] - off['rss_connected_kb']} kB after connecting")
    print("one reconnection (gateway restart until the message loop runs again, playlist checked):")
    for mode in ("yes", "no"):
        for kind in ("resumed", "full"):
            r = results[mode][kind]
            print(f"  deflate={mode:<3} {kind:<8} {r['bytes']:>8} bytes {r['packets']:>5} packets, "
                  f"{r['handshakes']} TLS handshakes, {r['resumed']} resumed")
    return 0


if __name__ == "__main__":
    if "--inside" not in sys.argv and "--deflate" not in sys.argv:
        sys.exit(both(sys.argv[1:]))
    harness.main(inside, add_arguments)
