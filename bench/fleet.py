#!/usr/bin/python3
"""A fleet behind one stand-in gateway that goes away and comes back: N real agents, each in
network and mount namespaces of its own (own address on a shared bridge, own serial number, own
configuration and certificate), one gateway. The gateway stops abruptly (every connection reset,
the listeners closed), stays away for the outage, and starts again with its session ticket keys
(or, with --forget-sessions, new ones).
Prints, for today's fixed waits (the agent's "fixedReconnectWaits" switch, for comparison only)
and the drawn ones side by side: the per-second histogram of connection attempts (bootstrap
requests) and TLS handshakes after the return, the busiest second's share of the agents' first
attempts, the times until 50/95/100 % are registered again, full and resumed handshakes, and the
gateway's CPU time. Prints figures; never fails on a number.

    /usr/bin/python3 bench/fleet.py --agent build/orvella-agent [--agents 100] [--outage 10 --outage 60]
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

GATEWAY_IP = "10.99.0.1"
BRIDGE = "flbr0"
TICK = os.sysconf("SC_CLK_TCK")
LOOP = r"💬 messageLoop gestartet"


def add_arguments(parser):
    parser.add_argument("--agents", type=int, default=100, help="number of agents (default 100)")
    parser.add_argument("--outage", type=float, action="append", help="outage seconds (default 10 and 60)")
    parser.add_argument("--observe", type=float, default=150.0, help="seconds watched after each return")
    parser.add_argument("--settle", type=float, default=40.0, help="connected seconds before each outage")
    parser.add_argument("--modes", default="fixed,jittered", help="fixed,jittered (default both)")
    parser.add_argument("--forget-sessions", action="store_true",
                        help="the gateway comes back with new ticket keys: no session from before the outage resumes")


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


class Fleet:
    """The agents' namespaces and identities (made once) and the running agents of one mode."""

    def __init__(self, ns, gw, count):
        self.ns, self.gw, self.count = ns, gw, count
        self.root = harness.WORKSPACE / "fleet"
        self.agents = []
        self.ids = []
        for i in range(count):
            self._make(i)

    def _make(self, i):
        name = f"fl{i}"
        d = self.root / name
        for sub in ("etc", "home", "tmp"):
            (d / sub).mkdir(parents=True, exist_ok=True)
        serial = f"20000000{i:08x}"
        device_id = "pi-" + serial
        self.ids.append(device_id)
        (d / "cpuinfo").write_text(harness._cpuinfo_with_serial(serial))
        self.gw.pki.write_device_identity(str(d / "etc" / "certs" / GATEWAY_IP), device_id)
        sh("ip", "netns", "add", name)
        sh("ip", "link", "add", f"flv{i}", "type", "veth", "peer", "name", "eth0", "netns", name)
        sh("ip", "link", "set", f"flv{i}", "master", BRIDGE, "up")
        ip = f"10.99.{1 + i // 250}.{1 + i % 250}"
        sh("ip", "netns", "exec", name, "ip", "addr", "add", f"{ip}/16", "dev", "eth0")
        sh("ip", "netns", "exec", name, "ip", "link", "set", "eth0", "up")
        sh("ip", "netns", "exec", name, "ip", "link", "set", "lo", "up")

    def start(self, fixed):
        self.stop()
        for i in range(self.count):
            d = self.root / f"fl{i}"
            cfg = {"gatewayUrl": GATEWAY_IP, "tpm": False, "fixedReconnectWaits": fixed}
            (d / "etc" / "agent.json").write_text(json.dumps(cfg))
            script = (f"mount --bind {d}/cpuinfo /proc/cpuinfo && mount --bind {d}/etc /etc/orvella && "
                      f"mount --bind {d}/home /home/orvella-admin && mount --bind {d}/tmp /tmp && "
                      f"exec {self.ns.agent_path}")
            argv = ["ip", "netns", "exec", f"fl{i}", "unshare", "--mount", "--propagation", "private",
                    "sh", "-c", script]
            self.agents.append(harness.AgentProcess(argv, self.ns.agent_env(), str(self.ns.cwd), None))

    def stop(self):
        for a in self.agents:
            a.kill()
        for a in self.agents:
            a.wait(30)
        self.agents = []


def gateway_cpu(gw):
    tid = gw._thread.native_id
    with open(f"/proc/self/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wait_registered(gw, ids, start, timeout):
    deadline = time.monotonic() + timeout
    want = set(ids)
    while time.monotonic() < deadline:
        seen = {m.device_id for m in gw.messages[start["messages"]:] if m.type == "register"}
        if want <= seen:
            return True
        time.sleep(0.5)
    return False


def outage(fleet, seconds, observe, forget):
    gw = fleet.gw
    cpu0 = gateway_cpu(gw)
    gw.stop(abort=True)
    if forget:
        gw.forget_tls_sessions()
    time.sleep(seconds)
    start = gw.mark()
    gw.start()
    back = time.time()
    cpu_back = gateway_cpu(gw)
    done = wait_registered(gw, fleet.ids, start, observe)
    time.sleep(2)
    cpu_end = gateway_cpu(gw)
    observed = time.time() - back
    reqs = gw.http_requests[start["requests"]:]
    boots = [r for r in reqs if r.path == "/registration-requests/device"]
    first = {}
    for r in boots:
        dev = json.loads(r.body).get("deviceId") if r.body else None
        if dev and dev not in first:
            first[dev] = r.time - back
    tls = [r for r in reqs if r.tls_new]
    regs = {}
    for m in gw.messages[start["messages"]:]:
        if m.type == "register" and m.device_id not in regs:
            regs[m.device_id] = m.time - back
    return {"first": first, "boots": [r.time - back for r in boots],
            "tls": [(r.time - back, bool(r.tls_resumed)) for r in tls], "registered": regs,
            "all_back": done, "observed": observed, "cpu_outage_gap": cpu_back - cpu0,
            "cpu_after": cpu_end - cpu_back, "n": fleet.count}


def percentile_time(times, n, share):
    need = max(1, int(-(-share * n // 1)))  # ceil
    ordered = sorted(times)
    return ordered[need - 1] if len(ordered) >= need else None


def summarize(r):
    n = r["n"]
    hist_first, hist_att, hist_full, hist_res = {}, {}, {}, {}
    for t in r["first"].values():
        hist_first[int(t)] = hist_first.get(int(t), 0) + 1
    for t in r["boots"]:
        hist_att[int(t)] = hist_att.get(int(t), 0) + 1
    for t, resumed in r["tls"]:
        h = hist_res if resumed else hist_full
        h[int(t)] = h.get(int(t), 0) + 1
    # The busiest one-second window, sliding in steps of 10 ms over the first attempts.
    firsts = sorted(r["first"].values())
    busiest, j = 0, 0
    for i, t in enumerate(firsts):
        while firsts[i] - firsts[j] >= 1.0:
            j += 1
        busiest = max(busiest, i - j + 1)
    reg = list(r["registered"].values())
    return {
        "hist_first": hist_first, "hist_att": hist_att, "hist_full": hist_full, "hist_res": hist_res,
        "busiest_share": busiest / n if n else 0.0,
        "busiest_calendar_second": max(hist_first.values()) / n if hist_first else 0.0,
        "t50": percentile_time(reg, n, 0.5), "t95": percentile_time(reg, n, 0.95),
        "t100": percentile_time(reg, n, 1.0),
        "full": sum(1 for _, res in r["tls"] if not res), "resumed": sum(1 for _, res in r["tls"] if res),
        "attempts": len(r["boots"]), "first_count": len(r["first"]), "registered": len(reg),
    }


def fmt_t(t):
    return "-" if t is None else f"{t:6.1f} s"


def report(n, seconds, results):
    modes = list(results)
    s = {m: summarize(results[m]) for m in modes}
    print(f"\n=== {n} agents, gateway away {seconds:g} s, seconds counted from its return ===")
    last = 0
    for m in modes:
        for h in ("hist_att", "hist_full", "hist_res"):
            if s[m][h]:
                last = max(last, max(s[m][h]))
    head = "second " + "".join(f"| {m:^27} " for m in modes)
    print(head)
    print("       " + "".join(f"| {'1st':>5} {'att':>5} {'full':>5} {'res':>5}     " for _ in modes))
    for sec in range(0, last + 1):
        cells = []
        for m in modes:
            x = s[m]
            cells.append(f"| {x['hist_first'].get(sec, 0):>5} {x['hist_att'].get(sec, 0):>5} "
                         f"{x['hist_full'].get(sec, 0):>5} {x['hist_res'].get(sec, 0):>5}     ")
        if any(s[m][h].get(sec) for m in modes for h in ("hist_first", "hist_att", "hist_full", "hist_res")):
            print(f"{sec:>6} " + "".join(cells))
    print("(1st: agents' first attempts; att: all connection attempts; full/res: TLS handshakes)")
    rows = [
        ("busiest 1-s window, share of first attempts", lambda x, r: f"{100 * x['busiest_share']:.0f} %"),
        ("busiest calendar second, share", lambda x, r: f"{100 * x['busiest_calendar_second']:.0f} %"),
        ("agents that attempted / registered", lambda x, r: f"{x['first_count']} / {x['registered']}"),
        ("connection attempts after return", lambda x, r: str(x["attempts"])),
        ("50 % registered", lambda x, r: fmt_t(x["t50"])),
        ("95 % registered", lambda x, r: fmt_t(x["t95"])),
        ("100 % registered", lambda x, r: fmt_t(x["t100"])),
        ("TLS handshakes full / resumed", lambda x, r: f"{x['full']} / {x['resumed']}"),
        ("gateway CPU after return", lambda x, r: f"{r['cpu_after']:.2f} s in {r['observed']:.0f} s"),
    ]
    print(f"{'':<46}" + "".join(f"{m:>16}" for m in modes))
    for name, fn in rows:
        print(f"{name:<46}" + "".join(f"{fn(s[m], results[m]):>16}" for m in modes))
    sys.stdout.flush()


def run(ns, opts):
    outages = opts.outage or [10.0, 60.0]
    modes = [m for m in opts.modes.split(",") if m]
    sh("ip", "link", "add", BRIDGE, "type", "bridge")
    sh("ip", "addr", "add", f"{GATEWAY_IP}/16", "dev", BRIDGE)
    sh("ip", "link", "set", BRIDGE, "up")
    gw = ns.start_gateway(host=GATEWAY_IP)
    print(f"setting up {opts.agents} agent namespaces ...", flush=True)
    fleet = Fleet(ns, gw, opts.agents)
    results = {sec: {} for sec in outages}
    try:
        for mode in modes:
            start = gw.mark()
            fleet.start(fixed=(mode == "fixed"))
            t0 = time.monotonic()
            ok = wait_registered(gw, fleet.ids, start, 180)
            print(f"{mode}: {'all' if ok else 'not all'} {opts.agents} agents registered after "
                  f"{time.monotonic() - t0:.1f} s", flush=True)
            for sec in outages:
                time.sleep(opts.settle)
                results[sec][mode] = outage(fleet, sec, opts.observe, opts.forget_sessions)
                print(f"{mode}: outage {sec:g} s done", flush=True)
    finally:
        fleet.stop()
    if opts.forget_sessions:
        print("\nthe gateway came back with new session ticket keys (no resumption possible)")
    for sec in outages:
        report(opts.agents, sec, results[sec])
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
