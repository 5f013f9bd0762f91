#!/usr/bin/python3
"""Certificate renewal of the real agent against the stand-in gateway: certificates of a minute and
a half renewed before their end over several lifetimes, an identity that has ended recovering by
itself, a backend that answers with the certificate in use, a clock behind the certificate's start,
and kill -9 at random instants around renewals."""

import datetime
import json
import os
import random
import re
import subprocess
import sys
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
CERT, KEY, CA = (f"{CERT_DIR}/{n}" for n in ("device.crt", "device.key", "ca.crt"))
RENEWED = "✅ Zertifikat erneuert und gespeichert"
CURRENT = "Backend hat das aktuelle Zertifikat zurückgegeben"
EXPIRED_ALERT = "alert certificate expired"


def read(path):
    with open(path) as f:
        return f.read()


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True)


def cert_info(path):
    """(serial number, notBefore, notAfter) of a PEM certificate file."""
    from cryptography import x509
    cert = x509.load_pem_x509_certificate(read(path).encode())
    return (cert.serial_number, cert.not_valid_before.replace(tzinfo=datetime.timezone.utc),
            cert.not_valid_after.replace(tzinfo=datetime.timezone.utc))


def identity_consistent(test, device_id=DEFAULT_DEVICE_ID):
    """Certificate and key match, the CA verifies the certificate, and it names the device."""
    cert_mod = openssl("x509", "-noout", "-modulus", "-in", CERT)
    key_mod = openssl("rsa", "-noout", "-modulus", "-in", KEY)
    test.assertEqual(cert_mod.returncode, 0, cert_mod.stderr)
    test.assertEqual(cert_mod.stdout, key_mod.stdout)
    verify = openssl("verify", "-no_check_time", "-CAfile", CA, CERT)
    test.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
    subject = openssl("x509", "-noout", "-subject", "-nameopt", "multiline", "-in", CERT).stdout
    test.assertIn(f"commonName                = {device_id}", subject)


class Renewal(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.gw = self.ns.start_gateway()

    def configure(self):
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": GATEWAY, "tpm": False}))

    def provision(self, lifetime, start_offset):
        """An identity of `lifetime` seconds that began `start_offset` seconds from now (negative:
        in the past), known to the gateway as the device's current certificate."""
        start = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=start_offset)
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID,
                                          lifetime=datetime.timedelta(seconds=lifetime), start=start)
        self.gw.record_issued(DEFAULT_DEVICE_ID, read(CERT))

    def sign_requests(self):
        return self.gw.requests_to("/certificates/sign-csr")

    def test_short_lived_certificates_renew_before_their_end(self):
        lifetime = 90
        self.gw.set_certificate_lifetime(lifetime)
        self.configure()
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=60)
        agent.wait_for_log(r"📜 Zertifikat gültig von ", timeout=10)
        key = read(KEY)
        serial, _, end = cert_info(CERT)
        for cycle in range(3):
            start = self.gw.mark()
            renewed_at = len(agent.lines)
            agent.wait_for_log(re.escape(RENEWED), timeout=lifetime, after=renewed_at)
            now = datetime.datetime.now(datetime.timezone.utc)
            self.assertLess(now, end, f"renewal {cycle} came after the certificate's end")
            new_serial, _, new_end = cert_info(CERT)
            self.assertNotEqual(new_serial, serial)
            self.assertGreater(new_end, end)
            # The next connection presents the new certificate.
            conn = self.gw.wait_for_connection(timeout=30, start=start)
            self.assertEqual(int(conn.peer_serial, 16), new_serial)
            self.gw.wait_for_message("register", timeout=30, start=start)
            self.assertEqual(read(KEY), key, "the software key is kept across renewals")
            identity_consistent(self)
            serial, end = new_serial, new_end
        text = "\n".join(agent.lines)
        self.assertNotIn(EXPIRED_ALERT, text)
        self.assertNotIn("Zertifikatserneuerung fehlgeschlagen", text)
        # One enrolment and one request per renewal, all for the one device.
        self.assertEqual(len(self.sign_requests()), 4)
        self.assertEqual({r.json()["deviceId"] for r in self.sign_requests()}, {DEFAULT_DEVICE_ID})

    def test_ended_identity_renews_before_dialling(self):
        # Ended a minute ago by the local clock: renewed at the first connection attempt, before
        # the gateway ever sees the ended certificate.
        self.provision(lifetime=60, start_offset=-120)
        key = read(KEY)
        self.configure()
        started = time.monotonic()
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=60)
        self.assertLess(time.monotonic() - started, 60)
        renewed = agent.index_of(RENEWED)
        self.assertGreaterEqual(renewed, 0, agent.describe())
        self.assertLess(renewed, agent.index_of("Connecting to "))
        self.assertNotIn(EXPIRED_ALERT, "\n".join(agent.lines))
        self.assertEqual(read(KEY), key)
        identity_consistent(self)
        self.assertEqual(len(self.sign_requests()), 1)
        self.assertEqual(int(self.gw.connections[-1].peer_serial, 16), cert_info(CERT)[0])

    def test_ended_identity_recovers_by_itself(self):
        # Ended two minutes ago; the first renewal fails, so the agent dials with the ended
        # certificate once and the gateway refuses it in the handshake.
        self.provision(lifetime=60, start_offset=-180)
        key = read(KEY)
        self.gw.script("sign-csr", 503, "signer busy", once=True)
        self.configure()
        started = time.monotonic()
        agent = self.start_agent()
        failed = agent.wait_for_log(r"Zertifikatserneuerung fehlgeschlagen: CSR request failed: signer busy - "
                                    r"nächster Versuch in (\S+)", timeout=30)
        self.assertEqual(failed.group(1), "30s")
        # The refusal is named as the TLS alert it is, inside the specified connection error line.
        agent.wait_for_log(r"Connection error: dial error: .*" + EXPIRED_ALERT, timeout=30)
        self.assertEqual([t for t in agent.lines if "WebSocket dial response" in t], [])
        # The alert itself, not its text, sends the agent to renew.
        agent.wait_for_log("Gateway hat das Client-Zertifikat als abgelaufen abgelehnt")
        self.gw.wait_for_message("register", timeout=60)
        self.assertLess(time.monotonic() - started, 75)
        agent.wait_for_log(re.escape(RENEWED))
        self.assertEqual(read(KEY), key)
        identity_consistent(self)
        self.assertEqual(self.gw.connections[-1].peer_cn, DEFAULT_DEVICE_ID)
        self.assertEqual(self.gw.requests_to("/registration-requests/device")[-1].json()["deviceId"],
                         DEFAULT_DEVICE_ID)
        # Two renewal requests: the refused one and the one that succeeded; no re-enrolment.
        self.assertEqual(len(self.sign_requests()), 2)

    def test_backend_answering_with_the_current_certificate(self):
        # 100 s left of 600: renewal is due at once; the retry waits a twentieth of what remains,
        # at least 30 s.
        self.provision(lifetime=600, start_offset=-500)
        before = (read(CERT), read(KEY), read(CA))
        self.gw.answer_with_current_certificate()
        self.configure()
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=30)
        time.sleep(40)
        requests = len(self.sign_requests())
        self.assertGreaterEqual(requests, 1)
        self.assertLessEqual(requests, 3)
        self.assertEqual(len([t for t in agent.lines if CURRENT in t]), 1, agent.describe())
        self.assertEqual((read(CERT), read(KEY), read(CA)), before)
        self.assertNotIn(RENEWED, "\n".join(agent.lines))

    def test_clock_behind_the_certificate_start(self):
        # A certificate that begins in 25 s (as from a backend whose clock is ahead): until then the
        # local clock is behind, not the certificate, and nothing is renewed or re-enrolled.
        self.provision(lifetime=86400, start_offset=25)
        before = (read(CERT), read(KEY))
        self.configure()
        agent = self.start_agent()
        agent.wait_for_log(r"Systemuhr unplausibel", timeout=30)
        # The gateway refuses the not yet valid certificate with an alert, and the log says so.
        agent.wait_for_log(r"Connection error: dial error: .*alert bad certificate", timeout=30)
        self.assertEqual(self.sign_requests(), [])
        # Once the period has begun, the same identity connects.
        self.gw.wait_for_message("register", timeout=90)
        self.assertEqual(self.sign_requests(), [])
        self.assertEqual((read(CERT), read(KEY)), before)
        self.assertEqual(len([t for t in agent.lines if "Systemuhr unplausibel" in t]), 1)
        self.assertNotIn("Gateway hat das Client-Zertifikat als abgelaufen abgelehnt", "\n".join(agent.lines))

    def test_kill_at_random_instants_around_renewals(self):
        kills = int(os.environ.get("ORVELLA_RENEWAL_KILLS", "20"))
        # Every start finds its certificate due (or ended), so each run renews at once; the
        # kill lands somewhere in or around that renewal.
        self.gw.set_certificate_lifetime(6)
        self.provision(lifetime=6, start_offset=-5)
        key = read(KEY)
        self.configure()
        rng = random.Random(int(os.environ.get("ORVELLA_RENEWAL_SEED", "27")))
        for i in range(kills):
            agent = self.start_agent()
            agent.wait_for_log(r"Erneuere Zertifikat", timeout=30)
            time.sleep(rng.uniform(0.0, 0.6))
            agent.kill()
            agent.wait(10)
            # Whatever the instant: the files on disk form an identity of this device.
            identity_consistent(self)
            self.assertEqual(read(KEY), key, f"kill {i}")
        # A last start completes or discards what a kill interrupted and renews.
        agent = self.start_agent()
        agent.wait_for_log(re.escape(RENEWED), timeout=30)
        self.gw.wait_for_message("register", timeout=30)
        leftovers = [n for n in os.listdir(CERT_DIR) if n.endswith((".next", ".commit"))]
        self.assertEqual(leftovers, [])
        identity_consistent(self)
        self.assertEqual({r.json()["deviceId"] for r in self.sign_requests()}, {DEFAULT_DEVICE_ID})


if __name__ == "__main__":
    harness.main()
