#!/usr/bin/python3
"""Agents of one fleet that lose their gateway together do not come back in step: two agents
started at the same moment against an unreachable gateway draw their own back-off waits."""

import json
import re

import harness
from harness import AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
ERROR = re.compile(r"^Connection error: registration check failed: ")
# Each failure wait is drawn from [nominal/2, nominal] of 5, 10, 20 s; an attempt itself takes a
# moment on a loaded machine.
BANDS = [(2.4, 5.0 + 1.5), (4.9, 10.0 + 1.5), (9.9, 20.0 + 1.5)]


class ReconnectSpread(AgentTestCase):
    def attempt_times(self, agent, count):
        harness.wait_until(lambda: sum(1 for line in agent.log if ERROR.search(line.message)) >= count,
                           60, f"{count} failed attempts; {agent.describe()}")
        return [agent.started + line.at for line in agent.log if ERROR.search(line.message)][:count]

    def test_two_agents_started_together_retry_apart(self):
        # The gateway's test CA issues the identity; then it goes, and every bootstrap request is
        # refused.
        gw = self.ns.start_gateway()
        gw.pki.write_device_identity(CERT_DIR, harness.DEFAULT_DEVICE_ID)
        gw.stop()
        for name in ("a", "b"):
            self.ns.write_file(f"/etc/orvella/{name}.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
        agents = [self.start_agent("-config", f"/etc/orvella/{name}.json") for name in ("a", "b")]
        times = [self.attempt_times(agent, len(BANDS) + 1) for agent in agents]
        for agent, t in zip(agents, times):
            gaps = [b - a for a, b in zip(t, t[1:])]
            for gap, (low, high) in zip(gaps, BANDS):
                self.assertGreaterEqual(gap, low, f"{gaps}; {agent.describe()}")
                self.assertLess(gap, high, f"{gaps}; {agent.describe()}")
        # Started together, with fixed waits both agents would wait the same 5, 10 and 20 s, their
        # gaps equal to within the few milliseconds an attempt takes. Drawn waits differ: each pair
        # of gaps is drawn independently from a band 2.5, 5 and 10 s wide, so all three pairs
        # within 0.1 s of each other has odds of about 6 in 100,000 (2 x 0.1 / width, per band).
        gaps = [[b - a for a, b in zip(t, t[1:])] for t in times]
        unlike = [abs(a - b) for a, b in zip(gaps[0], gaps[1])]
        self.assertGreater(max(unlike), 0.1, f"attempt times {times}")


if __name__ == "__main__":
    harness.main()
