#!/usr/bin/python3
"""What the screen shows while the gateway is away, and across reconnections: started with a stored
playlist and a gateway that refuses every connection at the TCP level, the agent plays the stored
playlist at once and keeps trying, without enrolling again; once the gateway is back it
synchronises and restarts the player. A gateway that refuses the device (bootstrap: not
registered, pending) keeps the black screen, stored playlist or not. Reconnections with an unchanged
playlist leave the running player alone; a changed one restarts it once."""

import json
import os
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase, wait_until

PLAYLIST_DIR = "/etc/orvella/playlist"
HASH_FILE = "/etc/orvella/playlist.hash"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
PLAYER_UP = r"✅ kadrel läuft \(PID (\d+), Typ: (\w+)\)$"
BLACK_UP = r"✅ Schwarzer Bildschirm aktiv \(kadrel PID (\d+)\)$"
OFFLINE = r"📴 Gateway nicht erreichbar \((.+)\) – spiele die gespeicherte Playlist, bis die Verbindung steht$"
CONNECTION_ERROR = r"^Connection error: "
SYNC_DONE = r"✅ Playlist erfolgreich synchronisiert$"
IN_SYNC = r"✅ Playlist ist bereits synchronisiert$"
KEPT = r"✅ Player zeigt die unveränderte Playlist – kein Neustart$"
LOST = r"Connection lost, reconnecting\.\.\.$"


class ScreenTestCase(AgentTestCase):
    standins = ("sudo", "kadrel")

    def configure(self, gw):
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)

    def player_starts(self, mode="playlist"):
        return [r for r in self.ns.calls("kadrel") if r.get("event") == "start" and r.get("mode") == mode]

    def store_playlist(self):
        """A stored playlist of one image with its hash, as a synchronisation leaves it."""
        self.ns.write_file(f"{PLAYLIST_DIR}/stored.jpg", b"S" * 64)
        self.ns.write_file(f"{PLAYLIST_DIR}/playlist.json", json.dumps(
            {"type": "image", "duration": 10, "updatedAt": "2026-01-01T00:00:00Z",
             "items": [{"id": "s1", "fileName": "stored.jpg", "type": "image", "order": 0,
                        "updatedAt": "2026-01-01T00:00:00Z"}]}))
        self.ns.write_file(HASH_FILE, "stored-hash")


class OfflineStart(ScreenTestCase):
    def test_stored_playlist_plays_while_the_gateway_refuses_connections(self):
        gw = self.ns.start_gateway()
        gw.set_playlist([gw.media_item("a.jpg", b"A" * 64, id="a")])
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        # A first run enrols and synchronises, as a device does before the power cut.
        agent = self.start_agent()
        agent.wait_for_log(SYNC_DONE, timeout=90)
        agent.wait_for_log(PLAYER_UP, timeout=30)
        agent.terminate()
        self.assertEqual(agent.wait(60), 0)
        enrolments = len(gw.requests_to("/certificates/sign-csr"))
        self.assertEqual(enrolments, 1)

        gw.refuse_connections()
        agent = self.start_agent()
        offline = agent.wait_for_log(OFFLINE, timeout=60)
        self.assertIn("connection refused", offline.group(1))
        up = agent.wait_for_log(PLAYER_UP, timeout=30)
        self.assertEqual(up.group(2), "image")
        player = int(up.group(1))
        line = next(l for l in agent.log if "kadrel läuft" in l.message)
        print(f"\nstored playlist playing {line.at:.1f} s after the start, gateway unreachable (target 15 s)")
        self.assertLess(line.at, 60)
        self.assertEqual(sum("📴" in m for m in agent.messages), 1)
        # The player itself started for the playlist (its playback socket set), not the black screen.
        wait_until(lambda: [r for r in self.player_starts() if r["pid"] == player], 10,
                   f"the start record of player {player}")
        # It goes on trying as before, and the player stays.
        wait_until(lambda: sum(1 for m in agent.messages if m.startswith("Connection error: ")) >= 3, 60,
                   f"three attempts; {agent.describe()}")
        self.assertIn(player, harness.named("kadrel"))
        self.assertEqual(sum("kadrel läuft" in m for m in agent.messages), 1, agent.describe())

        # The gateway is back: registered, synchronised (the stored playlist is current) and
        # restarted, as after every first connection; no enrolment happened in between.
        mark = len(agent.lines)
        gw.accept_connections()
        gw.wait_for_message("register", timeout=60)
        agent.wait_for_log(IN_SYNC, timeout=60, after=mark)
        again = int(agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).group(1))
        self.assertNotEqual(again, player)
        self.assertEqual(len(gw.requests_to("/certificates/sign-csr")), enrolments)
        self.assertFalse([m for m in agent.messages if "Zertifikatsanfrage" in m or "Keine Zertifikate" in m],
                         agent.describe())

    def test_a_refusing_gateway_keeps_the_black_screen(self):
        gw = self.ns.start_gateway()
        self.configure(gw)
        self.store_playlist()
        for name, answer in (("not registered", (False, False, "")), ("pending", (False, True, "req-9"))):
            with self.subTest(name):
                gw.set_bootstrap(*answer)
                calls = len(self.ns.calls("kadrel"))
                agent = self.start_agent()
                agent.wait_for_log(BLACK_UP, timeout=30)
                wait_until(lambda: sum(1 for m in agent.messages if m.startswith("Connection error: ")) >= 2,
                           60, f"two refused attempts; {agent.describe()}")
                self.assertFalse([m for m in agent.messages if "📴" in m or "kadrel läuft" in m], agent.describe())
                self.assertEqual([r for r in self.ns.calls("kadrel")[calls:] if r.get("event") == "start"
                                  and r.get("mode") == "playlist"], [])
                agent.terminate()
                self.assertEqual(agent.wait(60), 0)

    def test_a_gateway_without_ready_counts_as_no_answer_one_that_refuses_does_not(self):
        # The connection is taken; then nothing (no "ready" within the limit) or a refusal.
        gw = self.ns.start_gateway()
        self.configure(gw)
        self.store_playlist()
        for greeting, plays in ((None, True), ("close", True), ("not_registered", False)):
            with self.subTest(greeting=greeting):
                gw.set_greeting(greeting)
                agent = self.start_agent()
                if plays:
                    offline = agent.wait_for_log(OFFLINE, timeout=60)
                    self.assertIn("failed to receive ready signal", offline.group(1))
                    agent.wait_for_log(PLAYER_UP, timeout=30)
                else:
                    # Two connections answered with the refusal, and the black screen stays.
                    wait_until(lambda: sum(1 for m in agent.messages if m == "Connected to gateway") >= 2, 60,
                               agent.describe())
                    time.sleep(2)
                    self.assertFalse([m for m in agent.messages if "📴" in m or "kadrel läuft" in m], agent.describe())
                agent.terminate()
                self.assertEqual(agent.wait(60), 0)

    def test_no_stored_playlist_keeps_the_black_screen(self):
        gw = self.ns.start_gateway()
        self.configure(gw)
        gw.refuse_connections()
        agent = self.start_agent()
        agent.wait_for_log(BLACK_UP, timeout=30)
        wait_until(lambda: sum(1 for m in agent.messages if m.startswith("Connection error: ")) >= 2, 60,
                   f"two attempts; {agent.describe()}")
        self.assertFalse([m for m in agent.messages if "📴" in m or "kadrel läuft" in m], agent.describe())


class Reconnections(ScreenTestCase):
    def test_unchanged_playlist_keeps_the_player_and_a_changed_one_restarts_it_once(self):
        gw = self.ns.start_gateway()
        a = gw.media_item("a.jpg", b"A" * 64, id="a")
        gw.set_playlist([a])
        self.configure(gw)
        agent = self.start_agent()
        player = int(agent.wait_for_log(PLAYER_UP, timeout=90).group(1))
        gw.wait_for_message("heartbeat", timeout=30)

        for drop in range(5):
            mark = len(agent.lines)
            count = len(gw.messages)
            gw.close_connection()
            agent.wait_for_log(LOST, timeout=30, after=mark)
            gw.wait_for_message("register", timeout=60, start=count)
            agent.wait_for_log(KEPT, timeout=30, after=mark)
        time.sleep(2)
        self.assertEqual(sum("kadrel läuft" in m for m in agent.messages), 1, agent.describe())
        self.assertEqual(harness.named("kadrel"), [player])
        self.assertEqual(len(self.player_starts()), 1)

        # A playlist changed while the connection was away restarts the player once.
        gw.set_playlist([a, gw.media_item("b.jpg", b"B" * 64, id="b")])
        mark = len(agent.lines)
        gw.close_connection()
        agent.wait_for_log(SYNC_DONE, timeout=60, after=mark)
        changed = int(agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).group(1))
        self.assertNotEqual(changed, player)
        time.sleep(8)
        self.assertEqual(sum("kadrel läuft" in m for m in agent.messages[mark:]), 1, agent.describe())
        self.assertEqual(harness.named("kadrel"), [changed])


if __name__ == "__main__":
    harness.main()
