#!/usr/bin/python3
"""The liveness watch over long runs, outside the regular test run (about 25 minutes in all; run
the classes side by side with their names as arguments):

    /usr/bin/python3 tests/e2e/soak_liveness.py --agent build/orvella-agent [HourlyCap|HealthyImages|HealthyVideo]

HourlyCap: a player that never reports again is restarted three times, each a report limit after
the one before (and the growing pause), then left alone with one log line, and the heartbeat says
so. HealthyImages and HealthyVideo: ten minutes of a healthy image playlist with 10 s items, and of
a real mpv playing a video, bring no restart at all."""

import json
import re
import time

import harness
from harness import SERVICE_USER, WORKSPACE, wait_until
from test_players import PLAYER_UP, PlayersTestCase, clip

HUNG = r"⚠️ kadrel hängt \(PID (\d+)\): (.+) – starte Playlist neu \((\d)/3 in der letzten Stunde\)$"
GAVE_UP = r"⚠️ kadrel hängt \(PID (\d+)\): .* – schon 3 Neustarts in der letzten Stunde, kein weiterer$"
TEN_MINUTES = 600


class SoakTestCase(PlayersTestCase):
    def control(self, **settings):
        self.ns.write_file(str(WORKSPACE / "kadrel-control.json"), json.dumps(settings))

    def hangs(self, agent):
        return [m for m in agent.messages if "kadrel hängt" in m]


class HourlyCap(SoakTestCase):
    def test_three_restarts_an_hour_then_left_alone(self):
        self.player_settings(itemSeconds=1.0)
        self.gw.set_metadata({"duration": 5})
        _, agent = self.start_connected([self.gw.media_item("a.jpg", b"A" * 64, id="a")])
        agent.wait_for_log(PLAYER_UP, timeout=60)
        self.control(report=False)
        silent_since = time.monotonic()
        times = []
        for n in (1, 2, 3):
            hung = agent.wait_for_log(HUNG, timeout=200, after=len(agent.lines))
            self.assertEqual(hung.group(3), str(n))
            times.append(time.monotonic() - silent_since)
        print(f"\nrestarts at {', '.join(f'{t:.0f}' for t in times)} s of silence")
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(g >= 58 for g in gaps), gaps)
        agent.wait_for_log(GAVE_UP, timeout=200)
        time.sleep(150)
        self.assertEqual(len([m for m in self.hangs(agent) if re.search(HUNG, m)]), 3, agent.describe())
        self.assertEqual(len([m for m in self.hangs(agent) if re.search(GAVE_UP, m)]), 1, agent.describe())
        beat = self.gw.wait_for_message("heartbeat", timeout=40, start=len(self.gw.messages))
        player = beat.payload["metadata"]["screen"]["player"]
        self.assertEqual(player["restartsLastHour"], 3, player)
        self.assertIn("keine Wiedergabe-Meldung", player["lastReason"])
        self.assertEqual(beat.payload["listPlaying"], "image")


class HealthyImages(SoakTestCase):
    def test_ten_minutes_of_ten_second_items_without_a_restart(self):
        self.player_settings(itemSeconds=10.0)
        self.gw.set_metadata({"duration": 10})
        items = [self.gw.media_item(f"{n}.jpg", n.encode() * 64, id=n) for n in "abc"]
        _, agent = self.start_connected(items)
        player = int(agent.wait_for_log(PLAYER_UP, timeout=60).group(1))
        time.sleep(TEN_MINUTES)
        self.assertEqual(self.hangs(agent), [], agent.describe())
        self.assertIn(player, harness.named("kadrel"))
        print(f"\nten minutes of 10 s images: 0 restarts")


class HealthyVideo(SoakTestCase):
    def test_ten_minutes_of_a_real_video_without_a_restart(self):
        self.player_settings(mpv=True, itemSeconds=10.0)
        colour = self.gw.media_item("colour.mp4", clip("colour.mp4", "0x2878c8", 4), id="colour")
        green = self.gw.media_item("green.mp4", clip("green.mp4", "0x30a050", 4), id="green")
        _, agent = self.start_connected([colour, green])
        player = int(agent.wait_for_log(PLAYER_UP, timeout=60).group(1))
        time.sleep(TEN_MINUTES)
        self.assertEqual(self.hangs(agent), [], agent.describe())
        self.assertIn(player, harness.named("kadrel"))
        print(f"\nten minutes of real mpv video: 0 restarts")


if __name__ == "__main__":
    harness.main()
