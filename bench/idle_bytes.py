#!/usr/bin/python3
"""Bytes on the wire of one connected, idle agent per day, with and without permessage-deflate, and
the bytes of one reconnection with and without TLS session resumption. Prints figures; never fails
on a number.

    /usr/bin/python3 bench/idle_bytes.py --agent build/orvella-agent [--idle 600]

Runs two namespaces at once: one whose stand-in gateway accepts permessage-deflate, one whose
gateway declines it. In each the agent and the gateway talk over the namespace's loopback
interface. The gateway link's figure counts the packets to and from the gateway's ports (iptables
counters in the namespace: IP packets of both directions, headers included): what would cross a
device's uplink. The agent also talks to local programs over loopback (with no slideshow player
running, each heartbeat tries the video player's port); that never leaves a device, so it is shown
apart, with the loopback interface's total. Beside the link figure: the agent's own bytes, the TCP
payload of its gateway socket both ways (the TLS records, no packet headers), and its segments with
and without data, from the kernel's TCP_INFO. The idle window (default 10 minutes: twenty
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
# With no slideshow player running, each heartbeat's playing state asks whether a video player
# answers on this local port: loopback traffic that never reaches the gateway's link.
VIDEO_PLAYER_PORT = 9999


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


class PortCounters:
    """Packets to and from chosen TCP ports, counted by iptables rules in the namespace's OUTPUT
    chain (on loopback every packet passes it once): IP packet lengths, headers included. Groups
    the ports by name, e.g. {"gateway": (443, 3000)}."""

    CHAIN = "IDLE_BYTES"

    def __init__(self, groups):
        self.order = []
        subprocess.run(["iptables", "-w", "-N", self.CHAIN], check=True)
        subprocess.run(["iptables", "-w", "-I", "OUTPUT", "-j", self.CHAIN], check=True)
        for name, ports in groups.items():
            for port in ports:
                for match in ("--dport", "--sport"):
                    subprocess.run(["iptables", "-w", "-A", self.CHAIN, "-p", "tcp", match, str(port)], check=True)
                    self.order.append(name)

    def read(self):
        """{group: (bytes, packets)}"""
        out = subprocess.run(["iptables", "-w", "-L", self.CHAIN, "-x", "-v", "-n"],
                             capture_output=True, text=True, check=True).stdout
        rows = [line.split() for line in out.splitlines()[2:] if line.strip()]
        if len(rows) != len(self.order):
            raise RuntimeError(f"unexpected rules in {self.CHAIN}:\n{out}")
        totals = {name: (0, 0) for name in self.order}
        for name, row in zip(self.order, rows):
            b, p = totals[name]
            totals[name] = (b + int(row[1]), p + int(row[0]))
        return totals


def difference(after, before):
    return {k: (after[k][0] - before[k][0], after[k][1] - before[k][1]) for k in after}


TCP_FIELDS = ("bytes_sent", "bytes_received", "segs_out", "segs_in", "data_segs_out", "data_segs_in")


def gateway_socket():
    """The agent's side of its gateway connection, from the kernel's TCP_INFO (ss): TCP payload
    bytes (the TLS records) and segments each way. Segments without data that the agent sends on an
    idle link are keepalive probes; those it receives are the gateway's ACKs and probe answers."""
    out = subprocess.run(["ss", "-tinH", "state", "established", "( dport = :443 )"],
                         capture_output=True, text=True, check=True).stdout
    sockets = []
    for line in out.split("\n\t"):
        fields = dict(f.split(":", 1) for f in line.split() if ":" in f and f.split(":", 1)[0] in TCP_FIELDS)
        if fields:
            sockets.append({k: int(fields.get(k, 0)) for k in TCP_FIELDS})
    if len(sockets) != 1:
        raise RuntimeError(f"expected one connection to the gateway, found {len(sockets)}:\n{out}")
    return sockets[0]


def rss_kb(pid):
    return int(harness.proc_status(pid)["VmRSS"].split()[0])


def reconnection(ns, gw, agent, settle, resume, ports):
    if not resume:
        gw.forget_tls_sessions()
    before, counted_before = lo_counters(), ports.read()
    mark = len(agent.log)
    start = gw.mark()
    gw.restart(abort=True)
    gw.wait_for_message("register", timeout=60, start=start)
    agent.wait_for_log(LOOP, timeout=60, after=mark)
    time.sleep(settle)
    after, counted = lo_counters(), difference(ports.read(), counted_before)
    https = [r for r in gw.http_requests[start["requests"]:] if r.tls_new]
    return {"bytes": counted["gateway"][0], "packets": counted["gateway"][1],
            "lo_bytes": after[0] - before[0], "lo_packets": after[1] - before[1],
            "handshakes": len(https), "resumed": sum(1 for r in https if r.tls_resumed)}


def inside(ns, opts):
    deflate = opts.deflate == "yes"
    gw = ns.start_gateway(deflate=deflate)
    ports = PortCounters({"gateway": (gw.tls_port, gw.http_port), "video player port": (VIDEO_PLAYER_PORT,)})
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
    gw.pki.write_device_identity(CERT_DIR, harness.DEFAULT_DEVICE_ID)
    agent = ns.start_agent()
    gw.wait_for_message("register", timeout=60)
    agent.wait_for_log(LOOP, timeout=60)
    time.sleep(opts.settle)
    rss_connected = rss_kb(agent.pid)
    start = gw.mark()
    before, counted_before, tcp_before, t0 = lo_counters(), ports.read(), gateway_socket(), time.monotonic()
    time.sleep(opts.idle)
    after, counted, tcp_after, t1 = lo_counters(), ports.read(), gateway_socket(), time.monotonic()
    counted = difference(counted, counted_before)
    heartbeats = len([m for m in gw.messages[start["messages"]:] if m.type == "heartbeat"])
    others = len([m for m in gw.messages[start["messages"]:] if m.type != "heartbeat"])
    tcp = {k: tcp_after[k] - tcp_before[k] for k in TCP_FIELDS}
    idle = {"seconds": t1 - t0, "bytes": counted["gateway"][0], "packets": counted["gateway"][1],
            "lo_bytes": after[0] - before[0], "lo_packets": after[1] - before[1],
            "player_bytes": counted["video player port"][0], "player_packets": counted["video player port"][1],
            "heartbeats": heartbeats, "other_messages": others, "deflate": gw.connections[-1].deflate,
            "tls_bytes": tcp["bytes_sent"] + tcp["bytes_received"], "tcp": tcp,
            "rss_connected_kb": rss_connected, "rss_idle_end_kb": rss_kb(agent.pid)}
    idle["per_day"] = idle["bytes"] * 86400 / idle["seconds"]
    idle["lo_per_day"] = idle["lo_bytes"] * 86400 / idle["seconds"]
    idle["tls_per_day"] = idle["tls_bytes"] * 86400 / idle["seconds"]
    result = {"idle": idle,
              "resumed": reconnection(ns, gw, agent, opts.settle, True, ports),
              "full": reconnection(ns, gw, agent, opts.settle, False, ports)}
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

    def row(label, key, fmt="", per_heartbeat=False):
        va, vb = (key(on), key(off)) if callable(key) else (on[key], off[key])
        if per_heartbeat:
            va, vb = va / max(on["heartbeats"], 1), vb / max(off["heartbeats"], 1)
        print(f"{label:<30}{va:>16{fmt}}{vb:>16{fmt}}")

    print("one connected idle agent, heartbeats every 30 s")
    print(f"{'':<30}{'deflate':>16}{'no deflate':>16}")
    print(f"{'permessage-deflate in use':<30}{str(on['deflate']):>16}{str(off['deflate']):>16}")
    row("idle window s", "seconds", ".0f")
    row("heartbeats in window", "heartbeats")
    row("other messages in window", "other_messages")
    print("gateway link (packets to and from the gateway's ports, both directions, IP + TCP headers included)")
    row("  bytes in window", "bytes")
    row("  packets in window", "packets")
    row("  bytes per heartbeat", "bytes", ".0f", True)
    row("  packets per heartbeat", "packets", ".2f", True)
    row("  bytes per day", "per_day", ".0f")
    row("  MB per 30 days", lambda r: r["per_day"] * 30 / 1e6, ".2f")
    print("the agent's own bytes (TCP payload of its gateway socket, both directions: the TLS records)")
    row("  sent", lambda r: r["tcp"]["bytes_sent"])
    row("  received", lambda r: r["tcp"]["bytes_received"])
    row("  bytes per heartbeat", "tls_bytes", ".0f", True)
    row("  bytes per day", "tls_per_day", ".0f")
    print("segments of the gateway socket (TCP_INFO)")
    row("  agent, with data", lambda r: r["tcp"]["data_segs_out"])
    row("  agent, without data", lambda r: r["tcp"]["segs_out"] - r["tcp"]["data_segs_out"])
    row("  gateway, with data", lambda r: r["tcp"]["data_segs_in"])
    row("  gateway, without data", lambda r: r["tcp"]["segs_in"] - r["tcp"]["data_segs_in"])
    print("all loopback traffic (interface counters: IP packets, every packet once)")
    row("  bytes in window", "lo_bytes")
    row("  packets in window", "lo_packets")
    row("  bytes per day", "lo_per_day", ".0f")
    row(f"  of it local port {VIDEO_PLAYER_PORT} bytes", "player_bytes")
    row(f"  of it local port {VIDEO_PLAYER_PORT} packets", "player_packets")
    row("agent RSS connected kB", "rss_connected_kb")
    row("agent RSS idle end kB", "rss_idle_end_kb")
    print(f"with deflate / without: gateway link {on['per_day'] / off['per_day']:.3f}, the agent's own bytes "
          f"{on['tls_per_day'] / off['tls_per_day']:.3f}, all loopback traffic {on['lo_per_day'] / off['lo_per_day']:.3f}")
    print(f"resident cost of deflate (one connection): {on['rss_idle_end_kb'] - off['rss_idle_end_kb']} kB at the "
          f"end of the idle window, {on['rss_connected_kb'] - off['rss_connected_kb']} kB after connecting")
    print("one reconnection (gateway restart until the message loop runs again, playlist checked), gateway link:")
    for mode in ("yes", "no"):
        for kind in ("resumed", "full"):
            r = results[mode][kind]
            print(f"  deflate={mode:<3} {kind:<8} {r['bytes']:>8} bytes {r['packets']:>5} packets "
                  f"(all loopback {r['lo_bytes']} bytes {r['lo_packets']} packets), "
                  f"{r['handshakes']} TLS handshakes, {r['resumed']} resumed")
    return 0


if __name__ == "__main__":
    if "--inside" not in sys.argv and "--deflate" not in sys.argv:
        sys.exit(both(sys.argv[1:]))
    harness.main(inside, add_arguments)
