#!/usr/bin/python3
"""What a fleet's link costs: the gateway connection compresses its frames when the gateway accepts
permessage-deflate (and works uncompressed when it declines), and a reconnection resumes the TLS
session of the connection before it."""

import json

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"


class FleetLink(AgentTestCase):
    def connected(self, **gateway_options):
        gw = self.ns.start_gateway(**gateway_options)
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))
        gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        gw.wait_for_message("register", timeout=30)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=30)
        return gw, agent

    def exchange(self, gw):
        start = gw.mark()
        gw.send_message("ping", message_id="p1")
        pong = gw.wait_for_message("pong", start=start)
        self.assertEqual(json.loads(pong.raw)["type"], "pong")

    def test_deflate_when_accepted_plain_frames_when_declined(self):
        for deflate in (True, False):
            with self.subTest(deflate=deflate):
                try:
                    gw, agent = self.connected(deflate=deflate)
                    self.assertEqual(gw.connections[-1].deflate, deflate)
                    self.exchange(gw)
                    self.assertIsNone(agent.poll())
                finally:
                    self.ns.cleanup()

    def test_reconnection_resumes_the_tls_session(self):
        gw, agent = self.connected()
        first = [r for r in gw.http_requests if r.path == "/devices"]
        self.assertEqual([r.tls_resumed for r in first], [False])
        # The stand-in keeps its ticket keys over a restart, as a gateway with stored keys does.
        gw.restart(abort=True)
        start = gw.mark()
        gw.wait_for_message("register", timeout=60, start=start)
        again = [r for r in gw.http_requests if r.path == "/devices"][1:]
        self.assertTrue(again and again[-1].tls_new and again[-1].tls_resumed, f"{[(r.path, r.tls_new, r.tls_resumed) for r in gw.http_requests]}; {agent.describe()}")
        # The resumed connection still carries the device's verified certificate.
        self.assertEqual(again[-1].peer_cn, DEFAULT_DEVICE_ID)
        self.exchange(gw)


if __name__ == "__main__":
    harness.main()
