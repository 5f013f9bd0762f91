#!/usr/bin/python3
"""Heartbeats of the real agent against the stand-in gateway: when the first one leaves, its keys
and values, the 30 s period, "listPlaying" messages when the playing state changes and at
shutdown, the TV's power state from the CEC poller, the display cable from the DRM connectors in
sysfs (a test tree mounted over /sys/class/drm) and the player's liveness figures, and one heartbeat
loop per connection across a connection reset."""

import json
import os
import re
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

PERIOD = 30.0
SYNC_DONE = r"✅ Playlist erfolgreich synchronisiert$"
PLAYER_UP = r"✅ kadrel läuft \(PID (\d+), Typ: (\w+)\)$"
HEARTBEAT_KEYS = ["deviceId", "status", "timestamp", "metrics", "listPlaying", "display", "metadata"]
# RFC 3339 with the local offset (the tests run in a zone other than UTC).
LOCAL_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d$")


class HeartbeatTestCase(AgentTestCase):
    standins = ("sudo", "kadrel", "dpkg-query", "cec-client", "tailscale")

    def start_connected(self, tv="standby"):
        self.ns.write_file(str(harness.WORKSPACE / "dpkg-query.json"), json.dumps({"orvella-agent": "1.0.46"}))
        self.ns.write_file(str(harness.WORKSPACE / "cec-client.json"), json.dumps({"power": tv}))
        # Already in the VPN: provisioning after registration leaves it as it is.
        self.ns.write_file(str(harness.WORKSPACE / "tailscale.json"),
                           json.dumps({"backendState": "Running", "ip": "100.64.0.7"}))
        gw = self.ns.start_gateway()
        gw.set_playlist([gw.media_item("beach.jpg", b"J" * 2048, id="item-a")])
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        return gw, agent

    def wall_time(self, agent, line):
        """The wall-clock time of a log line (log lines carry the agent's monotonic offset)."""
        return time.time() - (time.monotonic() - (agent.started + line.at))

    def heartbeats(self, gw, start=0):
        return [m for m in gw.messages[start:] if m.type == "heartbeat"]

    def list_playing(self, gw, start=0):
        return [m for m in gw.messages[start:] if m.type == "listPlaying"]


class Reports(HeartbeatTestCase):
    def test_first_heartbeat_contents_changes_and_shutdown(self):
        gw, agent = self.start_connected()
        gw.wait_for_message("register", timeout=60)
        first = gw.wait_for_message("heartbeat", timeout=60)

        # It follows the first playlist synchronisation after registration, at once (the CPU
        # window and the queries take a second or two), and nothing reported before it.
        sync = next(line for line in agent.log if re.search(SYNC_DONE, line.message))
        synced_at = self.wall_time(agent, sync)
        self.assertGreater(first.time, synced_at)
        self.assertLess(first.time - synced_at, 10, agent.describe())
        self.assertEqual(self.heartbeats(gw), [first])

        data = first.payload
        self.assertEqual(list(data), HEARTBEAT_KEYS, data)
        self.assertEqual(data["deviceId"], DEFAULT_DEVICE_ID)
        self.assertEqual(data["status"], "online")
        self.assertRegex(data["timestamp"], LOCAL_TIME)
        self.assertFalse(data["timestamp"].endswith("Z"), data["timestamp"])
        self.assertEqual(data["display"], 0)
        self.assertEqual(data["listPlaying"], "image")
        # Zero figures are left out; the ones present are real.
        metrics = data["metrics"]
        self.assertTrue(set(metrics) <= {"cpuUsage", "memoryUsage", "diskUsage", "uptime"}, metrics)
        self.assertIn("uptime", metrics)
        self.assertTrue(all(v != 0 for v in metrics.values()), metrics)
        self.assertTrue(all(0 < v <= 100 for k, v in metrics.items() if k != "uptime"), metrics)
        meta = data["metadata"]
        self.assertEqual(list(meta), ["displayPower", "packages", "screen", "tpm", "vpn"])
        self.assertEqual(meta["displayPower"], False)
        self.assertEqual(meta["tpm"], {"exists": False})
        self.assertEqual(list(meta["vpn"].items()), [("connected", True), ("ip", "100.64.0.7")])
        self.assertEqual(meta["packages"], {"agent": {"installed": True, "version": "1.0.46"},
                                            "brenthal": {"installed": False},
                                            "kadrel": {"installed": False},
                                            "lte": {"installed": False}})
        self.assertEqual(list(meta["packages"]), ["agent", "brenthal", "kadrel", "lte"])
        self.assertEqual([c["args"] for c in self.ns.calls("dpkg-query")][:4],
                         [["-W", "-f=${Version}", p] for p in ("orvella-agent", "kadrel", "brenthal", "orvella-lte")])

        # The playlist's player changed the state from nothing to "image": one message, before it.
        updates = self.list_playing(gw)
        self.assertEqual(len(updates), 1, updates)
        self.assertEqual(updates[0].text.count('"data":{"deviceId"'), 1, updates[0].text)
        self.assertEqual(list(updates[0].payload.items()), [("deviceId", DEFAULT_DEVICE_ID), ("listPlaying", "image")])
        self.assertNotIn("messageId", updates[0].data)
        self.assertLess(gw.messages.index(updates[0]), gw.messages.index(first))

        # The TV comes on: once the poller has asked it, the next heartbeat says so.
        self.ns.write_file(str(harness.WORKSPACE / "cec-client.json"), json.dumps({"power": "on"}))
        polls = len(self.ns.calls("cec-client"))
        deadline = time.monotonic() + PERIOD + 5
        while len(self.ns.calls("cec-client")) == polls and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreater(len(self.ns.calls("cec-client")), polls, "the poller asked the TV again")
        polled = time.time() + 0.5  # the stand-in has answered and the poller stored it
        later = [m for m in self.heartbeats(gw) if m.time > polled + 1.5]
        nxt = later[0] if later else gw.wait_for_message("heartbeat", timeout=PERIOD + 5,
                                                         where=lambda m: m.time > polled + 1.5)
        self.assertIs(nxt.payload["metadata"]["displayPower"], True, nxt.payload)

        # Nothing changed in between: no further "listPlaying".
        self.assertEqual(len(self.list_playing(gw)), 1)
        beats = self.heartbeats(gw)
        self.assertAlmostEqual(beats[1].time - beats[0].time, PERIOD, delta=3)

        # A video command: the next heartbeat reports "video" with one message.
        self.ns.write_program("cvlc", "#!/bin/sh\nexec /usr/bin/python3 -c 'import socket,time; s=socket.socket(); "
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                              "s.bind((\"127.0.0.1\", 9999)); s.listen(); c,_=s.accept(); "
                              "c.sendall(b\"VLC media player (stand-in)\\n\"); time.sleep(600)'\n")
        mark = len(gw.messages)
        gw.send_command("play_video", {"url": "http://127.0.0.1:1/clip.mp4"}, command_id="video-1")
        result = gw.wait_for_command_result("video-1", timeout=30)
        self.assertIs(result.payload["success"], True, result.payload)
        # The slideshow player is stopped before VLC listens: a loaded machine may show the truthful
        # "nothing plays" in between; what follows it must be "video", and nothing else may come.
        update = gw.wait_for_message("listPlaying", timeout=PERIOD + 10, start=mark,
                                     where=lambda m: m.payload.get("listPlaying") != "")
        self.assertEqual(update.payload, {"deviceId": DEFAULT_DEVICE_ID, "listPlaying": "video"})
        between = self.list_playing(gw, mark)
        between = [m.payload["listPlaying"] for m in between[:between.index(update)]]
        self.assertLessEqual(set(between), {""}, between)
        beat = gw.wait_for_message("heartbeat", timeout=10, start=gw.messages.index(update))
        self.assertEqual(beat.payload["listPlaying"], "video")

        # Shutdown: the last message says nothing plays, before the agent is done.
        mark = len(gw.messages)
        agent.terminate()
        self.assertEqual(agent.wait(60), 0)
        last = self.list_playing(gw, mark)
        self.assertEqual([m.payload for m in last], [{"deviceId": DEFAULT_DEVICE_ID, "listPlaying": ""}],
                         agent.describe(60))
        done = next(line for line in agent.log if line.message == "Shutdown complete")
        self.assertLess(last[0].time, self.wall_time(agent, done) + 0.5)
        self.assertIn("💓 Heartbeat-Loop beendet (Shutdown)", agent.messages)


class Reconnection(HeartbeatTestCase):
    def test_one_loop_per_connection_across_a_reset(self):
        gw, agent = self.start_connected()
        first = gw.wait_for_message("heartbeat", timeout=60)
        time.sleep(8)
        old_conn = first.conn_id
        gw.abort_connection()
        agent.wait_for_log(r"💓 Heartbeat-Loop beendet \(Verbindung beendet\)$", timeout=20)

        # The new connection gets its own loop, whose first heartbeat comes after its sync.
        again = gw.wait_for_message("heartbeat", timeout=60, where=lambda m: m.conn_id != old_conn)
        # Watch past the tick the old loop would have had and the new loop's first tick.
        end = max(first.time + PERIOD, again.time + PERIOD) + 5
        time.sleep(max(0.0, end - time.time()))

        after_reset = [m for m in self.heartbeats(gw) if m.time > first.time]
        self.assertTrue(all(m.conn_id == again.conn_id for m in after_reset), after_reset)
        times = [m.time for m in after_reset]
        self.assertEqual(len(times), 2, times)
        self.assertAlmostEqual(times[1] - times[0], PERIOD, delta=3)
        self.assertEqual(agent.messages.count("💓 Heartbeat-Loop gestartet"), 2)
        # The playing state reported before the reset ("image") still holds: no second update.
        self.assertEqual([m.payload["listPlaying"] for m in self.list_playing(gw)], ["image"])



class DisplayCable(HeartbeatTestCase):
    DRM = "/sys/class/drm"

    def connector(self, name, status, modes=""):
        base = f"{self.DRM}/{name}"
        os.makedirs(base, exist_ok=True)
        for leaf, text in (("status", status + "\n"), ("modes", modes)):
            with open(f"{base}/{leaf}", "w") as f:
                f.write(text)

    def own_drm_tree(self):
        """An empty tmpfs at /sys/class/drm, the namespace's own: the host's DRM devices stay out
        of sight. A host without DRM has no such directory, and sysfs makes none: then /sys/class
        itself becomes a tmpfs with the host's other classes bound back into it."""
        if os.path.isdir(self.DRM):
            harness.sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", self.DRM)
            self.addCleanup(harness.sh, "umount", "-l", self.DRM)
            return
        staged = harness.WORKSPACE / "sys-class"
        staged.mkdir(exist_ok=True)
        harness.sh("mount", "--bind", "/sys/class", str(staged))
        self.addCleanup(harness.sh, "umount", "-l", str(staged))
        harness.sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/sys/class")
        self.addCleanup(harness.sh, "umount", "-l", "/sys/class")
        for entry in os.listdir(staged):
            os.mkdir(f"/sys/class/{entry}")
            harness.sh("mount", "--bind", str(staged / entry), f"/sys/class/{entry}")
        os.mkdir(self.DRM)

    def test_connectors_in_every_heartbeat_and_a_change_logged_once(self):
        self.own_drm_tree()
        self.connector("card1-HDMI-A-1", "connected", "1920x1080\n1280x720\n")
        self.connector("card1-HDMI-A-2", "disconnected")
        self.connector("card1-Writeback-1", "unknown")
        gw, agent = self.start_connected()
        first = gw.wait_for_message("heartbeat", timeout=60)
        screen = first.payload["metadata"]["screen"]
        self.assertEqual(screen["connectors"], [
            {"connected": True, "mode": "1920x1080", "name": "card1-HDMI-A-1"},
            {"connected": False, "mode": "", "name": "card1-HDMI-A-2"},
        ])
        self.assertEqual(screen["player"]["restartsLastHour"], 0)
        self.assertEqual(screen["player"]["lastReason"], "")
        # The player has shown its first item by the first heartbeat, which comes seconds later.
        if "lastReportAt" in screen["player"]:
            self.assertRegex(screen["player"]["lastReportAt"], LOCAL_TIME)

        # The TV's cable is pulled: the next heartbeat says so, and the log says it once.
        self.connector("card1-HDMI-A-1", "disconnected")
        count = len(gw.messages)
        second = gw.wait_for_message("heartbeat", timeout=PERIOD + 10, start=count)
        self.assertEqual(second.payload["metadata"]["screen"]["connectors"][0],
                         {"connected": False, "mode": "", "name": "card1-HDMI-A-1"})
        self.assertRegex(second.payload["metadata"]["screen"]["player"]["lastReportAt"], LOCAL_TIME)
        gw.wait_for_message("heartbeat", timeout=PERIOD + 10, start=len(gw.messages))
        changes = [m for m in agent.messages if "HDMI card1-HDMI-A-" in m]
        self.assertEqual(changes, ["🖥️  HDMI card1-HDMI-A-1: verbunden (1920x1080) -> nicht verbunden"],
                         agent.describe())

if __name__ == "__main__":
    harness.main()
