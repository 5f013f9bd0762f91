#!/usr/bin/python3
"""Proof of play of the real agent against the stand-in gateway. Prints, never fails on a number:

1. Report -> gateway latency while connected: a player connection sends one report; the time until
   the gateway has read its "media_played" (median and 99th percentile; goal: median at most
   20 ms). The pending file lies on a disk file system (a directory below the build directory bound
   over the service user's home), so every report's flush to storage is part of the figure.
2. A device that was offline long, 100,000 reports in the pending file: the agent's start-up until
   its listener is up, with and without them (the reload); its resident memory then, with and
   without them (goal: growth at most 16 MiB); and after the gateway lets it in, the rate at which
   the backlog reaches the gateway (goal: at least 5,000 reports/s).

    /usr/bin/python3 bench/proof_of_play.py --agent build/orvella-agent [--reports 300]
"""

import json
import os
import shutil
import socket
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

SOCKET = "/home/orvella-admin/.orvella/playback.sock"
PENDING = "/home/orvella-admin/.orvella/playback-pending.jsonl"
BACKLOG = 100_000
LISTENING = r"Playback-Socket lauscht auf"


def add_arguments(parser):
    parser.add_argument("--reports", type=int, default=300, help="reports timed while connected")


def disk_home(ns):
    """Binds a fresh directory on the build directory's (disk) file system over the home."""
    disk = Path(ns.build_dir) / "bench-pop-home"
    shutil.rmtree(disk, ignore_errors=True)
    disk.mkdir(mode=0o755)
    harness.sh("mount", "--bind", str(disk), "/home/orvella-admin")
    return disk


def configure(ns, gw):
    gw.set_playlist([])  # a black screen: no reports but the benchmark's own
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
    gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", harness.DEFAULT_DEVICE_ID)


def send_report(file_id):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(SOCKET)
        s.sendall(json.dumps({"fileId": file_id, "playedAt": "2026-03-29T03:00:00.5+02:00"}).encode() + b"\n")
        s.recv(1)


def latency(ns, opts):
    ns.reset(("sudo", "kadrel"))
    disk = disk_home(ns)
    gw = ns.start_gateway()
    configure(ns, gw)
    agent = ns.start_agent()
    gw.wait_for_message("register", timeout=90)
    agent.wait_for_log(r"Schwarzer Bildschirm aktiv", timeout=60)
    time.sleep(2)
    delays = []
    for i in range(opts.reports):
        file_id = f"lat-{i}"
        mark = len(gw.messages)
        sent = time.time()
        send_report(file_id)
        msg = gw.wait_for_message("media_played", timeout=10, start=mark,
                                  where=lambda m, f=file_id: m.payload["fileId"] == f)
        delays.append((msg.time - sent) * 1000)
        time.sleep(0.02)
    delays.sort()
    p99 = delays[min(len(delays) - 1, int(0.99 * len(delays)))]
    print(f"report -> gateway while connected, pending file on {fs_type(disk)} (flushed per report), "
          f"{len(delays)} reports: median {statistics.median(delays):.2f} ms, p99 {p99:.2f} ms, "
          f"max {delays[-1]:.2f} ms (goal: median at most 20 ms)", flush=True)
    ns.cleanup()
    harness.sh("umount", "-l", "/home/orvella-admin")
    shutil.rmtree(disk, ignore_errors=True)


def fs_type(path):
    out = harness.sh("stat", "-f", "-c", "%T", str(path)).stdout.strip()
    return out


def offline_start(ns, backlog):
    """Starts an agent that the gateway refuses, with backlog reports pending; returns
    (gateway, agent, seconds until the listener is up, VmRSS in kB once it is)."""
    ns.reset(("sudo", "kadrel"))
    disk = disk_home(ns)
    gw = ns.start_gateway()
    configure(ns, gw)
    gw.set_bootstrap(status=503, body={"success": False, "error": "offline"})
    if backlog:
        lines = "".join(json.dumps({"fileId": f"3f2b9c1e-7a4d-4e8b-9c2a-{i:012d}",
                                    "playedAt": "2026-03-29T01:59:59.123456+01:00"},
                                   separators=(",", ":")) + "\n" for i in range(backlog))
        ns.write_file(PENDING, lines)
        os.sync()
    agent = ns.start_agent()
    up = agent.wait_for_log(LISTENING, timeout=60)
    listening_at = next(line.at for line in agent.log if LISTENING in line.text)
    agent.wait_for_log(r"Connection error", timeout=30)
    time.sleep(1)
    rss = int(harness.proc_status(agent.pid)["VmRSS"].split()[0])
    del up
    return gw, agent, listening_at, rss, disk


def long_offline(ns):
    gw, agent, empty_start, empty_rss, disk = offline_start(ns, 0)
    ns.cleanup()
    harness.sh("umount", "-l", "/home/orvella-admin")
    shutil.rmtree(disk, ignore_errors=True)

    gw, agent, full_start, full_rss, disk = offline_start(ns, BACKLOG)
    print(f"{BACKLOG} pending reports: start-up until the listener is up {full_start * 1000:.0f} ms "
          f"(without them {empty_start * 1000:.0f} ms: the reload takes about "
          f"{(full_start - empty_start) * 1000:.0f} ms); VmRSS {full_rss} kB against {empty_rss} kB "
          f"= growth {(full_rss - empty_rss) / 1024:.2f} MiB (goal: at most 16 MiB)", flush=True)

    mark = len(gw.messages)
    gw.set_bootstrap()  # the gateway lets the device in at its next attempt (after its back-off)
    first = gw.wait_for_message("media_played", timeout=120, start=mark)
    last = gw.wait_for_messages("media_played", BACKLOG, timeout=300, start=mark)[-1]
    hash_request = gw.wait_for_request(f"/playlist/{harness.DEFAULT_DEVICE_ID}/hash", timeout=60)
    rate = (BACKLOG - 1) / (last.time - first.time)
    rss_after = int(harness.proc_status(agent.pid)["VmHWM"].split()[0])
    print(f"flush after reconnection: {BACKLOG} reports reached the gateway in {last.time - first.time:.2f} s "
          f"= {rate:.0f} reports/s (goal: at least 5,000/s); the hash request reached the gateway "
          f"{(hash_request.time - last.time) * 1000:.0f} ms after it had read the last report (negative: the "
          f"stand-in was still reading the backlog out of its socket, which the agent had written before it "
          f"asked); agent's peak VmHWM {rss_after} kB", flush=True)
    ns.cleanup()
    harness.sh("umount", "-l", "/home/orvella-admin")
    shutil.rmtree(disk, ignore_errors=True)


def run(ns, opts):
    latency(ns, opts)
    long_offline(ns)
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
