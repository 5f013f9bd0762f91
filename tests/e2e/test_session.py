#!/usr/bin/python3
"""The gateway session of the real agent against the stand-in gateway: bootstrap and approval,
"ready" and "register", the message loop's answers, reconnection, and dead links."""

import json
import os
import re
import stat
import subprocess
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
REGISTER_KEYS = ["deviceId", "display", "displayName", "hardware", "ipAddress", "metadata", "softwareVersion"]


class Session(AgentTestCase):
    def configure(self, provision=True, **extra):
        cfg = {"gatewayUrl": GATEWAY, "tpm": False, "displayName": "Lobby"}
        cfg.update(extra)
        self.ns.write_file("/etc/orvella/agent.json", json.dumps(cfg))
        if provision:
            self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)

    def setUp(self):
        super().setUp()
        self.gw = self.ns.start_gateway()

    def connected_agent(self):
        self.configure()
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=30)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=30)
        return agent

    def test_ready_register_ping_command(self):
        agent = self.connected_agent()
        reg = self.gw.messages_of("register")[0]
        raw = json.loads(reg.raw)
        self.assertEqual(list(raw.keys()), ["type", "timestamp", "data"])
        # The timestamp carries the local offset (Europe/Berlin), not "Z".
        self.assertRegex(raw["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+0[12]:00$")
        self.assertEqual(list(raw["data"].keys()), REGISTER_KEYS)
        data = raw["data"]
        self.assertEqual(data["deviceId"], DEFAULT_DEVICE_ID)
        self.assertEqual(data["displayName"], "Lobby")
        self.assertEqual(data["softwareVersion"], "1.0.46")
        self.assertEqual(data["hardware"]["serialNumber"], "10000000abcdef12")
        self.assertEqual(data["metadata"]["vpn"], {"connected": False})
        self.assertEqual(data["metadata"]["tpm"], {"exists": False})
        # Without a TPM the TPM libraries are never loaded.
        with open(f"/proc/{agent.pid}/maps") as f:
            self.assertNotIn("libtss2", f.read())
        self.assertTrue(reg.raw.endswith("\n"))
        agent.wait_for_log("Registration sent successfully")

        start = self.gw.mark()
        self.gw.send_message("ping", message_id="p1")
        pong = self.gw.wait_for_message("pong", start=start)
        self.assertEqual(list(json.loads(pong.raw).keys()), ["type", "timestamp"])

        start = self.gw.mark()
        self.gw.send_message("command", data={"commandId": "c1", "deviceId": DEFAULT_DEVICE_ID,
                                              "type": "no_such"}, message_id="m7")
        result = self.gw.wait_for_message("command_result", start=start)
        acks = [m for m in self.gw.messages[start["messages"]:] if m.type == "ack"]
        self.assertEqual(len(acks), 1)
        ack = json.loads(acks[0].raw)
        self.assertEqual(ack["messageId"], "m7")
        self.assertIs(ack["success"], True)
        self.assertLess(self.gw.messages.index(acks[0]), self.gw.messages.index(result))
        self.assertEqual(result.payload["error"], "Unknown command type: no_such")
        self.assertIs(result.payload["success"], False)

        # A command without data is not acknowledged.
        start = self.gw.mark()
        self.gw.send_message("command", message_id="m8")
        agent.wait_for_log(r"Failed to unmarshal command: ")
        self.gw.send_message("ping")
        self.gw.wait_for_message("pong", start=start)
        self.assertEqual([m for m in self.gw.messages[start["messages"]:] if m.type == "ack"], [])

        # Keys in any letter case; of two objects in one frame only the first counts.
        start = self.gw.mark()
        self.gw.send_raw('{"TYPE":"ping","MessageID":"p2"}{"type":"ping"}\n')
        self.gw.send_message("whatever")
        agent.wait_for_log(r"Unknown message type: whatever$")
        # The log line can come before the pong has reached the gateway: an acknowledged command
        # behind it on the same connection marks the point by which every answer to the frame is in.
        self.gw.send_message("command", data={"commandId": "c9", "deviceId": DEFAULT_DEVICE_ID,
                                              "type": "no_such"}, message_id="m9")
        ack = self.gw.wait_for_message("ack", start=start)
        upto = self.gw.messages.index(ack)
        pongs = [m for m in self.gw.messages[start["messages"]:upto] if m.type == "pong"]
        self.assertEqual(len(pongs), 1)
        self.assertNotIn("messageId", json.loads(pongs[0].raw))

    def test_enrollment_failure_stops_the_attempt(self):
        self.gw.script("sign-csr", 500, "no signer")
        self.configure(provision=False)
        agent = self.start_agent()
        agent.wait_for_log(r"❌ Zertifikatsanfrage fehlgeschlagen: ", timeout=60)
        agent.wait_for_log(r"Connection error: certificate request failed and certificates are required: ")
        # Neither the bootstrap endpoint nor the WebSocket endpoint is asked.
        self.assertEqual(self.gw.requests_to("/registration-requests/device"), [])
        self.assertEqual(self.gw.connections, [])

    def test_fresh_device_enrols_then_waits_for_approval(self):
        self.gw.auto_approve = False
        self.gw.set_bootstrap(False, True, "r1")
        self.configure(provision=False)
        agent = self.start_agent()
        agent.wait_for_log("✅ Zertifikate erfolgreich angefordert und gespeichert", timeout=60)
        self.assertEqual(len(self.gw.requests_to("/certificates/sign-csr")), 1)
        for name, mode in (("device.crt", 0o644), ("device.key", 0o600), ("ca.crt", 0o644)):
            st = os.stat(f"{CERT_DIR}/{name}")
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, name)
        with open(f"{CERT_DIR}/device.key") as f:
            self.assertIn("PRIVATE KEY", f.read())
        pattern = r"Connection error: device not registered \(pending request: r1\)$"
        agent.wait_for_log(pattern, timeout=30)
        agent.wait_for_log(pattern, timeout=30, after=agent.index_of(pattern) + 1)
        # The back-off: the second attempt comes 2.5 to 5 s after the first (drawn from the 5 s step).
        times = [line.at for line in agent.log if re.search(pattern, line.message)]
        self.assertGreaterEqual(times[1] - times[0], 2.4)
        self.assertLess(times[1] - times[0], 7.5)
        body = self.gw.requests_to("/registration-requests/device")[0].json()
        self.assertEqual(list(body.keys()), ["deviceId", "displayName", "ipAddress", "softwareVersion"])
        self.assertEqual(body["deviceId"], DEFAULT_DEVICE_ID)
        self.assertEqual(self.gw.messages_of("register"), [])
        self.gw.set_bootstrap()
        self.gw.auto_approve = True
        self.gw.wait_for_message("register", timeout=30)

    def test_not_registered_first_message_retries_at_once(self):
        self.configure()
        self.gw.set_greeting("not_registered", once=True)
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=30)
        boot = self.gw.requests_to("/registration-requests/device")
        # bootstrap of the first attempt, the registration request, bootstrap of the retry
        self.assertGreaterEqual(len(boot), 3)
        self.assertEqual(agent.index_of("Connection error"), -1, agent.describe())
        self.assertLess(boot[2].time - boot[0].time, 3.0)

    def log_time(self, agent, pattern, after=0):
        """Seconds since start of the first log line from index `after` on that matches."""
        agent.wait_for_log(pattern, timeout=30, after=after)
        rx = re.compile(pattern)
        return next(line.at for line in agent.log[after:] if rx.search(line.text))

    def test_bootstrap_failures_are_connection_errors(self):
        self.configure()
        self.gw.set_bootstrap(status=500, body=" boom \n", once=True)
        self.gw.set_bootstrap(body={"success": False, "error": "device blocked"}, once=True)
        agent = self.start_agent()
        first = self.log_time(agent, r"Connection error: registration check failed: bootstrap endpoint "
                                     r"http://127\.0\.0\.1:3000/registration-requests/device returned 500: boom$")
        second = self.log_time(agent, r"Connection error: registration check failed: bootstrap error: device blocked$")
        third = self.log_time(agent, r"Connecting to wss://127\.0\.0\.1:443/devices\?deviceId=")
        self.gw.wait_for_message("register", timeout=30)
        # No dial before the bootstrap endpoint said "registered"; the back-off draws from the 5 s
        # step, then from the 10 s step ([2.5 s, 5 s], then [5 s, 10 s]).
        self.assertEqual(len(self.gw.connections), 1)
        self.assertGreaterEqual(second - first, 2.4)
        self.assertLess(second - first, 7.5)
        self.assertGreaterEqual(third - second, 4.9)
        self.assertLess(third - second, 12.5)

    def test_private_gateway_plain_fallback_only_when_allowed(self):
        # Port 443 of a gateway at a private address speaks plain HTTP, so the TLS handshake fails.
        self.ns.add_address("10.77.0.1/24")
        gw = self.ns.start_gateway(host="10.77.0.1", secure_mode="plain")
        gw.pki.write_device_identity("/etc/orvella/certs/10.77.0.1", DEFAULT_DEVICE_ID)
        cfg = {"gatewayUrl": "10.77.0.1", "tpm": False}
        self.ns.write_file("/etc/orvella/agent.json", json.dumps(cfg))
        agent = self.start_agent()
        agent.wait_for_log(r"Connection error: dial error: .*tls", timeout=30)
        self.assertEqual(agent.index_of("fallback"), -1, agent.describe())
        self.assertEqual(gw.connections, [])
        agent.terminate()
        self.assertEqual(agent.wait(), 0)

        cfg["insecureLocalGateway"] = True
        self.ns.write_file("/etc/orvella/agent.json", json.dumps(cfg))
        agent = self.start_agent()
        agent.wait_for_log(r"⚠️  WSS fehlgeschlagen \(.*tls.*\) – fallback auf "
                           r"ws://10\.77\.0\.1:3000/devices\?deviceId=" + DEFAULT_DEVICE_ID + r"\.\.\.$", timeout=30)
        gw.wait_for_message("register", timeout=30)
        conn = gw.connections[-1]
        self.assertEqual((conn.scheme, conn.port), ("ws", 3000))

    def test_refused_upgrade_is_logged_without_fallback(self):
        self.configure()
        self.gw.script("upgrade", 403, "blocked <x>", once=True)
        self.gw.script("upgrade", 403, "", once=True)
        agent = self.start_agent()
        agent.wait_for_log(r'WebSocket dial response: status=403 body="blocked <x>"$', timeout=30)
        agent.wait_for_log(r"Connection error: dial error: websocket: bad handshake$")
        n = agent.index_of(r"Connection error: dial error") + 1
        # An empty body is shown as well.
        agent.wait_for_log(r'WebSocket dial response: status=403 body=""$', timeout=30, after=n)
        self.gw.wait_for_message("register", timeout=30)
        self.assertEqual(agent.index_of("fallback"), -1, agent.describe())

    def test_first_message_failures_retry_at_once(self):
        self.configure()
        self.gw.set_greeting(None, once=True)
        self.gw.set_greeting({"type": "error", "error": "SOMETHING_ELSE"}, once=True)
        agent = self.start_agent()
        silent = self.log_time(agent, r"Wait for ready error: failed to receive ready signal: i/o timeout$")
        other = self.log_time(agent, r"Wait for ready error: expected 'ready' message, got 'error'$")
        self.gw.wait_for_message("register", timeout=30)
        self.assertLess(other - silent, 3.0)
        self.assertEqual(agent.index_of("Connection error"), -1, agent.describe())
        self.assertEqual(len(self.gw.connections), 3)

    def test_ready_not_registered_files_request_and_waits(self):
        self.configure()
        self.gw.set_bootstrap(False, True, "r9")
        self.gw.set_bootstrap(True, once=True)
        self.gw.set_greeting({"type": "ready", "data": {"registered": False, "requestPending": True,
                                                        "requestId": "r9"}}, once=True)
        agent = self.start_agent()
        pending = self.log_time(agent, r"Gerät ist nicht registriert – Registrierungs-Anfrage ist pending "
                                       r"\(id=r9\)\. Warte auf Genehmigung\.\.\.$")
        self.assertEqual(len(self.gw.requests_to("/registration-requests/device")), 2)
        again = self.log_time(agent, r"Connection error: device not registered \(pending request: r9\)$")
        self.assertGreaterEqual(again - pending, 2.4)
        self.assertLess(again - pending, 7.5)
        self.assertEqual(self.gw.messages_of("register"), [])

    def test_invalid_frame_and_reconnect(self):
        agent = self.connected_agent()
        start = self.gw.mark()
        self.gw.send_raw("this is not json")
        agent.wait_for_log(r"WebSocket-Fehler: .*syntax error")
        agent.wait_for_log(r"Connection lost, reconnecting\.\.\.")
        lost_at = next(line.at for line in agent.log if "Connection lost" in line.message)
        deadline = time.time() + 30
        while time.time() < deadline:
            again = [line.at for line in agent.log if "Connected to gateway" in line.message and line.at > lost_at]
            if again:
                break
            time.sleep(0.2)
        self.assertTrue(again, agent.describe())
        # The reconnect after a lost connection waits a drawn 1 to 10 s.
        self.assertGreaterEqual(again[0] - lost_at, 0.9)
        self.assertLess(again[0] - lost_at, 12.5)
        self.gw.wait_for_message("register", timeout=30, start=start)

    def test_registration_deleted_files_new_request(self):
        agent = self.connected_agent()
        start = self.gw.mark()
        # The same code in lower case is only logged.
        self.gw.send_message("error", error="registration_deleted")
        agent.wait_for_log(r"Error from gateway: registration_deleted$")
        self.gw.send_message("error", error="  REGISTRATION_DELETED  ")
        agent.wait_for_log("Registrierung wurde im Backend gelöscht")
        self.gw.wait_for_request("/registration-requests/device", start=start, timeout=10)
        agent.wait_for_log(r"Connection lost, reconnecting\.\.\.")
        self.gw.wait_for_message("register", timeout=30, start=start)

    def test_gateway_restart_reconnects(self):
        agent = self.connected_agent()
        self.gw.stop(abort=True)
        agent.wait_for_log(r"WebSocket-Fehler: ", timeout=15)
        self.gw.restart()
        start = self.gw.mark()
        self.gw.wait_for_message("register", timeout=60, start=start)

    def test_silently_dropped_link_is_noticed(self):
        agent = self.connected_agent()
        # Blackhole the gateway's TLS port: no RST, no FIN, nothing.
        subprocess.run(["iptables", "-I", "INPUT", "-p", "tcp", "--sport", "443", "-j", "DROP"], check=True)
        subprocess.run(["iptables", "-I", "INPUT", "-p", "tcp", "--dport", "443", "-j", "DROP"], check=True)
        t0 = time.time()
        agent.wait_for_log(r"WebSocket-Fehler: ", timeout=120)
        self.assertLess(time.time() - t0, 100)


if __name__ == "__main__":
    harness.main()
