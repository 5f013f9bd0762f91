#!/usr/bin/python3
"""The system's trusted roots as the real agent uses them for a gateway reached by name: a root in
the bundle file (as a user adds one: appended to /etc/ssl/certs/ca-certificates.crt) and a root in
the hashed directory are both trusted; a root in neither is not."""

import json
import subprocess
import unittest

import harness
from harness import DEFAULT_DEVICE_ID, WORKSPACE, AgentTestCase

NAME = "gw.test"
CERT_DIR = f"/etc/orvella/certs/{NAME}"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
VERIFY_FAILED = "certificate verify failed"


class SystemRoots(AgentTestCase):
    def setUp(self):
        super().setUp()
        # Bootstrap and playlist requests carry no client certificate.
        self.gw = self.ns.start_gateway(server_names=(NAME,), client_cert="optional")
        self.bind("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {NAME}\n")
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": NAME, "tpm": False}))
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        with open(self.gw.pki.ca_cert_path) as f:
            self.root = f.read()

    def bind(self, target, content):
        """Puts content over target in this test's mount namespace only."""
        source = WORKSPACE / ("bind-" + target.strip("/").replace("/", "-"))
        source.write_text(content)
        subprocess.run(["mount", "--bind", str(source), target], check=True)
        self.addCleanup(subprocess.run, ["umount", target], check=False)

    def hashed_dir(self):
        """A directory holding only the gateway's root under its subject-hash name."""
        directory = WORKSPACE / "hashed-roots"
        directory.mkdir(exist_ok=True)
        digest = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", self.gw.pki.ca_cert_path],
                                capture_output=True, text=True, check=True).stdout.strip()
        (directory / f"{digest}.0").write_text(self.root)
        return str(directory)

    def test_root_appended_to_the_system_bundle(self):
        with open(BUNDLE) as f:
            system = f.read()
        self.bind(BUNDLE, system + self.root)
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=30)
        self.assertNotIn(VERIFY_FAILED, "\n".join(agent.lines))
        agent.wait_for_log("🌐 Öffentlicher Server - verwende System-CAs für TLS-Verifizierung")

    def test_root_only_in_the_hashed_directory(self):
        agent = self.start_agent(env={"SSL_CERT_DIR": self.hashed_dir()})
        self.gw.wait_for_message("register", timeout=30)
        self.assertNotIn(VERIFY_FAILED, "\n".join(agent.lines))

    def test_root_in_neither_is_not_trusted(self):
        agent = self.start_agent()
        agent.wait_for_log(r"Connection error: registration check failed: .*" + VERIFY_FAILED, timeout=30)
        self.assertEqual(self.gw.messages_of("register"), [])


if __name__ == "__main__":
    harness.main()
