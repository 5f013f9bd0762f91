#!/usr/bin/python3
"""The slideshow player's liveness watch, end to end with the stand-in player: a player whose
process lives but that stops reporting is restarted once the report limit has passed (max(3 x the
playlist's duration, 60 s)), once per limit; a video whose mpv position stops is restarted 20-30 s
after; a player that reports again is left alone. The real mpv's case is in test_players.py, the
hourly cap and the ten-minute runs of healthy players in test_liveness_long.py."""

import json
import time

import harness
from harness import WORKSPACE, AgentTestCase, wait_until

PLAYER_UP = r"✅ kadrel läuft \(PID (\d+), Typ: (\w+)\)$"
HUNG = r"⚠️ kadrel hängt \(PID (\d+)\): (.+) – starte Playlist neu \((\d)/3 in der letzten Stunde\)$"
HUNG_ANY = "⚠️ kadrel hängt"


class LivenessTestCase(AgentTestCase):
    standins = ("sudo", "kadrel")

    def control(self, **settings):
        """What the running stand-in player does from its next item (or mpv answer) on."""
        self.ns.write_file(str(WORKSPACE / "kadrel-control.json"), json.dumps(settings))

    def start_playing(self, make_items, duration, **player):
        """Agent and gateway up, the playlist of make_items(gateway) playing; (gateway, agent,
        player PID, its type)."""
        self.ns.write_file(str(WORKSPACE / "kadrel.json"), json.dumps(player))
        gw = self.ns.start_gateway()
        gw.set_playlist(list(make_items(gw)))
        gw.set_metadata({"duration": duration})
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1"}))
        agent = self.start_agent()
        up = agent.wait_for_log(PLAYER_UP, timeout=90)
        wait_until(lambda: [r for r in self.ns.calls("kadrel") if r.get("event") == "played"], 20, "a report")
        return gw, agent, int(up.group(1)), up.group(2)

    def hangs(self, agent, after=0):
        return [m for m in agent.messages[after:] if HUNG_ANY in m]


class ReportSilence(LivenessTestCase):
    def test_a_player_that_stops_reporting_is_restarted_once_per_limit(self):
        _, agent, first, _ = self.start_playing(
            lambda gw: [gw.media_item(f"{n}.jpg", n.encode() * 64, id=n) for n in "ab"], duration=5, itemSeconds=1.0)

        # The player goes on living but stops reporting: restarted once the limit (60 s: 3 x 5 s
        # is less than the minute) has passed since its last report.
        self.control(report=False)
        silent_since = time.monotonic()
        mark = len(agent.lines)
        hung = agent.wait_for_log(HUNG, timeout=100, after=mark)
        took = time.monotonic() - silent_since
        print(f"\nreport silence to restart: {took:.1f} s (limit 60 s, checked every 5 s)")
        self.assertEqual(int(hung.group(1)), first)
        self.assertIn("keine Wiedergabe-Meldung (Grenze 60 s)", hung.group(2))
        self.assertEqual(hung.group(3), "1")
        self.assertGreaterEqual(took, 59)
        second = int(agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).group(1))
        self.assertNotEqual(second, first)
        self.assertNotIn(first, harness.named("kadrel"))
        second_up = time.monotonic()

        # The new player is silent too: its own limit counts from its start, so the next restart
        # comes a limit later, not at once.
        mark = len(agent.lines)
        hung = agent.wait_for_log(HUNG, timeout=100, after=mark)
        took = time.monotonic() - second_up
        print(f"second restart {took:.1f} s after the second player's start")
        self.assertEqual((int(hung.group(1)), hung.group(3)), (second, "2"))
        self.assertGreaterEqual(took, 58)
        self.assertEqual(len(self.hangs(agent)), 2, agent.describe())

        # A player that reports is left alone.
        self.control(report=True)
        third = int(agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).group(1))
        quiet_from = len(agent.lines)
        time.sleep(75)
        self.assertEqual(self.hangs(agent, quiet_from), [], agent.describe())
        self.assertIn(third, harness.named("kadrel"))


class FrozenVideo(LivenessTestCase):
    def test_a_video_whose_position_stops_is_restarted_within_thirty_seconds(self):
        _, agent, first, kind = self.start_playing(
            lambda gw: [gw.media_item("clip.mp4", b"\x00" * 256, id="clip")], duration=10, itemSeconds=20.0)
        self.assertEqual(kind, "video")
        # Moving, the stand-in mpv's position keeps the player alive for longer than the limit.
        time.sleep(30)
        self.assertEqual(self.hangs(agent), [], agent.describe())

        self.control(freeze=True)
        frozen_at = time.monotonic()
        mark = len(agent.lines)
        hung = agent.wait_for_log(HUNG, timeout=45, after=mark)
        took = time.monotonic() - frozen_at
        print(f"\nfrozen video to restart: {took:.1f} s (20 s still, sampled every 5 s)")
        self.assertEqual(int(hung.group(1)), first)
        self.assertIn("time-pos seit", hung.group(2))
        self.assertGreaterEqual(took, 20)
        self.assertLessEqual(took, 31)
        self.control()
        second = int(agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).group(1))
        self.assertNotEqual(second, first)
        quiet_from = len(agent.lines)
        time.sleep(35)
        self.assertEqual(self.hangs(agent, quiet_from), [], agent.describe())


if __name__ == "__main__":
    harness.main()
