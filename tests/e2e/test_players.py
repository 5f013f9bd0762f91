#!/usr/bin/python3
"""The real players behind the agent, which runs as the service user as the package runs it:
Debian's mpv as the slideshow player runs it for a video (`--vo=null`, JSON IPC on
/tmp/orvella-mpv.sock), so the black-screen watchdog and the preview judge real decoded frames;
Debian's VLC for "play_video" and "stop_video" (VLC refuses root); a player that dies at once
shows in the log; and starts, restarts and stops leave no player process behind. Test clips are
made with ffmpeg."""

import glob
import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import harness
from harness import (DEFAULT_DEVICE_ID, SERVICE_UID, SERVICE_USER, WORKSPACE, AgentTestCase, named, processes,
                     wait_until, zombies)

MPV_SOCKET = "/tmp/orvella-mpv.sock"
CLIPS = WORKSPACE / "clips"  # made once per run, outside the per-test directories
HEADLESS = ["--vout=dummy", "--aout=dummy"]
PLAYER_UP = r"✅ kadrel läuft \(PID (\d+), Typ: (\w+)\)$"
ANALYSIS_FAILED = "Watchdog Schwarzer Bildschirm: Screenshot/Analyse fehlgeschlagen"
EARLY_CVLC = r"⚠️ cvlc (\d+(?:\.\d+)?m?s) nach dem Start beendet: (.+)$"
PEER_ADDRESS = "10.231.0.1/24"
PERIOD = 5.0  # the watchdog's check period
HUNG = r"⚠️ kadrel hängt \(PID (\d+)\): (.+) – starte Playlist neu \((\d)/3 in der letzten Stunde\)$"


def clip(name, colour, seconds, rate=5):
    """An H.264 clip of one colour (ffmpeg's colour source), made once per run; its bytes."""
    path = CLIPS / name
    if not path.exists():
        CLIPS.mkdir(exist_ok=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"color=c={colour}:s=320x180:r={rate}:d={seconds}", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-f", "mp4", str(path) + ".part"], check=True)
        os.rename(str(path) + ".part", path)
    return path.read_bytes()


def seconds(duration):
    """A duration as the agent logs it ("412ms", "2.5s") in seconds."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s)", duration)
    if not m:
        raise AssertionError(f"not a duration: {duration!r}")
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


class PlayersTestCase(AgentTestCase):
    standins = ("sudo", "kadrel", "dpkg-query", "cec-client", "tailscale")

    def setUp(self):
        super().setUp()
        self.ns.write_file(str(WORKSPACE / "dpkg-query.json"), json.dumps({"orvella-agent": "1.0.46"}))
        self.ns.write_file(str(WORKSPACE / "cec-client.json"), json.dumps({"power": "on"}))
        self.ns.write_file(str(WORKSPACE / "tailscale.json"), json.dumps({"backendState": "Stopped"}))

    def player_settings(self, **settings):
        self.ns.write_file(str(WORKSPACE / "kadrel.json"), json.dumps(settings))

    @property
    def gw(self):
        """The stand-in gateway of the test, started on first use."""
        if not hasattr(self, "_gw"):
            self._gw = self.ns.start_gateway()
        return self._gw

    def start_connected(self, items=(), **config):
        gw = self.gw
        gw.set_playlist(list(items))
        self.ns.write_file("/etc/orvella/agent.json",
                           json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False, **config}))
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        self.agent = self.start_agent(user=SERVICE_USER)
        gw.wait_for_message("register", timeout=60)
        return gw, self.agent

    def command(self, type, payload=None, timeout=60):
        ids = self.gw.send_command(type, payload)
        return self.gw.wait_for_command_result(ids["commandId"], timeout=timeout).payload

    def new_playlist(self, items, hash=None):
        """Hands the gateway a playlist and tells the agent; returns the new player's PID."""
        self.gw.set_playlist(list(items), hash=hash)
        mark = len(self.agent.lines)
        self.gw.send_message("playlist_updated")
        return int(self.agent.wait_for_log(PLAYER_UP, timeout=60, after=mark).group(1))

    def mpv_of(self, player):
        """PID of the real mpv the slideshow player `player` started, once it is up."""
        started = wait_until(lambda: [r for r in self.ns.calls("kadrel")
                                      if r["pid"] == player and r["event"] == "mpv-start"], 20,
                             f"player {player} starting mpv; {self.agent.describe()}")
        self.assertNotIn("error", started[0], started[0])
        return started[0]["mpvPid"]


class RealMpv(PlayersTestCase):
    def test_watchdog_and_preview_judge_real_decoded_frames(self):
        import preview_peer  # GStreamer only in this process

        self.ns.add_address(PEER_ADDRESS)
        self.player_settings(mpv=True)
        gw = self.gw
        colour = gw.media_item("colour.mp4", clip("colour.mp4", "0x2878c8", 4), id="colour")
        black = gw.media_item("black.mp4", clip("black.mp4", "black", 4), id="black")
        # No grab tool at all: every picture the agent judges comes from mpv.
        _, agent = self.start_connected([colour], wdBlackScreen=1)
        player = int(agent.wait_for_log(PLAYER_UP, timeout=60).group(1))
        self.assertEqual(agent.wait_for_log(PLAYER_UP, timeout=1).group(2), "video")
        mpv = self.mpv_of(player)
        self.assertEqual(processes()[mpv]["comm"], "mpv")
        wait_until(lambda: os.path.exists(MPV_SOCKET), 20, "mpv's IPC socket")
        playing_since = time.monotonic()

        # The preview streams what mpv decodes.
        peer = preview_peer.WebRTCPeer()
        self.addCleanup(peer.close)
        viewer = gw.add_preview_viewer(peer.deliver, candidate_as_string=True)
        peer.send = viewer.send
        result = self.command("start_preview_640")
        self.assertEqual(result["success"], True, result)
        wait_until(lambda: peer.frames >= 10, 25, f"10 decoded preview frames (have {peer.frames}, errors "
                                                  f"{peer.errors}); {agent.describe()}")
        self.assertEqual(peer.sizes, {(640, 360)})
        self.assertEqual(self.command("stop_preview")["success"], True)
        self.assertFalse(any("Preview frame" in m for m in agent.messages), agent.describe())

        # A colour clip: no alarm over four checks (a black picture would raise one at the second).
        time.sleep(max(0.0, 4 * PERIOD + 1 - (time.monotonic() - playing_since)))
        self.assertEqual([m for m in gw.messages if m.type == "black_screen"], [])
        self.assertFalse([m for m in agent.messages if ANALYSIS_FAILED in m], agent.describe())

        # A black clip: one alarm, and only one.
        count = len(gw.messages)
        self.new_playlist([black])
        alarm = gw.wait_for_message("black_screen", timeout=4 * PERIOD, start=count)
        self.assertEqual(alarm.payload["thresholdSeconds"], 1)
        self.assertGreaterEqual(alarm.payload["sinceSeconds"], 1)
        time.sleep(2 * PERIOD + 1)
        self.assertEqual([m for m in gw.messages[count:] if m.type == "black_screen"], [alarm])
        self.assertFalse([m for m in agent.messages if ANALYSIS_FAILED in m], agent.describe())


class FrozenRealMpv(PlayersTestCase):
    def test_a_stopped_mpv_is_a_frozen_video_and_the_player_is_restarted(self):
        self.player_settings(mpv=True, itemSeconds=30.0)
        colour = self.gw.media_item("colour.mp4", clip("colour.mp4", "0x2878c8", 4), id="colour")
        _, agent = self.start_connected([colour])
        player = int(agent.wait_for_log(PLAYER_UP, timeout=60).group(1))
        mpv = self.mpv_of(player)
        wait_until(lambda: os.path.exists(MPV_SOCKET), 20, "mpv's IPC socket")
        # Looping its clip, a healthy mpv is left alone for longer than the freeze limit.
        time.sleep(35)
        self.assertFalse([m for m in agent.messages if "kadrel hängt" in m], agent.describe())

        mark = len(agent.lines)
        os.kill(mpv, signal.SIGSTOP)
        stopped_at = time.monotonic()
        hung = agent.wait_for_log(HUNG, timeout=60, after=mark)
        took = time.monotonic() - stopped_at
        print(f"\nreal mpv stopped (SIGSTOP) to restart: {took:.1f} s")
        self.assertEqual(int(hung.group(1)), player)
        self.assertIn("mpv antwortet seit", hung.group(2))
        self.assertGreaterEqual(took, 20)
        self.assertLessEqual(took, 31)
        again = int(agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).group(1))
        self.assertNotEqual(again, player)
        self.assertNotEqual(self.mpv_of(again), mpv)
        # The stopped mpv went with its player's process group.
        wait_until(lambda: mpv not in processes() or processes()[mpv]["state"] == "Z", 15, "the stopped mpv gone")


class RealVLC(PlayersTestCase):
    def status(self, *expected, timeout=15):
        """VLC's banner and its answer to "status" on its remote-control port, asked again until
        the answer holds every text of `expected` (VLC opens its input a moment after the port)."""
        deadline = time.monotonic() + timeout
        text = ""
        while True:
            try:
                with socket.create_connection(("127.0.0.1", 9999), timeout=2) as s:
                    s.sendall(b"status\n")
                    data, until = b"", time.monotonic() + 3
                    while b"( state " not in data and time.monotonic() < until:
                        s.settimeout(max(0.05, until - time.monotonic()))
                        try:
                            chunk = s.recv(4096)
                        except socket.timeout:
                            break
                        if not chunk:
                            break
                        data += chunk
                    text = data.decode(errors="replace")
            except OSError as e:
                text = f"({e})"
            if all(t in text for t in expected):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"VLC's status lacks {expected}: {text!r}; {self.agent.describe()}")
            time.sleep(0.2)

    def port_closed(self):
        try:
            socket.create_connection(("127.0.0.1", 9999), timeout=1).close()
            return False
        except OSError:
            return True

    def vlc_processes(self, started_by_agent=False):
        """Processes named "vlc" (cvlc execs vlc); with started_by_agent only the agent's children,
        not the helpers VLC forks now and then (named "vlc" until they exec)."""
        table = processes()
        return {pid: table[pid] for pid in named("vlc", table)
                if not started_by_agent or table[pid]["ppid"] == self.agent.pid}

    def test_stream_download_loop_and_stop_video(self):
        self.assertFalse(os.path.exists(self.ns.bin / "cvlc"))  # Debian's own cvlc, from PATH
        gw, agent = self.start_connected()
        long_clip = gw.add_media("long.mp4", clip("long.mp4", "0x30a050", 120, rate=1))
        short_clip = gw.add_media("short.mp4", clip("short.mp4", "0xc83030", 2))

        # A stream, played once: VLC runs as the service user and plays the URL.
        data = self.command("play_video", {"url": long_clip, "vlcArgs": HEADLESS})
        self.assertEqual((data["success"], data["message"]), (True, f"Video started: {long_clip}"), data)
        self.status("VLC media player 3.", f"( new input: {long_clip} )", "( state playing )")
        first = self.vlc_processes(started_by_agent=True)
        self.assertEqual(len(first), 1, first)
        self.assertEqual({p["uid"] for p in self.vlc_processes().values()}, {SERVICE_UID})

        # A download played on a loop: the earlier VLC is stopped first; the 2 s clip still plays
        # after three times its length.
        data = self.command("play_video", {"url": short_clip, "download": True, "loop": True, "vlcArgs": HEADLESS})
        self.assertEqual(data["message"], "Video downloaded and started: /tmp/orvella-video", data)
        self.assertEqual(Path("/tmp/orvella-video").read_bytes(), clip("short.mp4", "0xc83030", 2))
        self.assertTrue(set(first).isdisjoint(self.vlc_processes()))
        self.status("( new input: file:///tmp/orvella-video )", "( state playing )")
        looping = self.vlc_processes(started_by_agent=True)
        self.assertEqual(len(looping), 1, looping)
        time.sleep(6)
        self.status("( state playing )", timeout=3)
        self.assertEqual(self.vlc_processes(started_by_agent=True).keys(), looping.keys())

        # stop_video ends it, and the agent collects it; a stop is no early end.
        data = self.command("stop_video")
        self.assertEqual((data["success"], data["message"]), (True, "Video playback stopped"))
        wait_until(self.port_closed, 10, "the control port closing after stop_video")
        wait_until(lambda: not self.vlc_processes() and not zombies(), 10,
                   f"no VLC and no zombie ({self.vlc_processes()}, {zombies()})")
        self.assertEqual(agent.index_of(EARLY_CVLC), -1, agent.describe())

    def test_a_video_player_that_dies_at_once_is_logged(self):
        gw, agent = self.start_connected()
        url = gw.add_media("long.mp4", clip("long.mp4", "0x30a050", 120, rate=1))

        # A file that does not exist: this VLC ends quietly (--quiet), with status 0, at once.
        data = self.command("play_video", {"url": "/tmp/no-such-clip.mp4", "vlcArgs": HEADLESS})
        self.assertEqual(data["success"], True, data)
        self.assertEqual(agent.wait_for_log(EARLY_CVLC, timeout=15).group(2), "exit status 0")

        # VLC without its Qt interface plug-in (a device lacking vlc-plugin-qt): the fixed
        # --no-qt-* options are unknown to it. The plug-in directory is hidden in this namespace only.
        for gui in glob.glob("/usr/lib/*/vlc/plugins/gui"):
            harness.sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", gui)
            self.addCleanup(harness.sh, "umount", "-l", gui)
        mark = len(agent.lines)
        data = self.command("play_video", {"url": url, "vlcArgs": HEADLESS})
        # The answer is still a success; the log tells why nothing plays.
        self.assertEqual((data["success"], data["message"]), (True, f"Video started: {url}"), data)
        took, status = agent.wait_for_log(EARLY_CVLC, timeout=15, after=mark).groups()
        self.assertEqual(status, "exit status 1")
        self.assertLess(seconds(took), 10)
        said = "vlc: unknown option or missing mandatory argument `--no-qt-fs-controller'"
        agent.wait_for_log("^" + re.escape(said) + "$", timeout=5, after=mark)
        lines = agent.lines
        self.assertRegex(lines[lines.index(said) - 1], r"cvlc stderr \(letzte Zeilen\):$")
        wait_until(lambda: not self.vlc_processes() and not zombies(), 10, "no VLC and no zombie left")


class SlideshowPlayerThatDiesAtOnce(PlayersTestCase):
    def test_its_status_and_stderr_are_logged(self):
        # The start-up black screen's player gives up at once, as one without its display would.
        self.player_settings(exitAfter=0.3, exitCode=3, stderr="kadrel: no KMSDRM device\n")
        agent = self.start_agent(user=SERVICE_USER)
        took = agent.wait_for_log(r"⚠️ kadrel (\S+) nach dem Start beendet: exit status 3$", timeout=30).group(1)
        self.assertTrue(0.3 <= seconds(took) < 10, took)
        agent.wait_for_log(r"⚠️  kadrel beendet: exit status 3$", timeout=5)
        agent.wait_for_log(r"kadrel stderr:$", timeout=5)
        agent.wait_for_log(r"^kadrel: no KMSDRM device$", timeout=5)
        agent.terminate()
        self.assertExitStatus(agent, 0, timeout=60)


class NoProcessLeftBehind(PlayersTestCase):
    def assertOnlyPlayer(self, player, mpv):
        """player is the one slideshow player, mpv the one mpv, in player's process group; no
        zombie anywhere in the namespace."""
        def settled():
            table = processes()
            return (named("kadrel", table) == [player] and named("mpv", table) == [mpv]
                    and table[mpv]["pgid"] == player and not zombies())
        wait_until(settled, 15, f"only player {player} with its mpv {mpv}: kadrel {named('kadrel')}, "
                                f"mpv {named('mpv')}, zombies {zombies()}; {self.agent.describe()}")

    def test_starts_restarts_and_stops(self):
        self.player_settings(mpv=True)
        gw = self.gw
        clip_bytes = clip("colour.mp4", "0x2878c8", 4)
        items = [gw.media_item(f"clip{i}.mp4", clip_bytes, id=f"clip{i}") for i in range(2)]
        _, agent = self.start_connected([items[0]])
        player = int(agent.wait_for_log(PLAYER_UP, timeout=60).group(1))
        self.assertOnlyPlayer(player, self.mpv_of(player))

        # Restarts: each replaces the player and its mpv, and the next player ignores SIGTERM.
        self.player_settings(mpv=True, ignoreTerm=True)
        player = self.new_playlist([items[1]])
        self.assertOnlyPlayer(player, self.mpv_of(player))
        # The stop of a player that ignores SIGTERM: SIGKILL after the grace period, for the mpv it
        # started too, which would go on showing its clip (the same playlist again keeps the file).
        self.player_settings(mpv=True)
        killed, killed_mpv = player, self.mpv_of(player)
        mark = len(agent.lines)
        player = self.new_playlist([items[1]], hash="the same items again")
        self.assertOnlyPlayer(player, self.mpv_of(player))
        self.assertNotIn(killed_mpv, processes())
        self.assertIn("⚠️ kadrel beendet mit Fehler: signal: killed", agent.messages[mark:])
        self.assertNotIn(killed, processes())

        # One player start per request, as the log says.
        starts = [r["pid"] for r in self.ns.calls("kadrel") if r["event"] == "start"]
        self.assertEqual(starts[-3:], [int(m) for m in re.findall(r"kadrel läuft \(PID (\d+)", "\n".join(agent.lines))])
        self.assertEqual(len(starts), len(set(starts)))

        # The agent killed outright leaves its player running; the next agent's start ends it (by
        # name) before it shows anything, and then plays with one player again.
        orphan = player
        agent.kill()
        agent.wait(30)
        self.assertEqual(named("kadrel"), [orphan])
        agent = self.agent = self.start_agent(user=SERVICE_USER)
        player = int(agent.wait_for_log(PLAYER_UP, timeout=60).group(1))
        self.assertOnlyPlayer(player, self.mpv_of(player))

        # The orderly stop leaves nothing of the service user behind.
        agent.terminate()
        self.assertExitStatus(agent, 0, timeout=60)
        left = {pid: p for pid, p in processes().items() if p["uid"] == SERVICE_UID}
        self.assertEqual(left, {}, agent.describe())
        self.assertEqual(zombies(), [])


if __name__ == "__main__":
    harness.main()
