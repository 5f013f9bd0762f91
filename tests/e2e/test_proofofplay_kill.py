#!/usr/bin/python3
"""Proof of play across kill -9: the real agent is killed at random instants, at least 200 times,
while a stand-in player sends a report every few milliseconds and the stand-in gateway keeps
accepting the link and dropping it again. Every report the agent accepted (it closed the player's
connection while it was alive) must reach the gateway at least once after the final restart.
Prints the counts, duplicates included.

The player runs in the test itself rather than as the agent's child: only here is it known whether
a kill could have come between a report and the end of its connection. The dropped link closes
with a closing handshake that the gateway reads to the end; a reset would also take frames already
handed to the network, which no sender can get back without an answer from the gateway."""

import json
import random
import socket
import threading
import time
from collections import Counter

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

SOCKET = "/home/orvella-admin/.orvella/playback.sock"
KILLS = 200
# Each agent lives this long before its kill: long enough, often enough, to connect, flush and
# register; short enough that kills land in every phase (start-up reload, listening, appending,
# flushing). About 3.5 minutes for 200 kills on a two-core machine.
LIFETIME = (0.05, 1.6)
REPORT_PAUSE = 0.004


class Player(threading.Thread):
    """Reports fileIds "r1", "r2", ... one connection each. A report counts as accepted when its
    connection ended with no kill issued between its connect and that end; otherwise it is
    uncertain (the end may have been the killed agent's)."""

    def __init__(self, kills):
        super().__init__(daemon=True)
        self.kills = kills  # a one-element list: the number of kills issued so far
        self.stop = threading.Event()
        self.accepted = {}  # fileId -> playedAt sent
        self.uncertain = set()
        self.refused = 0  # no listener at that moment
        self._n = 0

    def run(self):
        while not self.stop.is_set():
            self._n += 1
            file_id = f"r{self._n}"
            # Local time with its offset and a fraction of one to three digits, as the agent
            # writes it back (no trailing zeros).
            fraction = f"{self._n % 1000:03d}".rstrip("0")
            zone = time.strftime("%z")
            played_at = (time.strftime("%Y-%m-%dT%H:%M:%S") + (f".{fraction}" if fraction else "") +
                         f"{zone[:3]}:{zone[3:]}")
            epoch = self.kills[0]
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(15)
                    s.connect(SOCKET)
                    s.sendall(json.dumps({"fileId": file_id, "playedAt": played_at}).encode() + b"\n")
                    ended = s.recv(1) == b""
            except (FileNotFoundError, ConnectionRefusedError):
                self.refused += 1
                time.sleep(0.02)
                continue
            except OSError:
                ended = False
            if ended and self.kills[0] == epoch:
                self.accepted[file_id] = played_at
            else:
                self.uncertain.add(file_id)
            time.sleep(REPORT_PAUSE)


class LinkFlapper(threading.Thread):
    """Accepts the agent's link for a while, then drops it; now and then refuses new links for a
    while."""

    def __init__(self, gw):
        super().__init__(daemon=True)
        self.gw = gw
        self.stop = threading.Event()
        self.drops = 0
        self.refusals = 0

    def run(self):
        rng = random.Random(7)
        while not self.stop.is_set():
            self.stop.wait(rng.uniform(0.3, 2.0))
            if self.stop.is_set():
                break
            for conn in self.gw.connections:
                if conn.is_open:
                    self.gw.close_connection_draining(conn=conn)
                    self.drops += 1
            if rng.random() < 0.25:
                # Refused at the bootstrap step for a while: the agent backs off. (Stopping the
                # servers would close a link that opened meanwhile without reading it to the end.)
                self.gw.set_bootstrap(status=503, body={"success": False, "error": "maintenance"})
                self.refusals += 1
                self.stop.wait(rng.uniform(0.5, 2.0))
                self.gw.set_bootstrap()


class KillNine(AgentTestCase):
    standins = ("sudo", "kadrel")

    def test_no_accepted_report_is_lost(self):
        gw = self.ns.start_gateway()
        gw.set_playlist([])  # a black screen: the only reports are the test player's
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)

        kills = [0]
        player = Player(kills)
        flapper = LinkFlapper(gw)
        rng = random.Random(13)
        agent = self.start_agent()
        agent.wait_for_log(r"Playback-Socket lauscht auf", timeout=10)
        player.start()
        flapper.start()
        began = time.monotonic()
        for _ in range(KILLS):
            time.sleep(rng.uniform(*LIFETIME))
            kills[0] += 1  # before the signal: a connection that ends from now on is uncertain
            agent.kill()
            agent.wait(10)
            agent = self.start_agent()
        player.stop.set()
        player.join(30)
        flapper.stop.set()
        flapper.join(30)
        gw.set_bootstrap()
        kill_phase = time.monotonic() - began

        # The final restart: the pending file goes out once the link is up and stays up.
        kills[0] += 1
        agent.kill()
        agent.wait(10)
        agent = self.start_agent()
        accepted = player.accepted

        def received():
            return Counter(m.payload["fileId"] for m in gw.messages_of("media_played"))

        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not set(accepted) <= set(received()):
            time.sleep(0.5)
        counts = received()
        lost = sorted(set(accepted) - set(counts), key=lambda f: int(f[1:]))
        duplicates = sum(n - 1 for n in counts.values() if n > 1)
        print(f"\n{KILLS} kills in {kill_phase:.0f} s, {flapper.drops} link drops, {flapper.refusals} refusal periods; "
              f"player: {len(accepted)} reports accepted, {len(player.uncertain)} uncertain (a kill came before "
              f"their connection ended), {player.refused} connection attempts without a listener; gateway: "
              f"{sum(counts.values())} media_played, {len(counts)} distinct, {duplicates} duplicates "
              f"({len([f for f, n in counts.items() if n > 1])} reports more than once), "
              f"{len(set(counts) & player.uncertain)} of the uncertain arrived; lost: {len(lost)}", flush=True)

        self.assertGreater(len(accepted), 1000, "the player got reports through between the kills")
        self.assertEqual(lost, [], f"accepted reports that never reached the gateway; {agent.describe()}")
        # What arrived is what the player sent.
        by_id = {m.payload["fileId"]: m.payload for m in gw.messages_of("media_played")}
        for file_id, played_at in accepted.items():
            self.assertEqual(by_id[file_id]["playedAt"], played_at, file_id)
            self.assertEqual(by_id[file_id]["deviceId"], DEFAULT_DEVICE_ID)


if __name__ == "__main__":
    harness.main()
