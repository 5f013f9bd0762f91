#!/usr/bin/python3
"""Demo: the real agent beside the stand-in gateway, in fresh namespaces. Shows both logs live for a
few seconds (Ctrl-C ends the wait early), stops the agent with SIGTERM, shows its shutdown and exits
with the agent's exit status.

    /usr/bin/python3 tests/e2e/demo.py --agent build/orvella-agent [--seconds N] [--no-gateway]
"""

import json
import signal
import threading
import time

import harness

_print_lock = threading.Lock()


def printer(prefix):
    def show(line):
        with _print_lock:
            print(f"{prefix}{line}", flush=True)

    return show


say = printer("demo    | ")


def add_arguments(parser):
    parser.add_argument("--seconds", type=float, default=8.0, help="how long the agent runs (default 8)")
    parser.add_argument("--no-gateway", action="store_true", help="run the agent without a gateway")


def start_gateway(ns):
    """The stand-in gateway on loopback with its default ports, and an agent configuration that
    points at it."""
    gw = ns.start_gateway(log=printer("gateway | "))
    ns.write_file("/etc/orvella/agent.json",
                  json.dumps({"gatewayUrl": gw.url_host, "displayName": "Demo screen"}, indent=2))
    say(f"stand-in gateway on {gw.url_host} (secure port {gw.tls_port}, HTTP port {gw.http_port})")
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
    if not opts.no_gateway:
        start_gateway(ns)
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
