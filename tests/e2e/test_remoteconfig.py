#!/usr/bin/python3
"""Configuration updates and orientation changes from the gateway, end to end: the real agent, the
stand-in gateway, a listener in the player's place on the command socket."""

import json
import os
import socket
import subprocess
import threading
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

CERT_DIR = "/etc/orvella/certs/127.0.0.1"
CONFIG = "/etc/orvella/agent.json"
CMD_SOCKET = "/home/orvella-admin/.orvella/slideshow-cmd.sock"
SYSTEMCTL = """#!/bin/sh
printf '%s\\n' "$*" >> "$ORVELLA_E2E_DIR/systemctl.log"
echo "systemctl says on stdout"
echo "systemctl says on stderr" >&2
"""


class PlayerSocket:
    """Listens on the slideshow player's command socket and keeps every line received."""

    def __init__(self):
        os.makedirs(os.path.dirname(CMD_SOCKET), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(CMD_SOCKET)
        self.sock.listen(4)
        self.lines = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            while chunk := conn.recv(4096):
                data += chunk
            conn.close()
            self.lines.append(data)

    def wait_lines(self, count, timeout=5):
        deadline = time.monotonic() + timeout
        while len(self.lines) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.lines

    def close(self):
        if self.sock.fileno() >= 0:
            self.sock.close()
            os.unlink(CMD_SOCKET)


class RemoteConfig(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.gw = self.ns.start_gateway()
        self.ns.write_file(CONFIG, json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False, "displayName": "Old"}))
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        self.ns.write_program("systemctl", SYSTEMCTL)
        self.agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=30)
        self.agent.wait_for_log("💬 messageLoop gestartet", timeout=30)

    def restarts(self):
        return [c["args"] for c in self.ns.calls("sudo") if c["args"][:1] == ["systemctl"]]

    def update(self, data, raw_null=False):
        start = self.gw.mark()
        if raw_null:
            self.gw.send_raw('{"type":"update_config","data":null}')
        else:
            self.gw.send_message("update_config", data=data)
        return self.gw.wait_for_message("update_config_result", start=start, timeout=10)

    def test_update_saves_file_and_restarts(self):
        sent = time.monotonic()
        result = json.loads(self.update({"displayName": "Lobby", "displayOutput": 1.9}).raw)
        self.assertEqual(list(result.keys()), ["type", "timestamp", "success"])
        self.assertIs(result["success"], True)
        with open(CONFIG) as f:
            self.assertEqual(f.read(), '{\n  "caFile": "",\n  "certFile": "",\n  "displayName": "Lobby",\n'
                                       '  "displayOutput": 1,\n  "gatewayUrl": "127.0.0.1",\n  "keyFile": "",\n'
                                       '  "softwareVersion": "",\n  "tpm": false\n}')
        self.agent.wait_for_log(r"📝 update_config empfangen: map\[displayName:Lobby displayOutput:1\.9\]")
        self.agent.wait_for_log(r"✅ Config in /etc/orvella/agent\.json aktualisiert")
        self.agent.wait_for_log("🔄 Starte orvella-agent neu...", timeout=10)
        deadline = time.monotonic() + 10
        while not self.restarts() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.restarts(), [["systemctl", "restart", "orvella-agent"]])
        self.assertGreater(time.monotonic() - sent, 1.8)
        # The restart command's own output stays out of the agent's log and output.
        time.sleep(0.5)
        self.assertFalse([line for line in self.agent.lines if "systemctl says" in line])
        self.assertNotIn(b"systemctl says", self.agent.stdout)
        self.assertFalse(os.path.exists("/etc/orvella/config.json"))

    def test_failures_and_ignored_values(self):
        result = self.update(None, raw_null=True)
        self.assertEqual(result.data.get("success"), None)
        self.assertEqual(result.data["error"], "payload is nil")
        self.agent.wait_for_log("Fehler beim Aktualisieren der Config: payload is nil")

        # A string where a boolean belongs is ignored; the update still succeeds.
        result = self.update({"tpm": "false"})
        self.assertIs(result.data["success"], True)
        with open(CONFIG) as f:
            self.assertIn('"tpm": false', f.read())
        time.sleep(3)
        self.assertEqual(len(self.restarts()), 1)

    def test_update_repoints_flat_certificate_paths_only(self):
        flat = "/etc/orvella/certs"
        for name, content, mode in (("device.crt", "C", 0o644), ("device.key", "K", 0o600), ("ca.crt", "A", 0o644)):
            self.ns.write_file(f"{flat}/{name}", content, mode=mode)
        self.ns.write_file(CONFIG, json.dumps({
            "displayOutput": 2, "gatewayUrl": "127.0.0.1", "certFile": f"{flat}/device.crt",
            "keyFile": "/elsewhere/device.key", "caFile": "/elsewhere/ca.crt", "unknown": 1}))

        result = self.update({"gatewayUrl": "gw-new:8443", "displayOutput": 0})
        self.assertIs(result.data["success"], True)
        new = f"{flat}/gw-new_8443"
        with open(CONFIG) as f:
            self.assertEqual(f.read(), '{\n  "caFile": "%s/ca.crt",\n  "certFile": "%s/device.crt",\n'
                                       '  "displayName": "",\n  "gatewayUrl": "gw-new:8443",\n'
                                       '  "keyFile": "%s/device.key",\n  "softwareVersion": "",\n  "tpm": true\n}'
                             % (new, new, new))
        self.agent.wait_for_log(f"Zertifikate von {flat} nach {new} migriert")
        self.agent.wait_for_log("Zertifikate für gatewayUrl in Unterordner migriert")
        for name, content, mode in (("device.crt", "C", 0o644), ("device.key", "K", 0o600), ("ca.crt", "A", 0o644)):
            self.assertFalse(os.path.exists(f"{flat}/{name}"))
            with open(f"{new}/{name}") as f:
                self.assertEqual(f.read(), content)
            self.assertEqual(os.stat(f"{new}/{name}").st_mode & 0o777, mode, name)

        # Paths inside a gateway directory stay when the gateway changes again; an empty payload
        # rewrites the file as it stands.
        self.assertIs(self.update({"gatewayUrl": "gw-other"}).data["success"], True)
        self.assertIs(self.update({}).data["success"], True)
        with open(CONFIG) as f:
            saved = json.load(f)
        self.assertEqual(saved["gatewayUrl"], "gw-other")
        self.assertEqual([saved[k] for k in ("certFile", "keyFile", "caFile")],
                         [f"{new}/device.crt", f"{new}/device.key", f"{new}/ca.crt"])
        self.assertFalse(os.path.exists(f"{flat}/gw-other"))

    def test_unwritable_directory_changes_nothing(self):
        with open(CONFIG) as f:
            before = f.read()
        subprocess.run(["mount", "--bind", "/etc/orvella", "/etc/orvella"], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", "/etc/orvella"], check=True)
        try:
            result = self.update({"displayName": "Lobby"})
        finally:
            subprocess.run(["umount", "/etc/orvella"], check=True)
        self.assertRegex(result.data["error"], r"^failed to open config file: .*read-only file system$")
        with open(CONFIG) as f:
            self.assertEqual(f.read(), before)
        time.sleep(3)
        self.assertEqual(self.restarts(), [])

    def test_display_update(self):
        player = PlayerSocket()
        self.addCleanup(player.close)
        self.gw.send_message("display_update", data={"deviceId": DEFAULT_DEVICE_ID, "display": 3})
        self.agent.wait_for_log("📡 reload_display an kadrel gesendet")
        with open("/etc/orvella/orientation") as f:
            self.assertEqual(f.read(), "3")
        self.assertEqual(oct(os.stat("/etc/orvella/orientation").st_mode & 0o777), "0o644")
        self.assertEqual(player.wait_lines(1), [b'{"command":"reload_display"}\n'])
        with open(CONFIG) as f:
            self.assertNotIn("display\"", f.read())

        for bad in (5, -1):
            self.gw.send_message("display_update", data={"display": bad})
            self.agent.wait_for_log(
                rf"Fehler beim Aktualisieren der Display-Config: invalid display value: {bad} \(must be 0-3\)")
        with open("/etc/orvella/orientation") as f:
            self.assertEqual(f.read(), "3")

        self.gw.send_message("display_update", data={"deviceId": DEFAULT_DEVICE_ID})
        self.agent.wait_for_log(r"Display-Update empfangen: display=<nil>")
        self.agent.wait_for_log(r"Display war nil, setze auf Hochformat Standard \(1\)")
        self.assertEqual(len(player.wait_lines(2)), 2)
        with open("/etc/orvella/orientation") as f:
            self.assertEqual(f.read(), "1")

        # Without a player the update still succeeds, with both information lines.
        player.close()
        self.gw.send_message("display_update", data={"display": 2})
        self.agent.wait_for_log("⚠️  reload_display an kadrel fehlgeschlagen: ")
        self.agent.wait_for_log("ℹ️  kadrel läuft nicht oder Command-Socket nicht erreichbar")
        self.agent.wait_for_log(r"✅ Display-Config erfolgreich aktualisiert \(Echtzeit\)")
        with open("/etc/orvella/orientation") as f:
            self.assertEqual(f.read(), "2")


if __name__ == "__main__":
    harness.main()
