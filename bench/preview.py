#!/usr/bin/python3
"""Live preview of the real agent in the end-to-end namespace, with the stand-in grab tool and a
webrtcbin peer behind the stand-in gateway's relay. Prints figures; never fails on a number.

    /usr/bin/python3 bench/preview.py --agent build/orvella-agent [--seconds 30] [--sessions 20]
                                      [--grab standin|copy]

For 960x540 and 640x360, each with the picture encoder inside the preview helper and with the
ffmpeg-per-frame path (the helper started without GStreamer's x264 plug-in, so it reports that it
cannot encode):
  fps          frames decoded by the peer over the session, divided by the session's length (from the
               start command's result to the stop command)
  latency      from the start of a grab to the peer's decoding of that frame (the k-th grab matched
               with the k-th decoded frame), median and 90th percentile: an upper bound of
               "grab to sample written"
  agent CPU    the agent's own CPU time (utime+stime) per decoded frame; "helpers" is the CPU of the
               programs it ran and collected meanwhile (sudo, the grab tool, ffmpeg, orvella-preview)
Then the agent's resident memory before, during (highest) and after --sessions short sessions in a
row (start, 2 s of frames, stop).
"""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from harness import DEFAULT_DEVICE_ID, WORKSPACE  # noqa: E402
from test_commands import SCENECLIP, writable_overlay  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
GRAB_TIMES = WORKSPACE / "grab-times.txt"
PLUGINS_WITHOUT_X264 = WORKSPACE / "gst-plugins-without-x264"


def add_arguments(parser):
    parser.add_argument("--seconds", type=float, default=30.0, help="length of each measured session")
    parser.add_argument("--sessions", type=int, default=20, help="sessions in a row for the memory figure")
    parser.add_argument("--grab", choices=("standin", "copy"), default="standin",
                        help="the stand-in grab tool (a Python program, run through the sudo stand-in), or a "
                             "shell script that only copies one of its pictures (what the agent and the encoder "
                             "cost without the stand-in's interpreter start)")


def rss_kib(pid):
    return int(harness.proc_status(pid)["VmRSS"].split()[0])


def grab_tool(kind):
    """The stand-in grab tool (or a copy of its picture) behind a wrapper that notes when each grab
    starts."""
    writable_overlay("/usr/local/bin")
    target = Path(SCENECLIP)
    target.unlink(missing_ok=True)
    standin = harness.STANDIN_SOURCES / "sceneclip"
    if kind == "copy":
        picture = WORKSPACE / "screen.png"
        picture.write_bytes(subprocess.run([str(standin), "--screenshot", "-d", "x", "-o", "/dev/stdout"],
                                           capture_output=True, check=True, env={"PATH": os.environ["PATH"]}).stdout)
        run = f'while [ $# -gt 1 ] && [ "$1" != -o ]; do shift; done\nexec cp {picture} "$2"\n'
    else:
        run = f'exec {standin} "$@"\n'
    target.write_text("#!/bin/sh\n"
                      f"date +%s.%N >> {GRAB_TIMES}\n" + run)
    target.chmod(0o755)


def plugins_without_x264():
    """GStreamer's plug-in directory less the x264 encoder, for the ffmpeg-per-frame path."""
    system = Path("/usr/lib/x86_64-linux-gnu/gstreamer-1.0")
    PLUGINS_WITHOUT_X264.mkdir(exist_ok=True)
    for lib in system.glob("*.so"):
        if "x264" not in lib.name and not (PLUGINS_WITHOUT_X264 / lib.name).exists():
            (PLUGINS_WITHOUT_X264 / lib.name).symlink_to(lib)
    return str(PLUGINS_WITHOUT_X264)


def start(ns, gw_holder, grab, env=None):
    ns.reset(("sudo", "kadrel", "dpkg-query", "cec-client", "tailscale"))
    grab_tool(grab)
    ns.add_address("10.231.0.1/24")
    ns.write_file(str(WORKSPACE / "dpkg-query.json"), json.dumps({"orvella-agent": "1.0.46"}))
    ns.write_file(str(WORKSPACE / "cec-client.json"), json.dumps({"power": "on"}))
    ns.write_file(str(WORKSPACE / "tailscale.json"), json.dumps({"backendState": "Stopped"}))
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
    gw = ns.start_gateway()
    gw.set_playlist([gw.media_item("beach.jpg", b"J" * 2048, id="item-a")])
    gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
    agent = ns.start_agent(env=env)
    gw.wait_for_message("register", timeout=60)
    agent.wait_for_log(r"✅ kadrel läuft", timeout=60)
    gw_holder[:] = [gw]
    return gw, agent


def command(gw, type):
    ids = gw.send_command(type)
    return gw.wait_for_command_result(ids["commandId"], timeout=60).payload


def session(gw, agent, kind, seconds):
    import preview_peer

    peer = preview_peer.WebRTCPeer()
    viewer = gw.add_preview_viewer(peer.deliver)
    peer.send = viewer.send
    GRAB_TIMES.write_text("")
    own0, children0 = harness.proc_cpu_ticks(agent.pid)
    began = time.monotonic()
    result = command(gw, kind)
    if not result.get("success"):
        raise SystemExit(f"{kind}: {result}")
    time.sleep(seconds)
    result = command(gw, "stop_preview")
    elapsed = time.monotonic() - began
    time.sleep(1.0)  # the helper is collected, so its CPU counts among the helpers
    own1, children1 = harness.proc_cpu_ticks(agent.pid)
    viewer.close()
    peer.close()
    grabs = [float(x) for x in GRAB_TIMES.read_text().split()]
    # time.monotonic and the wall clock of the grab notes differ by a constant.
    offset = time.time() - time.monotonic()
    decoded = [t + offset for t in peer.frame_times]
    latencies = sorted(d - g for g, d in zip(grabs, decoded) if d >= g)
    frames = peer.frames
    return {
        "fps": frames / seconds,
        "frames": frames,
        "grabs": len(grabs),
        "latency_ms": (1000 * statistics.median(latencies) if latencies else float("nan"),
                       1000 * latencies[int(0.9 * (len(latencies) - 1))] if latencies else float("nan")),
        "cpu_ms": 1000 * (own1 - own0) / TICK / max(frames, 1),
        "helpers_ms": 1000 * (children1 - children0) / TICK / max(frames, 1),
        "sizes": sorted(peer.sizes),
    }


def run(ns, opts):
    gw_holder = []
    rows = []
    for label, env in (("encoder in the helper", None),
                       ("ffmpeg per frame", {"GST_PLUGIN_SYSTEM_PATH_1_0": plugins_without_x264()})):
        gw, agent = start(ns, gw_holder, opts.grab, env)
        for kind, size in (("start_preview_960", "960x540"), ("start_preview_640", "640x360")):
            r = session(gw, agent, kind, opts.seconds)
            rows.append((label, size, r))
            print(f"{label:22} {size}: {r['fps']:.2f} fps ({r['frames']} frames decoded, {r['grabs']} grabs, "
                  f"sizes {r['sizes']}), latency grab->decoded median {r['latency_ms'][0]:.0f} ms, "
                  f"p90 {r['latency_ms'][1]:.0f} ms, agent CPU {r['cpu_ms']:.2f} ms/frame, "
                  f"helpers {r['helpers_ms']:.1f} ms/frame", flush=True)
        ns.cleanup()

    gw, agent = start(ns, gw_holder, opts.grab)
    time.sleep(3.0)
    before = rss_kib(agent.pid)
    during = before
    import preview_peer
    for i in range(opts.sessions):
        peer = preview_peer.WebRTCPeer()
        viewer = gw.add_preview_viewer(peer.deliver)
        peer.send = viewer.send
        command(gw, "start_preview_640")
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            during = max(during, rss_kib(agent.pid))
            time.sleep(0.1)
        command(gw, "stop_preview")
        viewer.close()
        peer.close()
    time.sleep(3.0)
    after = rss_kib(agent.pid)
    print(f"agent RSS over {opts.sessions} sessions: before {before / 1024:.1f} MiB, during (highest) "
          f"{during / 1024:.1f} MiB, after {after / 1024:.1f} MiB (after - before {(after - before) / 1024:+.2f} MiB)")
    maps = Path(f"/proc/{agent.pid}/maps").read_text()
    print(f"GStreamer mapped into the agent after the sessions: {'yes' if 'gstreamer' in maps else 'no'}")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
