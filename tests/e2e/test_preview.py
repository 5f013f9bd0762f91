#!/usr/bin/python3
"""The live preview of the real agent against the stand-in gateway, which relays offer, answer and
candidates between the device and a real remote peer: GStreamer's webrtcbin in this process, and
headless Chromium with a small page (plain build only). Also the command rules (nothing playing,
a second start, stop), the 30 s limit, and a grab tool that fails for 25 s."""

import json
import os
import shutil
import subprocess
import time
import unittest
from pathlib import Path

import harness
from harness import DEFAULT_DEVICE_ID, WORKSPACE, AgentTestCase, wait_until
from test_commands import SCENECLIP, install_grab_tool
from test_hostile_input import sanitizer_build

# Both peers gather host candidates on their own once the namespace has an address beside loopback.
PEER_ADDRESS = "10.231.0.1/24"
OFFER_KEYS = ["deviceId", "sdp", "sdpType", "timestamp", "type"]
NOT_PLAYING = "Preview nur bei laufender Playlist verfügbar"
RUNNING = "Preview läuft bereits"
STARTED = "Preview gestartet, warte auf WebRTC Answer"
ENDED = r"\d Preview beendet$"
LIMIT = r"\d Preview: maximale Dauer \(30s\) erreicht – beende$"
HINT = ("Hinweis: Für Live-Preview bei laufendem Desktop den Agent in derselben Session starten (nicht als "
        "systemd-Dienst), z.B. im Terminal: ./orvella-agent")
ERROR_FIELDS = {
    "reason": "grabber_failed",
    "message": "Vorschau nicht verfügbar: Display wird von einer anderen Session genutzt.",
    "hint": ("Agent in derselben Session wie die Anzeige starten: Auf dem Gerät „sudo systemctl stop "
             "orvella-agent“, dann im gleichen Terminal „./orvella-agent“ (z.\u202fB. aus dem "
             "Installationsverzeichnis)."),
}
# The browser itself: Debian's wrapper script refuses to run when /proc/cpuinfo (the test's ARM one) lacks
# the x86 "sse3" flag.
CHROMIUM = "/usr/lib/chromium/chromium"
VIEWER_PAGE = Path(__file__).resolve().parent / "preview_viewer.html"


class PreviewTestCase(AgentTestCase):
    standins = ("sudo", "dpkg-query", "cec-client", "tailscale")

    def setUp(self):
        super().setUp()
        install_grab_tool()
        # A screen picture for the quick grab tool below (the stand-in's own 640x360 ramp).
        (WORKSPACE / "screen.png").write_bytes(
            subprocess.run([str(harness.STANDIN_SOURCES / "sceneclip"), "--screenshot", "-d", "x", "-o",
                            "/dev/stdout"], capture_output=True, check=True,
                           env={"PATH": os.environ["PATH"]}).stdout)
        self.ns.add_address(PEER_ADDRESS)
        self.ns.write_file(str(WORKSPACE / "dpkg-query.json"), json.dumps({"orvella-agent": "1.0.46"}))
        self.ns.write_file(str(WORKSPACE / "cec-client.json"), json.dumps({"power": "on"}))
        self.ns.write_file(str(WORKSPACE / "tailscale.json"), json.dumps({"backendState": "Stopped"}))
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))

    def start_connected(self, playing=True):
        """The agent registered at the stand-in gateway; with playing, an image playlist shows."""
        self.gw = gw = self.ns.start_gateway()
        gw.set_playlist([gw.media_item("beach.jpg", b"J" * 2048, id="item-a")])
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        if playing:
            self.ns.install_standin("kadrel")
        self.agent = self.start_agent()
        gw.wait_for_message("register", timeout=60)
        if playing:
            self.agent.wait_for_log(r"✅ kadrel läuft \(PID \d+, Typ: image\)", timeout=60)
        return gw, self.agent

    def command(self, type, timeout=60):
        ids = self.gw.send_command(type)
        return self.gw.wait_for_command_result(ids["commandId"], timeout=timeout).payload

    def grab_tool(self, **state):
        (WORKSPACE / "sceneclip.json").write_text(json.dumps(state))

    def quick_grab_tool(self):
        """A grab tool that only copies the screen picture: the stand-in's own interpreter start
        would bound the frame rate on a busy machine."""
        target = Path(SCENECLIP)
        target.unlink(missing_ok=True)
        target.write_text(f'#!/bin/sh\nwhile [ $# -gt 1 ] && [ "$1" != -o ]; do shift; done\n'
                          f'exec cp {WORKSPACE / "screen.png"} "$2"\n')
        target.chmod(0o755)

    def grabs(self):
        """Grab-tool runs so far (each goes through the sudo stand-in, which records it)."""
        return sum(1 for c in self.ns.calls("sudo") if c["args"][:1] == [SCENECLIP])

    def await_player_commands(self):
        """Waits until the slideshow player listens for commands."""
        wait_until(lambda: os.path.exists("/home/orvella-admin/.orvella/slideshow-cmd.sock"), 30,
                   "the slideshow player's command socket")

    def preview_messages(self, type, start=0):
        return [m for m in self.gw.messages[start:] if m.type == type]


class WithWebRTCBin(PreviewTestCase):
    def test_session_with_a_webrtcbin_peer(self):
        import preview_peer  # GStreamer only in this process, and only for these tests

        # Nothing plays yet (no slideshow player on the PATH): refused, no helper started.
        gw, agent = self.start_connected(playing=False)
        result = self.command("start_preview_640")
        self.assertEqual((result["success"], result["error"]), (False, NOT_PLAYING))
        self.assertFalse(self.preview_messages("preview_offer"))

        self.ns.install_standin("kadrel")
        self.quick_grab_tool()
        gw.send_message("playlist_updated")
        agent.wait_for_log(r"✅ kadrel läuft \(PID \d+, Typ: image\)", timeout=60)
        self.await_player_commands()

        peer = preview_peer.WebRTCPeer()
        self.addCleanup(peer.close)
        # Candidates reach the device as JSON strings holding the object.
        viewer = gw.add_preview_viewer(peer.deliver, candidate_as_string=True)
        peer.send = viewer.send
        started_at = time.monotonic()
        result = self.command("start_preview_960")
        self.assertEqual((result["success"], result.get("message")), (True, STARTED), result)
        agent.wait_for_log(r"Preview gestartet: 960x540, 5 fps$")
        agent.wait_for_log("Preview: enable_webrtc an kadrel gesendet – WebRTC am Gerät aktiviert "
                           r"\(http://<device>:8080/sdp\)$")
        self.assertIn('{"command":"enable_webrtc"}',
                      [c.get("line") for c in self.ns.calls("kadrel") if c.get("event") == "command"])

        offer = gw.wait_for_message("preview_offer", timeout=10)
        self.assertEqual(list(offer.data), OFFER_KEYS)  # flat, in byte order, no "data"
        self.assertEqual(offer.data["sdpType"], "offer")
        self.assertEqual(offer.data["deviceId"], DEFAULT_DEVICE_ID)
        self.assertIn("H264/90000", offer.data["sdp"])
        self.assertRegex(offer.data["timestamp"], r"[+-]0[12]:00$")  # local time of Europe/Berlin
        ice = gw.wait_for_message("preview_ice", timeout=10)
        self.assertEqual(list(ice.data), ["candidate", "deviceId", "timestamp", "type"])
        self.assertEqual(list(ice.data["candidate"]), ["candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"])
        self.assertRegex(ice.data["candidate"]["candidate"], r"^candidate:")
        self.assertEqual(ice.data["candidate"]["sdpMid"], "")
        self.assertIsNone(ice.data["candidate"]["usernameFragment"])

        result = self.command("start_preview_640")
        self.assertEqual((result["success"], result["error"]), (False, RUNNING))

        wait_until(lambda: peer.frames >= 50, 20 - (time.monotonic() - started_at),
                   f"50 decoded frames (have {peer.frames}, errors {peer.errors}); {agent.describe()}")
        self.assertEqual(peer.sizes, {(960, 540)})
        self.assertFalse(os.path.exists("/tmp/orvella-preview-frame.png"))

        result = self.command("stop_preview")
        self.assertEqual(result["success"], True)
        self.assertNotIn("error", result)
        agent.wait_for_log(ENDED)
        time.sleep(0.5)  # a frame already being made when the stop came is finished, not cut off
        grabs, frames = self.grabs(), peer.frames
        time.sleep(1.0)
        self.assertEqual(self.grabs(), grabs)
        self.assertLessEqual(peer.frames, frames + 1)  # at most one already on its way
        # Without a session answers and candidates are dropped silently; a stop is still a success.
        lines = len(agent.lines)
        gw.send_message("preview_answer", {"sdp": "v=0\r\n", "sdpType": "answer"})
        gw.send_message("preview_ice", {"candidate": "not json"})
        result = self.command("stop_preview")
        self.assertEqual(result["success"], True)
        self.assertFalse([t for t in agent.lines[lines:] if "Preview" in t], agent.lines[lines:])
        self.assertEqual(agent.index_of(LIMIT), -1)


class Limits(PreviewTestCase):
    def test_failing_grab_tool_and_the_time_limit(self):
        gw, agent = self.start_connected()
        self.grab_tool(fail="drmPrimeHandleToFD failed: Permission denied", exit=1)
        result = self.command("start_preview_640")
        self.assertEqual(result["success"], True, result)
        started = time.monotonic()
        offer = gw.wait_for_message("preview_offer", timeout=10)
        first = gw.wait_for_message("preview_error", timeout=10)
        time.sleep(max(0.0, 25 - (time.monotonic() - started)))
        self.grab_tool()  # the display comes back for the rest of the session
        agent.wait_for_log(LIMIT, timeout=15)
        agent.wait_for_log(ENDED, timeout=5)
        ended = time.monotonic() - started
        self.assertGreater(ended, 29)

        errors = self.preview_messages("preview_error")
        self.assertEqual(len(errors), 3, [m.text for m in errors])
        self.assertIs(errors[0], first)
        for m in errors:
            self.assertEqual(list(m.data), ["deviceId", "hint", "message", "reason", "timestamp", "type"])
            self.assertEqual({k: m.data[k] for k in ERROR_FIELDS}, ERROR_FIELDS)
        # The agent reports at most once per 10 s by its own clock; the gateway sees when the
        # messages arrive, and the way there varies by some milliseconds on a busy machine (a gap of
        # 9.985 s was seen), so the lower bound allows for that and still tells 10 s from a tick.
        gaps = [b.time - a.time for a, b in zip(errors, errors[1:])]
        self.assertTrue(all(9.8 < g < 11.5 for g in gaps), gaps)
        frame_logs = [t for t in agent.lines if "Preview frame: sudo /usr/local/bin/sceneclip" in t]
        self.assertEqual(len(frame_logs), 3, frame_logs)
        self.assertIn("drmPrimeHandleToFD failed: Permission denied", frame_logs[0])
        self.assertEqual(sum(HINT in t for t in agent.lines), 1)
        self.assertLess(agent.index_of(LIMIT), agent.index_of(ENDED))
        self.assertEqual(offer.data["type"], "preview_offer")

        grabs = self.grabs()
        time.sleep(1.0)
        self.assertEqual(self.grabs(), grabs)  # no frame after the limit


@unittest.skipIf(not os.access(CHROMIUM, os.X_OK), "no chromium")
class WithChromium(PreviewTestCase):
    def setUp(self):
        if sanitizer_build(self.ns.agent_path):
            self.skipTest("the browser run belongs to the plain build (CI time; the browser is no part of the agent)")
        super().setUp()

    def test_browser_decodes_the_stream(self):
        self.quick_grab_tool()
        gw, agent = self.start_connected()
        profile = WORKSPACE / "chromium-profile"
        shutil.rmtree(profile, ignore_errors=True)
        page = f"file://{VIEWER_PAGE}?ws=ws://127.0.0.1:{gw.http_port}/preview-viewer"
        browser = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--autoplay-policy=no-user-gesture-required",
             "--disable-features=WebRtcHideLocalIpsWithMdns", "--enable-logging=stderr", page],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(WORKSPACE / "chromium.log", "wb"),
            env={**os.environ, "HOME": str(WORKSPACE)}, start_new_session=True)
        self.ns.helpers.append(browser)
        log = WORKSPACE / "chromium.log"
        wait_until(lambda: gw._viewers, 30,
                   f"the page's connection to the relay; chromium (exit {browser.poll()}): "
                   f"{log.read_text(errors='replace')[-3000:]}")
        viewer = gw._viewers[-1]
        started = time.monotonic()
        result = self.command("start_preview_960")
        self.assertEqual(result["success"], True, result)
        report = gw.wait_for_viewer_report(viewer, lambda r: r.get("framesDecoded", 0) >= 50, timeout=25)
        self.assertLess(time.monotonic() - started, 25)
        self.assertEqual((report["frameWidth"], report["frameHeight"]), (960, 540), report)
        result = self.command("stop_preview")
        agent.wait_for_log(ENDED)


if __name__ == "__main__":
    harness.main()
