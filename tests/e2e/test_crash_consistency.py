#!/usr/bin/python3
"""kill -9 at random instants while the agent writes its state, then the invariants a device must
keep through any power cut: the configuration file always whole (the old or the new content, never
an acknowledged save lost), the orientation one digit, no partial media file under its final name,
a stored playlist hash only when every file of "playlist.json" is complete, and no temporary file
left once a later run has finished its work.

ORVELLA_CRASH_KILLS sets the kills per test (default 20; scripts/crash-consistency.sh runs the long
version). Each test prints its figures: kills, corrupt, lost."""

import hashlib
import json
import os
import random
import re
import sys
import threading
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase, wait_until

KILLS = int(os.environ.get("ORVELLA_CRASH_KILLS", "20"))
CONFIG = "/etc/orvella/agent.json"
ORIENTATION = "/etc/orvella/orientation"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
PLAYLIST_DIR = "/etc/orvella/playlist"
PLAYLIST_FILE = PLAYLIST_DIR + "/playlist.json"
HASH_FILE = "/etc/orvella/playlist.hash"
LOOP_UP = "💬 messageLoop gestartet"
RUN_BEGIN = "🎵 syncPlaylistAndPlay gestartet"
SYNC_DONE = r"✅ Playlist erfolgreich synchronisiert$"
IN_SYNC = r"✅ Playlist ist bereits synchronisiert$"
# A save's temporary file, and a download's partial file with its resume record.
TEMPORARY = re.compile(r"^\..*\.(tmp-.*|part|part-info)$")


def report(name, kills, corrupt, lost):
    print(f"\n{name}: kills={kills} corrupt={corrupt} lost={lost}", file=sys.stderr, flush=True)


def temporary_files(*dirs):
    found = []
    for d in dirs:
        if os.path.isdir(d):
            found += [f"{d}/{n}" for n in os.listdir(d) if TEMPORARY.match(n)]
    return found


class CrashConsistency(AgentTestCase):
    standins = ("sudo", "kadrel")

    def setUp(self):
        super().setUp()
        self.rng = random.Random(int(os.environ.get("ORVELLA_CRASH_SEED", str(time.time_ns()))))
        self.gw = self.ns.start_gateway()
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        # The restart that follows a configuration update must not end the agent under test.
        self.ns.write_program("systemctl", "#!/bin/sh\nexit 0\n")

    def kill_after(self, agent, seconds):
        time.sleep(seconds)
        agent.kill()
        agent.wait(60)

    def test_configuration_saves(self):
        """update_config and display_update back to back, killed anywhere."""
        self.ns.write_file(CONFIG, json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False, "displayName": "n-0"}))
        names_sent = 0        # updates are named n-1, n-2, ... across all rounds
        acknowledged = 0      # the highest n whose success the gateway has received
        corrupt = lost = 0
        problems = []
        for round_no in range(KILLS):
            t0 = time.monotonic()
            agent = self.start_agent()
            agent.wait_for_log(LOOP_UP, timeout=60)
            if os.environ.get("ORVELLA_CRASH_TRACE"):
                print(f"round {round_no}: up after {time.monotonic() - t0:.2f} s", file=sys.stderr)
            self.gw.wait_for_connection(timeout=30)
            start = self.gw.mark()
            first = names_sent + 1
            stop = threading.Event()

            def writer():
                nonlocal names_sent
                while not stop.is_set():
                    try:
                        self.gw.send_message("update_config", data={"displayName": f"n-{names_sent + 1}"})
                        names_sent += 1
                        self.gw.send_message("display_update", data={"display": names_sent % 4})
                    except Exception:  # the connection ended with the kill
                        return
                    time.sleep(0.005)

            t = threading.Thread(target=writer)
            t.start()
            time.sleep(self.rng.uniform(0.0, 0.4))
            results = [m for m in self.gw.messages[start["messages"]:] if m.type == "update_config_result"]
            done = sum(1 for m in results if m.data.get("success") is True)
            agent.kill()
            agent.wait(60)
            stop.set()
            t.join()
            if done:
                acknowledged = max(acknowledged, first + done - 1)

            try:
                with open(CONFIG) as f:
                    saved = json.load(f)
                n = int(re.fullmatch(r"n-(\d+)", saved["displayName"]).group(1))
                if saved.get("gatewayUrl") != "127.0.0.1" or n > names_sent:
                    raise ValueError(saved)
            except (OSError, ValueError, KeyError, AttributeError, TypeError) as e:
                corrupt += 1
                problems.append(f"round {round_no}: configuration file: {e!r}")
                continue
            if n < acknowledged:
                lost += 1
                problems.append(f"round {round_no}: n-{acknowledged} was acknowledged, the file has n-{n}")
            if os.path.exists(ORIENTATION):
                with open(ORIENTATION) as f:
                    digit = f.read()
                if digit not in ("0", "1", "2", "3"):
                    corrupt += 1
                    problems.append(f"round {round_no}: orientation {digit!r}")

        # A run that starts and saves once more leaves no temporary file behind.
        agent = self.start_agent()
        agent.wait_for_log(LOOP_UP, timeout=60)
        self.gw.wait_for_connection(timeout=30)
        start = self.gw.mark()
        self.gw.send_message("update_config", data={"displayName": "final"})
        self.assertIs(self.gw.wait_for_message("update_config_result", start=start, timeout=10).data["success"], True)
        agent.terminate()
        agent.wait(60)
        report("configuration saves", KILLS, corrupt, lost)
        self.assertEqual(problems, [])
        self.assertGreater(acknowledged, 0, "no save was acknowledged before a kill: the kills came too early")
        self.assertEqual(temporary_files("/etc/orvella"), [])
        with open(CONFIG) as f:
            self.assertEqual(json.load(f)["displayName"], "final")

    def test_playlist_synchronisation(self):
        """Two 20-file playlists that share half their files, alternated; each run killed anywhere."""
        self.ns.write_file(CONFIG, json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        served = {}

        def item(name, order):
            content = hashlib.sha256(name.encode()).digest() * self.rng.randint(1000, 8000)
            served[name] = content
            return self.gw.media_item(name, content, id=name, order=order)

        shared = [item(f"s{i:02}.jpg", i) for i in range(10)]
        playlists = [shared + [item(f"a{i:02}.jpg", 10 + i) for i in range(10)],
                     shared + [item(f"b{i:02}.jpg", 10 + i) for i in range(10)]]
        ids_by_hash = {}
        for p in playlists:
            self.gw.set_playlist(p)
            ids_by_hash[self.gw.playlist_hash(DEFAULT_DEVICE_ID)] = sorted(i["id"] for i in p)

        # One undisturbed run shows when, after the start, a synchronisation runs here; the kills
        # fall into that stretch (and a little around it).
        self.gw.set_playlist(playlists[0])
        began = time.monotonic()
        agent = self.start_agent()
        agent.wait_for_log(RUN_BEGIN, timeout=120)
        sync_from = time.monotonic() - began
        agent.wait_for_log(SYNC_DONE, timeout=120)
        sync_to = time.monotonic() - began
        agent.kill()
        agent.wait(60)
        window = (max(0.0, sync_from - 0.2), sync_to + 0.2)

        corrupt = 0
        problems = []
        for round_no in range(KILLS):
            self.gw.set_playlist(playlists[(round_no + 1) % 2])
            agent = self.start_agent()
            self.kill_after(agent, self.rng.uniform(*window))
            found = self.check_playlist_dir(served, ids_by_hash)
            if found:
                corrupt += 1
                problems += [f"round {round_no}: {p}" for p in found]

        # The next run that finishes brings everything back and leaves nothing half-done.
        self.gw.set_playlist(playlists[0])
        agent = self.start_agent()
        agent.wait_for_log(f"{SYNC_DONE}|{IN_SYNC}", timeout=120)
        agent.terminate()
        agent.wait(60)
        lost = 0
        for i in playlists[0]:
            path = f"{PLAYLIST_DIR}/{i['fileName']}"
            if not os.path.exists(path):
                lost += 1
                problems.append(f"after the last run: {i['fileName']} missing")
        report("playlist synchronisations", KILLS, corrupt, lost)
        self.assertEqual(problems, [])
        self.assertEqual(self.check_playlist_dir(served, ids_by_hash), [])
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), self.gw.playlist_hash(DEFAULT_DEVICE_ID))
        self.assertEqual(temporary_files("/etc/orvella", PLAYLIST_DIR), [])

    def check_playlist_dir(self, served, ids_by_hash):
        """What is wrong in the playlist directory and the hash, as a list of texts."""
        problems = []
        if not os.path.isdir(PLAYLIST_DIR):
            return problems
        for name in sorted(os.listdir(PLAYLIST_DIR)):
            if name == "playlist.json" or TEMPORARY.match(name):
                continue
            with open(f"{PLAYLIST_DIR}/{name}", "rb") as f:
                if f.read() != served.get(name):
                    problems.append(f"{name} under its final name is not the served file")
        stored = None
        if os.path.exists(PLAYLIST_FILE):
            try:
                with open(PLAYLIST_FILE) as f:
                    stored = json.load(f)
            except ValueError as e:
                problems.append(f"playlist.json unreadable: {e}")
        if os.path.exists(HASH_FILE):
            with open(HASH_FILE) as f:
                hash_ = f.read()
            items = (stored or {}).get("items") or []
            if hash_ not in ids_by_hash:
                problems.append(f"hash {hash_!r} is no playlist's")
            elif sorted(i.get("id") for i in items) != ids_by_hash[hash_]:
                problems.append("the hash vouches for a playlist.json of another playlist")
            missing = [i["fileName"] for i in items
                       if not os.path.exists(f"{PLAYLIST_DIR}/{i['fileName']}")]
            if missing:
                problems.append(f"the hash vouches for missing files {missing}")
        return problems


if __name__ == "__main__":
    harness.main()
