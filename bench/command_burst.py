#!/usr/bin/python3
"""The real agent under a burst of long shell commands, as tests/e2e/test_load.py drives it: the
stand-in gateway sends N "shell" commands (default 2,000 of `sleep 5`) as fast as it can write them
while a probe sends "ping" every 100 ms. Prints, per run, how fast acknowledgements came back, the
round trips of the pings during the burst, the agent's peak thread count and peak resident memory,
and how many commands could not be started. Never fails on a number.

    /usr/bin/python3 bench/command_burst.py --agent build/orvella-agent [--runs 3] [--count 2000]

By default the agent's and the gateway's sessions get the machine as if it were theirs alone (see
DedicatedMachine in test_load.py); --shared leaves them competing with whatever else runs.
"""

import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
import test_load  # noqa: E402


def add_arguments(parser):
    parser.add_argument("--runs", type=int, default=3, help="bursts, each against a fresh agent (default 3)")
    parser.add_argument("--count", type=int, default=test_load.BURST, help="commands per burst (default 2000)")
    parser.add_argument("--command", default="sleep 5", help="the shell command line (default 'sleep 5')")
    parser.add_argument("--shared", action="store_true", help="no scheduling preference over other processes")


def one_burst(ns, opts):
    ns.reset()
    gw, agent = test_load.connect_agent(ns, ns.start_agent)
    dedicated = None if opts.shared else test_load.DedicatedMachine(agent.pid, os.getpid())
    try:
        out = test_load.run_burst(gw, agent, count=opts.count, command=opts.command)
    finally:
        if dedicated:
            dedicated.restore()
    alive = agent.poll() is None
    ns.cleanup()
    return out, alive


def run(ns, opts):
    print(f"command burst: {opts.count} x shell {opts.command!r}, ping every {test_load.PING_EVERY * 1000:.0f} ms, "
          f"stand-in gateway on loopback, mutual TLS{', shared machine' if opts.shared else ''}")
    for i in range(opts.runs):
        out, alive = one_burst(ns, opts)
        trips = sorted(out.round_trips)
        failed = sum(1 for r in out.results if r.payload.get("success") is not True)
        last_result = out.results[-1].time - out.began
        print(f"run {i + 1}: acks {out.ack_rate:7.0f}/s (last after {out.acks[-1].time - out.began:5.2f} s), "
              f"all results after {last_result:5.1f} s, {failed} could not start, agent {'up' if alive else 'GONE'}")
        print(f"       ping round trip: max {trips[-1] * 1e3:7.1f} ms  p99 {trips[int(len(trips) * 0.99)] * 1e3:7.1f} ms  "
              f"median {statistics.median(trips) * 1e3:6.1f} ms  over {len(trips)} pings "
              f"({len(out.pings) - len(trips)} unanswered), {sum(t > 1.0 for t in trips)} over 1 s")
        print(f"       agent: peak {out.peak_threads} threads, peak RSS {out.peak_rss_kib / 1024:.1f} MiB")
        time.sleep(2)  # the machine settles between runs
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
