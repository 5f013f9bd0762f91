#!/usr/bin/python3
"""Demo: the real agent beside the stand-in gateway, in fresh namespaces. Shows both logs live for a
few seconds (Ctrl-C ends the wait early), stops the agent with SIGTERM, shows its shutdown and exits
with the agent's exit status.

    /usr/bin/python3 tests/e2e/demo.py --agent build/orvella-agent [--seconds N] [--no-gateway]
"""

import json
import signal
import struct
import threading
import time
import zlib

import harness

_print_lock = threading.Lock()


def printer(prefix):
    def show(line):
        with _print_lock:
            print(f"{prefix}{line}", flush=True)

    return show


say = printer("demo    | ")

STANDINS = ("sudo", "kadrel", "cec-client", "tailscale", "dpkg-query", "sceneclip")
DEVICE_ADDRESS = "192.168.50.10/24"


def add_arguments(parser):
    parser.add_argument("--seconds", type=float, default=8.0, help="how long the agent runs (default 8)")
    parser.add_argument("--no-gateway", action="store_true", help="run the agent without a gateway")


def png(width, height, rgb):
    """A plain one-colour PNG image."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def install_standins(ns):
    """Stand-ins for the outside programs the agent runs, as far as they are built; returns the
    names of those that are missing."""
    missing = []
    for name in STANDINS:
        try:
            ns.install_standin(name)
        except FileNotFoundError:
            missing.append(name)
    return missing


def start_gateway(ns, log=None):
    """The stand-in gateway on loopback with its default ports, a two-image playlist and an agent
    configuration that points at it."""
    gw = ns.start_gateway(log=log)
    gw.set_playlist([
        gw.media_item("welcome.png", png(64, 36, (20, 90, 160)), order=0, id="item-1"),
        gw.media_item("offers.png", png(64, 36, (200, 120, 20)), order=1, id="item-2"),
    ])
    ns.write_file("/etc/orvella/agent.json",
                  json.dumps({"gatewayUrl": gw.url_host, "displayName": "Demo screen"}, indent=2))
    return gw


def wait_quietly(agent, seconds):
    """Waits until `seconds` have passed or the agent has ended; Ctrl-C ends the wait early."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline and agent.poll() is None:
            time.sleep(0.1)
    except KeyboardInterrupt:
        say("interrupted")


def run(ns, opts):
    # Ctrl-C ends the wait even when the demo was started with SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    say(f"agent {ns.agent_path}, serial {harness.DEFAULT_SERIAL}, TZ={ns.tz}")
    missing = install_standins(ns)
    if missing:
        say(f"not on PATH (not built): {', '.join(missing)}")
    ns.add_address(DEVICE_ADDRESS)  # the screen's own address in the register record
    if not opts.no_gateway:
        gw = start_gateway(ns, log=printer("gateway | "))
        say(f"stand-in gateway on {gw.url_host} (secure port {gw.tls_port}, "
            f"HTTP port {gw.http_port}), playlist of two images")
    agent = ns.start_agent(echo=printer("agent   | "))
    say(f"agent started (pid {agent.pid} in the namespace), running for {opts.seconds:g} s")
    wait_quietly(agent, opts.seconds)

    if agent.poll() is None:
        say("sending SIGTERM")
        agent.send_signal(signal.SIGTERM)
    while True:
        try:
            status = agent.wait(timeout=60)
            break
        except KeyboardInterrupt:
            say("still shutting down (the agent finishes its shutdown whatever signals follow)")
    say(f"agent exited with status {status}")
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    harness.main(run, add_arguments)
