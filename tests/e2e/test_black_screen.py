#!/usr/bin/python3
"""The black-screen watchdog of the real agent, with the stand-in grab tool, slideshow player and
gateway: one "black_screen" alarm per dark period after the threshold, reset when the picture comes
back, nothing captured while nothing plays or when the watchdog is off, captures of a playing video
through the mpv IPC socket, and an alarm held back while the gateway is down that leaves after the
reconnection."""

import importlib.machinery
import json
import os
import re
import socket
import threading
import time

import harness
from harness import DEFAULT_DEVICE_ID, WORKSPACE, AgentTestCase
from test_commands import install_grab_tool

CAPTURE = "/tmp/orvella-watchdog.png"
MPV_SOCKET = "/tmp/orvella-mpv.sock"
ACTIVE = r"Watchdog Schwarzer Bildschirm aktiv: Schwellwert 10 Sekunden$"
RESET = "Watchdog Schwarzer Bildschirm: Bildschirm wieder aktiv – Alarm zurückgesetzt"
NOT_CONNECTED = ("Watchdog Schwarzer Bildschirm: Senden des Alarms fehlgeschlagen: "
                 "nicht verbunden – BlackScreen-Alert kann nicht gesendet werden")
DISABLED = "Watchdog Schwarzer Bildschirm deaktiviert (wdBlackScreen <= 0)"
ALARM_KEYS = ["deviceId", "sinceSeconds", "thresholdSeconds"]
LOCAL_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d$")
PERIOD = 5.0

# The grab tool's PNG writer, shared by the stand-in mpv below.
sceneclip = importlib.machinery.SourceFileLoader(
    "sceneclip", str(harness.STANDIN_SOURCES / "sceneclip")).load_module()


class WatchdogTestCase(AgentTestCase):
    standins = ("sudo", "kadrel", "dpkg-query", "cec-client", "tailscale")

    def setUp(self):
        super().setUp()
        install_grab_tool()
        self.screen((200, 200, 200))

    def screen(self, rgb):
        """What the grab tool sees from now on; returns the wall-clock time of the change."""
        (WORKSPACE / "sceneclip.json").write_text(json.dumps({"color": list(rgb)}))
        return time.time()

    def config(self, **extra):
        self.ns.write_file("/etc/orvella/agent.json",
                           json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False, **extra}))

    def start_connected(self, playlist=True):
        self.ns.write_file(str(WORKSPACE / "dpkg-query.json"), json.dumps({"orvella-agent": "1.0.46"}))
        self.ns.write_file(str(WORKSPACE / "cec-client.json"), json.dumps({"power": "on"}))
        self.ns.write_file(str(WORKSPACE / "tailscale.json"),
                           json.dumps({"backendState": "Running", "ip": "100.64.0.7"}))
        gw = self.ns.start_gateway()
        if playlist:
            gw.set_playlist([gw.media_item("beach.jpg", b"J" * 2048, id="item-a")])
        self.config(wdBlackScreen=10)
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        gw.wait_for_message("register", timeout=60)
        return gw, agent

    def captures(self):
        return [c["args"] for c in self.ns.calls("sceneclip")]

    def alarms(self, gw, start=0):
        return [m for m in gw.messages[start:] if m.type == "black_screen"]

    def assertAlarm(self, msg, switched=None, low=10):
        """An alarm of a dark period that began with the first check after `switched` (when given)."""
        self.assertEqual(list(msg.payload), ALARM_KEYS, msg.text)
        self.assertEqual(msg.payload["deviceId"], DEFAULT_DEVICE_ID)
        self.assertEqual(msg.payload["thresholdSeconds"], 10)
        self.assertIsInstance(msg.payload["sinceSeconds"], int)
        self.assertGreaterEqual(msg.payload["sinceSeconds"], low, msg.text)
        self.assertRegex(msg.data["timestamp"], LOCAL_TIME)
        self.assertFalse(msg.data["timestamp"].endswith("Z"))
        if switched is None:
            return
        # The first dark sample comes within one period of the change, the alarm a threshold later.
        self.assertGreaterEqual(msg.time - switched, low - 0.5, msg.text)
        self.assertLessEqual(msg.time - switched, low + PERIOD + 2, msg.text)

    def quiet_for(self, seconds, agent):
        """Waits, then returns the watchdog's log lines other than its start line."""
        time.sleep(seconds)
        return [m for m in agent.messages if m.startswith("Watchdog") and "aktiv: Schwellwert" not in m]


class ImagePlaylist(WatchdogTestCase):
    def test_alarm_once_reset_again_and_while_the_gateway_is_down(self):
        gw, agent = self.start_connected()
        agent.wait_for_log(ACTIVE, timeout=30)
        agent.wait_for_log(r"✅ kadrel läuft \(PID \d+, Typ: image\)$", timeout=60)

        # (9, 9, 9): one alarm a threshold after the first dark sample, and only one.
        switched = self.screen((9, 9, 9))
        first = gw.wait_for_message("black_screen", timeout=25)
        self.assertAlarm(first, switched)
        # The line is written before the alarm is sent; the harness may read it a moment after the
        # gateway has the alarm.
        agent.wait_for_log(re.escape(f"Watchdog Schwarzer Bildschirm: Bildschirm seit {first.payload['sinceSeconds']} "
                                     "Sekunden schwarz, sende Alarm...") + "$", timeout=5)
        time.sleep(2 * PERIOD + 1)
        self.assertEqual(self.alarms(gw), [first])

        # (10, 0, 0) is a picture: the alarm is re-armed, and no alarm follows however long it stays.
        mark = len(agent.lines)
        self.screen((10, 0, 0))
        agent.wait_for_log("^.{20}" + re.escape(RESET) + "$", timeout=PERIOD + 3, after=mark)
        time.sleep(3 * PERIOD + 1)
        self.assertEqual(self.alarms(gw), [first])

        # Dark again: a new period, a second alarm.
        count = len(gw.messages)
        switched = self.screen((0, 0, 0))
        second = gw.wait_for_message("black_screen", timeout=25, start=count)
        self.assertAlarm(second, switched)

        # The gateway goes away during the next dark period: each check past the threshold tries
        # and fails; once the agent is back, the alarm leaves, once.
        mark = len(agent.lines)
        self.screen((255, 255, 255))
        agent.wait_for_log("^.{20}" + re.escape(RESET) + "$", timeout=PERIOD + 3, after=mark)
        gw.stop()
        agent.wait_for_log(r"Connection lost, reconnecting\.\.\.$", timeout=20, after=mark)
        mark = len(agent.lines)
        self.screen((9, 9, 9))
        agent.wait_for_log("^.{20}" + re.escape(NOT_CONNECTED) + "$", timeout=25, after=mark)
        retried = len(agent.lines)
        agent.wait_for_log("^.{20}" + re.escape(NOT_CONNECTED) + "$", timeout=PERIOD + 3, after=retried)
        count = len(gw.messages)
        gw.start()
        late = gw.wait_for_message("black_screen", timeout=90, start=count)
        self.assertEqual(list(late.payload), ALARM_KEYS)
        self.assertGreaterEqual(late.payload["sinceSeconds"], 10)
        time.sleep(PERIOD + 1)
        self.assertEqual(self.alarms(gw, count), [late])

        # Every capture went to the one file, which no analysis leaves behind.
        captures = self.captures()
        self.assertGreater(len(captures), 15)
        self.assertTrue(all(c == ["--screenshot", "-d", "/dev/dri/card1", "-o", CAPTURE] for c in captures),
                        captures[:3])
        agent.terminate()
        self.assertEqual(agent.wait(60), 0)
        self.assertFalse(os.path.exists(CAPTURE))
        self.assertIn("Watchdog Schwarzer Bildschirm beendet (Shutdown)", agent.messages)


class Quiet(WatchdogTestCase):
    def test_disabled_below_one_captures_nothing(self):
        for value in (0, -5, None):
            with self.subTest(wdBlackScreen=value):
                self.config(**({} if value is None else {"wdBlackScreen": value}))
                before = len(self.captures())
                agent = self.start_agent()
                agent.wait_for_log("^.{20}" + re.escape(DISABLED) + "$", timeout=20)
                # The black screen plays: an active watchdog would capture it.
                agent.wait_for_log(r"✅ Schwarzer Bildschirm aktiv \(kadrel PID \d+\)$", timeout=30)
                lines = self.quiet_for(PERIOD + 2, agent)
                self.assertEqual(lines, [DISABLED])
                self.assertEqual(len(self.captures()), before)
                agent.terminate()
                self.assertEqual(agent.wait(60), 0)
                self.assertNotIn("Watchdog Schwarzer Bildschirm beendet (Shutdown)", agent.messages)

    def test_nothing_playing_captures_nothing(self):
        (self.ns.bin / "kadrel").unlink()  # no slideshow player, no video player: nothing plays
        self.config(wdBlackScreen=10)
        self.screen((0, 0, 0))
        agent = self.start_agent()
        agent.wait_for_log(ACTIVE, timeout=20)
        self.assertEqual(self.quiet_for(2 * PERIOD + 2, agent), [])
        self.assertEqual(self.captures(), [])
        # A slideshow player the agent did not start counts as playing: the checks begin.
        self.ns.start_decoy("kadrel")
        deadline = time.monotonic() + PERIOD + 5
        while not self.captures() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(self.captures(), agent.describe())


class MpvStandIn:
    """The player's mpv JSON IPC socket: records each request line, writes a PNG of the screen's
    colour to the named file and answers with an event and then the reply, as mpv does."""

    def __init__(self, rgb):
        self.rgb = rgb
        self.requests = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(MPV_SOCKET)
        self.sock.listen(8)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while not data.endswith(b"\n"):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                with self.lock:
                    self.requests.append(data)
                path = json.loads(data)["command"][1]
                with open(path, "wb") as f:
                    f.write(sceneclip.png(64, 36, self.rgb))
                conn.sendall(b'{"event":"playback-restart"}\n{"request_id":0,"error":"success","data":null}\n')

    def close(self):
        self.sock.close()


class VideoPlayerPort:
    """Something answering on the video player's control port, so "video" plays."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 9999))
        self.sock.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        self.sock.close()


class Video(WatchdogTestCase):
    standins = ("sudo", "dpkg-query", "cec-client", "tailscale")

    def test_a_video_is_captured_through_the_mpv_socket(self):
        mpv = MpvStandIn((0, 0, 0))
        self.addCleanup(mpv.close)
        port = VideoPlayerPort()
        self.addCleanup(port.close)
        gw, agent = self.start_connected(playlist=False)
        alarm = gw.wait_for_message("black_screen", timeout=60)
        self.assertAlarm(alarm)
        with mpv.lock:
            requests = list(mpv.requests)
        self.assertGreaterEqual(len(requests), 3)
        self.assertEqual(set(requests), {b'{"command":["screenshot-to-file","/tmp/orvella-watchdog.png"]}\n'})
        self.assertEqual(self.captures(), [])
        self.assertFalse(any("Screenshot/Analyse fehlgeschlagen" in m for m in agent.messages), agent.describe())


if __name__ == "__main__":
    harness.main()
