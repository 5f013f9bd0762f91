#!/usr/bin/python3
"""Playlist synchronisation and playback of the real agent against the stand-in gateway and the
stand-in slideshow player: downloads, "playlist.json", the stored hash, deletions, the default
playlist, an unreachable backend, failed downloads, bursts of "playlist_updated", and the player's
start, environment and stop."""

import json
import os
import re
import signal
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase, wait_until

PLAYLIST_DIR = "/etc/orvella/playlist"
PLAYLIST_FILE = PLAYLIST_DIR + "/playlist.json"
HASH_FILE = "/etc/orvella/playlist.hash"
PLAYBACK_SOCKET = "/home/orvella-admin/.orvella/playback.sock"
CMD_SOCKET = "/home/orvella-admin/.orvella/slideshow-cmd.sock"

SYNC_DONE = r"✅ Playlist erfolgreich synchronisiert$"
IN_SYNC = r"✅ Playlist ist bereits synchronisiert$"
RUN_BEGIN = "🎵 syncPlaylistAndPlay gestartet"
PLAYER_UP = r"✅ kadrel läuft \(PID (\d+), Typ: (\w+)\)$"
BLACK_UP = r"✅ Schwarzer Bildschirm aktiv \(kadrel PID (\d+)\)$"


def kadrel_pids():
    """PIDs of processes named exactly "kadrel" in the namespace."""
    return harness.named("kadrel")


def decode_rgb_png(data):
    """(width, height, pixel bytes) of an 8-bit RGB PNG without filters; checks every CRC."""
    import struct
    import zlib

    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color = header[:4]
    assert (depth, color) == (8, 2), header
    raw = zlib.decompress(idat)
    assert len(raw) == height * (1 + 3 * width)
    return width, height, b"".join(raw[y * (1 + 3 * width) + 1:(y + 1) * (1 + 3 * width)] for y in range(height))



class PlaylistTestCase(AgentTestCase):
    standins = ("sudo", "kadrel")

    def start_gateway(self, items=(), metadata=None):
        gw = self.ns.start_gateway()
        gw.set_playlist(list(items))
        if metadata is not None:
            gw.set_metadata(metadata)
        # A bare IP: the local-gateway rules apply and the playlist endpoints get ":443".
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1"}))
        return gw

    def kadrel(self, event):
        return [r for r in self.ns.calls("kadrel") if r.get("event") == event]

    def since(self, agent, index, pattern):
        rx = re.compile(pattern)
        return [m for m in agent.messages[index:] if rx.search(m)]

    def hash_requests(self, gw):
        return gw.requests_to(f"/playlist/{DEFAULT_DEVICE_ID}/hash")

    def playlist_requests(self, gw):
        return gw.requests_to(f"/playlist/{DEFAULT_DEVICE_ID}")

    def assertOnePlayer(self, agent, timeout=15):
        wait_until(lambda: len(kadrel_pids()) == 1, timeout, "exactly one kadrel process; " + agent.describe())

    def read_playlist(self):
        with open(PLAYLIST_FILE) as f:
            text = f.read()
        return text, json.loads(text)


class FirstSyncAndChanges(PlaylistTestCase):
    def test_first_sync_unchanged_hash_and_changed_playlist(self):
        gw = self.start_gateway(metadata={"duration": 15.9})
        image = gw.media_item("beach.jpg", b"J" * 4096, id="item-a", order=0)
        video = gw.media_item("clip.mp4", b"V" * 8192, id="item-b", order=1, updated_at="2026-03-01T10:00:00.5+02:00")
        gw.set_playlist([image, video])
        # A slow first hash answer: the start-up black screen is up before the playlist replaces it.
        gw.script("hash", body={"success": True, "data": gw.playlist_hash(DEFAULT_DEVICE_ID)}, delay=3, once=True)
        agent = self.start_agent()

        # First sync: both files, "playlist.json", the hash, then the player for the playlist.
        agent.wait_for_log(SYNC_DONE, timeout=90)
        pid, kind = agent.wait_for_log(PLAYER_UP, timeout=30).groups()
        self.assertEqual(kind, "mixed")
        for name, content in (("beach.jpg", b"J" * 4096), ("clip.mp4", b"V" * 8192)):
            with open(f"{PLAYLIST_DIR}/{name}", "rb") as f:
                self.assertEqual(f.read(), content, name)
        text, doc = self.read_playlist()
        self.assertTrue(text.startswith('{\n  "type": "mixed",\n  "duration": 15,\n  "updatedAt": "'), text)
        self.assertFalse(text.endswith("\n"))
        self.assertEqual([(i["id"], i["fileName"], i["type"], i["order"]) for i in doc["items"]],
                         [("item-a", "beach.jpg", "image", 0), ("item-b", "clip.mp4", "video", 1)])
        self.assertEqual(doc["items"][1]["updatedAt"], "2026-03-01T10:00:00.5+02:00")
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["beach.jpg", "clip.mp4", "playlist.json"])

        # The black screen came first (no playback socket), then the playlist player.
        starts = wait_until(lambda: [s for s in self.kadrel("start")] if any(
            s["pid"] == int(pid) for s in self.kadrel("start")) else None, 10, "the player's start record")
        black, player = starts[0], starts[-1]
        self.assertEqual(black["mode"], "black")
        self.assertNotIn("ORVELLA_PLAYBACK_SOCKET", black["env"])
        self.assertEqual(black["env"]["ORVELLA_CMD_SOCKET"], CMD_SOCKET)
        self.assertEqual(player["pid"], int(pid))
        self.assertEqual(player["args"], ["-display", "0"])
        self.assertEqual(player["env"]["ORVELLA_PLAYBACK_SOCKET"], PLAYBACK_SOCKET)
        self.assertEqual(player["env"]["ORVELLA_CMD_SOCKET"], CMD_SOCKET)
        self.assertEqual(player["env"]["SDL_VIDEODRIVER"], "KMSDRM")
        self.assertNotIn("DISPLAY", player["env"])
        played = wait_until(lambda: {r["fileId"] for r in self.kadrel("played") if r["pid"] == int(pid)} >=
                            {"item-a", "item-b"}, 20, "both items shown")
        self.assertTrue(played)
        self.assertTrue(all(r["present"] for r in self.kadrel("played")))
        self.assertOnePlayer(agent)

        # Unchanged hash: only the hash is asked for, and no file is touched.
        before = {n: os.stat(f"{PLAYLIST_DIR}/{n}") for n in os.listdir(PLAYLIST_DIR)}
        playlist_calls = len(self.playlist_requests(gw))
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(IN_SYNC, timeout=30, after=mark)
        new_pid, _ = agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).groups()
        self.assertEqual(len(self.playlist_requests(gw)), playlist_calls)
        after = {n: os.stat(f"{PLAYLIST_DIR}/{n}") for n in os.listdir(PLAYLIST_DIR)}
        self.assertEqual({n: (s.st_ino, s.st_mtime_ns) for n, s in before.items()},
                         {n: (s.st_ino, s.st_mtime_ns) for n, s in after.items()})
        self.assertOnePlayer(agent)
        self.assertEqual(kadrel_pids(), [int(new_pid)])
        # The recorded player gets its whole 2 s between SIGTERM and SIGKILL, although the
        # stand-in ends at once on SIGTERM.
        log = agent.log[mark:]
        stop_at = next(line.at for line in log if line.message == "🛑 Beende alle Medien-Prozesse...")
        killed_at = next(line.at for line in log if line.message == f"✅ kadrel PID {pid} beendet")
        self.assertGreaterEqual(killed_at - stop_at, 1.9)

        # Changed playlist: the video leaves it, a new image joins, the old image stays as it is.
        fresh = gw.media_item("logo.png", b"P" * 100, id="item-c", order=1)
        gw.set_playlist([image, fresh])
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(SYNC_DONE, timeout=60, after=mark)
        _, kind = agent.wait_for_log(PLAYER_UP, timeout=30, after=mark).groups()
        self.assertEqual(kind, "image")
        messages = agent.messages[mark:]
        self.assertIn("🗑️  Gelöscht: clip.mp4 (nicht mehr in Playlist)", messages)
        self.assertIn("⏭️  Überspringe beach.jpg (bereits vorhanden)", messages)
        self.assertIn("✅ Heruntergeladen: logo.png", messages)
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["beach.jpg", "logo.png", "playlist.json"])
        self.assertEqual(os.stat(f"{PLAYLIST_DIR}/beach.jpg").st_ino, before["beach.jpg"].st_ino)
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))
        self.assertOnePlayer(agent)

        # Shutdown leaves no player behind.
        agent.terminate()
        self.assertExitStatus(agent, 0, timeout=60)
        self.assertEqual(kadrel_pids(), [])


class EmptyPlaylists(PlaylistTestCase):
    def test_empty_playlist_and_empty_default_show_black_screen(self):
        gw = self.start_gateway()
        gw.set_playlist([gw.media_item("a.jpg", b"A" * 10, id="a")])
        agent = self.start_agent()
        agent.wait_for_log(PLAYER_UP, timeout=90)
        self.assertTrue(os.path.exists(f"{PLAYLIST_DIR}/a.jpg"))

        gw.set_playlist([])
        gw.set_default_playlist([])
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(SYNC_DONE, timeout=60, after=mark)
        black_pid = int(agent.wait_for_log(BLACK_UP, timeout=30, after=mark).group(1))
        messages = agent.messages[mark:]
        for line in ("⚠️  Playlist ist leer – frage Backend nach Default-Playlist...",
                     "ℹ️  Auch Default-Playlist ist leer",
                     "🗑️  Gelöscht: a.jpg (nicht mehr in Playlist)",
                     "⚠️  Playlist ist leer - zeige schwarzen Bildschirm"):
            self.assertIn(line, messages)
        self.assertEqual(os.listdir(PLAYLIST_DIR), ["playlist.json"])
        _, doc = self.read_playlist()
        self.assertEqual((doc["type"], doc["duration"], doc["items"]), ("image", 10, []))
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))
        self.assertOnePlayer(agent)
        start = wait_until(lambda: [r for r in self.kadrel("start") if r["pid"] == black_pid], 10, "start record")
        self.assertEqual(start[0]["mode"], "black")
        self.assertNotIn("ORVELLA_PLAYBACK_SOCKET", start[0]["env"])

        # The default playlist steps in for an empty one.
        gw.set_default_playlist([gw.media_item("fallback.jpg", b"F", id="d1")])
        gw.set_playlist([], hash="changed-hash")
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(r"📋 Default-Playlist erhalten: 1 Einträge$", timeout=30, after=mark)
        agent.wait_for_log(PLAYER_UP, timeout=60, after=mark)
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["fallback.jpg", "playlist.json"])


class OfflineAndFailedDownloads(PlaylistTestCase):
    def test_unreachable_backend_plays_stored_playlist(self):
        gw = self.start_gateway()
        self.ns.write_file(f"{PLAYLIST_DIR}/stored.jpg", b"S")
        stored = {"type": "video", "duration": 10, "updatedAt": "2026-01-01T00:00:00Z",
                  "items": [{"id": "s1", "fileName": "stored.jpg", "type": "video", "order": 0,
                             "updatedAt": "2026-01-01T00:00:00Z"}]}
        self.ns.write_file(PLAYLIST_FILE, json.dumps(stored))
        gw.script("hash", status=503, body="backend down")
        agent = self.start_agent()
        agent.wait_for_log(r"❌ Fehler beim Abrufen des Playlist-Hash: hash request failed: backend down$",
                           timeout=90)
        _, kind = agent.wait_for_log(PLAYER_UP, timeout=30).groups()
        self.assertEqual(kind, "video")
        self.assertEqual(self.playlist_requests(gw), [])
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["playlist.json", "stored.jpg"])
        self.assertFalse(os.path.exists(HASH_FILE))

    def test_failed_download_is_fetched_by_the_next_sync(self):
        gw = self.start_gateway()
        good = gw.media_item("good.jpg", b"G" * 100, id="g")
        late = gw.media_item("late.jpg", None, id="l")  # not on the media server yet: 404
        gw.set_playlist([good, late])
        agent = self.start_agent()
        agent.wait_for_log(r"❌ Fehler beim Herunterladen von late\.jpg: download failed: not found$", timeout=90)
        agent.wait_for_log(SYNC_DONE, timeout=30)
        agent.wait_for_log(PLAYER_UP, timeout=30)
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["good.jpg", "playlist.json"])  # no partial file
        self.assertFalse(os.path.exists(HASH_FILE))  # the device knows it is not in step

        gw.add_media("late.jpg", b"L" * 50)
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(r"✅ Heruntergeladen: late\.jpg$", timeout=60, after=mark)
        agent.wait_for_log(SYNC_DONE, timeout=30, after=mark)
        self.assertIn("⏭️  Überspringe good.jpg (bereits vorhanden)", agent.messages[mark:])
        with open(f"{PLAYLIST_DIR}/late.jpg", "rb") as f:
            self.assertEqual(f.read(), b"L" * 50)
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))

    def test_sync_killed_midway_is_never_taken_for_a_finished_one(self):
        gw = self.start_gateway()
        a = gw.media_item("a.jpg", b"A" * 100, id="a")
        b = gw.media_item("b.jpg", b"B" * 100, id="b", order=1)
        gw.set_playlist([a, b])
        old_hash = gw.playlist_hash(DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        agent.wait_for_log(SYNC_DONE, timeout=90)
        agent.terminate()
        self.assertEqual(agent.wait(60), 0)
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), old_hash)

        # A new playlist without b.jpg, whose new file is slow to come: the device is killed while
        # it waits for it, after b.jpg was deleted. The old hash must be gone by then.
        c = gw.media_item("c.jpg", b"C" * 100, id="c", order=1)
        gw.script("media:c.jpg", body=b"C" * 100, delay=30, once=True)
        gw.set_playlist([a, c])
        agent = self.start_agent()
        agent.wait_for_log(r"🗑️  Gelöscht: b\.jpg \(nicht mehr in Playlist\)$", timeout=90)
        gw.wait_for_request(path="/media/c.jpg", timeout=30)
        self.assertFalse(os.path.exists(HASH_FILE), "the hash outlived the first deleted file")
        agent.kill()
        agent.wait(60)

        # The gateway goes back to the old playlist: the device fetches what is missing instead of
        # calling itself in step.
        gw.set_playlist([a, b])
        agent = self.start_agent()
        agent.wait_for_log(r"✅ Heruntergeladen: b\.jpg$", timeout=90)
        agent.wait_for_log(SYNC_DONE, timeout=30)
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), old_hash)
        agent.terminate()
        self.assertEqual(agent.wait(60), 0)

        # A file that vanished behind the device's back under a matching hash is fetched again.
        os.unlink(f"{PLAYLIST_DIR}/a.jpg")
        agent = self.start_agent()
        agent.wait_for_log(r"⚠️  Lokale Playlist unvollständig \(1 Datei\(en\) fehlen\) - lade vom Backend\.\.\.$",
                           timeout=90)
        agent.wait_for_log(r"✅ Heruntergeladen: a\.jpg$", timeout=30)
        agent.wait_for_log(SYNC_DONE, timeout=30)
        self.assertNotIn("✅ Playlist ist bereits synchronisiert", agent.messages)
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["a.jpg", "b.jpg", "playlist.json"])


class Bursts(PlaylistTestCase):
    def test_ten_notices_make_at_most_two_runs_never_two_at_once(self):
        gw = self.start_gateway()
        gw.set_playlist([gw.media_item("x.jpg", b"X", id="x")])
        agent = self.start_agent()
        agent.wait_for_log(PLAYER_UP, timeout=90)
        self.assertOnePlayer(agent)

        # A slow hash answer keeps the first run busy while the burst arrives.
        gw.script("hash", body={"success": True, "data": gw.playlist_hash(DEFAULT_DEVICE_ID)}, delay=1.5)
        requests_before = len(self.hash_requests(gw))
        mark = len(agent.lines)
        for _ in range(10):
            gw.send_message("playlist_updated")
        wait_until(lambda: len(self.since(agent, mark, "📋 Playlist-Update empfangen")) == 10, 10,
                   "ten notices received")
        # Each run ends with a player start; wait until things have settled.
        agent.wait_for_log(PLAYER_UP, timeout=60, after=mark)
        time.sleep(12)
        messages = agent.messages[mark:]
        runs = [m for m in messages if m == RUN_BEGIN]
        self.assertGreaterEqual(len(runs), 1)
        self.assertLessEqual(len(runs), 2, "\n".join(messages))
        self.assertLessEqual(len(self.hash_requests(gw)) - requests_before, 2)
        # Never two at once: each run's start is followed by its own end before the next begins.
        depth = 0
        for m in messages:
            if m == RUN_BEGIN:
                self.assertEqual(depth, 0, "\n".join(messages))
                depth = 1
            elif re.search(PLAYER_UP, m) or re.search(BLACK_UP, m):
                depth = 0
        self.assertOnePlayer(agent)


class PlayerLifecycle(PlaylistTestCase):
    def test_shutdown_during_the_pause_leaves_no_player(self):
        gw = self.start_gateway()
        gw.set_playlist([gw.media_item("x.jpg", b"X", id="x")])
        agent = self.start_agent()
        agent.wait_for_log(r"🖼️  Starte Bild-Playlist \(kadrel\)$", timeout=90)
        time.sleep(1.5)  # inside the stop, wait and pause before the start
        agent.terminate()
        self.assertExitStatus(agent, 0, timeout=60)
        time.sleep(0.5)
        self.assertEqual(kadrel_pids(), [], agent.describe())
        self.assertEqual(agent.messages[-1], "Shutdown complete")

    def test_player_that_ignores_sigterm_is_killed_and_its_stderr_logged(self):
        gw = self.start_gateway()
        gw.set_playlist([gw.media_item("x.jpg", b"X", id="x")])
        self.ns.write_file(str(harness.WORKSPACE / "kadrel.json"),
                           json.dumps({"ignoreTerm": True, "stderr": "player says hello\n"}))
        # A slow backend lets the black-screen player settle before the playlist replaces it.
        gw.script("hash", body={"success": True, "data": gw.playlist_hash(DEFAULT_DEVICE_ID)}, delay=3)
        agent = self.start_agent()
        black_pid = int(agent.wait_for_log(BLACK_UP, timeout=30).group(1))
        agent.wait_for_log(PLAYER_UP, timeout=90)
        # The black-screen player ignored SIGTERM: SIGKILL after the grace period, then its
        # outcome and standard error in the log.
        agent.wait_for_log(r"⚠️  kadrel beendet: signal: killed$", timeout=10)
        agent.wait_for_log(r"kadrel stderr:$", timeout=10)
        self.assertIn("player says hello", agent.lines)
        self.assertNotIn(black_pid, kadrel_pids())
        self.assertOnePlayer(agent)


class StandInPlayer(PlaylistTestCase):
    """What other parts of the agent rely on from the player, served by the stand-in."""

    def test_command_socket_and_mpv_screenshots_while_a_video_is_current(self):
        import socket

        gw = self.start_gateway()
        gw.set_playlist([gw.media_item("clip.mp4", b"V" * 64, id="v1")])
        agent = self.start_agent()
        pid = int(agent.wait_for_log(PLAYER_UP, timeout=90).group(1))
        wait_until(lambda: os.path.exists("/tmp/orvella-mpv.sock"), 10, "the mpv IPC socket")

        with socket.socket(socket.AF_UNIX) as s:
            s.connect("/tmp/orvella-mpv.sock")
            s.sendall(b'{"command":["screenshot-to-file","/tmp/shot.png"]}\n')
            reply = json.loads(s.makefile().readline())
        self.assertEqual(reply["error"], "success")
        with open("/tmp/shot.png", "rb") as f:
            width, height, pixels = decode_rgb_png(f.read())
        self.assertGreater(width * height, 0)
        self.assertNotEqual(set(pixels), {0}, "the stand-in's picture is not black")

        with socket.socket(socket.AF_UNIX) as s:
            s.connect(CMD_SOCKET)
            s.sendall(b'{"command":"reload_display"}\n')
        commands = wait_until(lambda: [r for r in self.kadrel("command") if r["pid"] == pid], 10, "command record")
        self.assertEqual(commands[0]["line"], '{"command":"reload_display"}')

        # An image playlist serves no mpv IPC (a player killed hard may leave its socket file).
        gw.set_playlist([gw.media_item("still.jpg", b"I", id="i1")])
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(PLAYER_UP, timeout=60, after=mark)

        def mpv_answers():
            with socket.socket(socket.AF_UNIX) as s:
                try:
                    s.connect("/tmp/orvella-mpv.sock")
                    return True
                except OSError:
                    return False

        wait_until(lambda: not mpv_answers(), 10, f"no mpv IPC for images; {agent.describe()}")


if __name__ == "__main__":
    harness.main()
