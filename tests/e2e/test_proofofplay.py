#!/usr/bin/python3
"""Proof of play of the real agent with the stand-in player and gateway: reports while connected,
reports kept in the pending file while the gateway is down and sent in order of arrival before the
playlist hash is asked for after reconnection, the reload of a pending file with damaged lines, and
a player connection that sends nothing."""

import json
import os
import re
import socket
import stat
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase, wait_until

SOCKET = "/home/orvella-admin/.orvella/playback.sock"
PENDING = "/home/orvella-admin/.orvella/playback-pending.jsonl"
HASH_PATH = f"/playlist/{DEFAULT_DEVICE_ID}/hash"
PLAYER_UP = r"✅ kadrel läuft \(PID (\d+), Typ: (\w+)\)$"
SEND_FAILED = "media_played senden fehlgeschlagen (bleiben in Pending): "
# RFC 3339 with the Berlin offset (never "Z": the tests run in Europe/Berlin).
BERLIN_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\+0[12]:00$")



def pending_lines():
    try:
        with open(PENDING) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return None


def report(line: bytes, timeout=5.0) -> bool:
    """One player connection: sends line, then waits for the agent to close; True when it did."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(SOCKET)
        s.sendall(line)
        try:
            return s.recv(1) == b""
        except OSError:
            return False


class ProofOfPlayTestCase(AgentTestCase):
    standins = ("sudo", "kadrel")

    def start(self, items=(), item_seconds=0.5, pending=None, slow_first_hash=False):
        gw = self.ns.start_gateway()
        gw.set_playlist([gw.media_item(name, name.encode() * 64, id=item_id) for item_id, name in items])
        if slow_first_hash:
            # The start-up black screen is up before the playlist's player replaces it.
            gw.script("hash", body={"success": True, "data": gw.playlist_hash(DEFAULT_DEVICE_ID)}, delay=3, once=True)
        self.ns.write_file(str(harness.WORKSPACE / "kadrel.json"), json.dumps({"itemSeconds": item_seconds}))
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        if pending is not None:
            self.ns.write_file(PENDING, pending)
        return gw, self.start_agent()

    def kadrel(self, event):
        return [r for r in self.ns.calls("kadrel") if r.get("event") == event]

    def media_played(self, gw, where=lambda m: True):
        return [m for m in gw.messages_of("media_played") if where(m)]


class Connected(ProofOfPlayTestCase):
    def test_reports_reach_the_gateway_and_leave_no_file(self):
        gw, agent = self.start(items=[("item-a", "a.jpg"), ("item-b", "b.jpg")], slow_first_hash=True)
        agent.wait_for_log(re.escape(f"Playback-Socket lauscht auf {SOCKET}") + "$", timeout=10)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(SOCKET)).st_mode), 0o755)
        pid = int(agent.wait_for_log(PLAYER_UP, timeout=90).group(1))
        got = gw.wait_for_messages("media_played", 4, timeout=30)

        for m in got:
            self.assertEqual(list(m.payload), ["deviceId", "fileId", "playedAt"], m.text)
            self.assertEqual(m.payload["deviceId"], DEFAULT_DEVICE_ID)
            self.assertRegex(m.payload["playedAt"], BERLIN_TIME)
            self.assertRegex(m.data["timestamp"], r"[+-]\d\d:\d\d$")
        # What the player reported, in the order it reported it, with the times it sent.
        played = [r for r in self.kadrel("played") if r["pid"] == pid and r["reported"]]
        self.assertEqual([m.payload["fileId"] for m in got], [r["fileId"] for r in played[:4]])
        self.assertEqual([m.payload["fileId"] for m in got[:2]], ["item-a", "item-b"])
        for m in got:
            fid, at = m.payload["fileId"], m.payload["playedAt"]
            # The log line follows the hand-over to the connection: it may come after the gateway has the message.
            agent.wait_for_log(re.escape(f"playback: vom Socket erhalten → fileId={fid}") + "$", timeout=10)
            agent.wait_for_log(re.escape(f"media_played an Backend gesendet: fileId={fid} playedAt={at[:19]}{at[-6:]}")
                               + "$", timeout=10)
        self.assertNotIn(SEND_FAILED.strip(), "\n".join(agent.messages))
        # Handed straight to the connection: the card was not written for any of them.
        self.assertIsNone(pending_lines())
        self.assertFalse([m for m in agent.messages if m.startswith("Playback-Pending")], agent.describe())

        # The player stops. The connection ends with the agent, so the reports written to it in the
        # last moments are kept for the next start (the gateway may not have read them): the newest
        # ones the gateway has, in order.
        agent.terminate()
        self.assertExitStatus(agent, 0, timeout=60)
        kept = pending_lines()
        agent.wait_for_log(rf"Playback-Pending: {len(kept or [])} gesendete Einträge nach Verbindungsende erneut "
                           r"vorgemerkt$", timeout=1)
        received = [json.dumps({"fileId": m.payload["fileId"], "playedAt": m.payload["playedAt"]},
                               separators=(",", ":")) for m in gw.messages_of("media_played")]
        self.assertTrue(kept, "nothing kept of reports written seconds before the end")
        self.assertEqual(kept, received[len(received) - len(kept):])
        self.assertFalse(os.path.exists(SOCKET), "the socket file is removed at shutdown")

        # The black screen's player got no playback socket and reported nothing.
        black = [r for r in self.kadrel("start") if r["mode"] == "black"]
        self.assertTrue(black)
        for start in black:
            self.assertNotIn("ORVELLA_PLAYBACK_SOCKET", start["env"])
            self.assertFalse([r for r in self.kadrel("played") if r["pid"] == start["pid"]])

    def test_silent_connection_logs_nothing_and_holds_up_nobody(self):
        gw, agent = self.start()  # an empty playlist: only the test reports
        gw.wait_for_message("register", timeout=60)
        agent.wait_for_log(r"Schwarzer Bildschirm aktiv", timeout=60)
        mark = len(agent.lines)

        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
            silent.connect(SOCKET)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as closed:
                closed.connect(SOCKET)  # and closed without a byte
            # Another player is served while the silent one holds its connection.
            started = time.monotonic()
            self.assertTrue(report(b'{"fileId":"after-silent","playedAt":"2026-03-29T03:00:00.5+02:00"}\n'))
            self.assertLess(time.monotonic() - started, 2.0)
            msg = gw.wait_for_message("media_played", timeout=10)
            self.assertEqual(msg.payload, {"deviceId": DEFAULT_DEVICE_ID, "fileId": "after-silent",
                                           "playedAt": "2026-03-29T03:00:00.5+02:00"})
        time.sleep(1)
        logged = [m for m in agent.messages[mark:] if "layback" in m or "media_played" in m]
        self.assertEqual(logged, ["playback: vom Socket erhalten → fileId=after-silent",
                                  "media_played an Backend gesendet: fileId=after-silent "
                                  "playedAt=2026-03-29T03:00:00+02:00"])
        self.assertIsNone(pending_lines(), "the report went through the pending file")


class Disconnected(ProofOfPlayTestCase):
    def test_reports_wait_in_the_file_and_go_first_after_reconnection(self):
        gw, agent = self.start(items=[("item-a", "a.jpg"), ("item-b", "b.jpg"), ("item-c", "c.jpg")],
                               item_seconds=0.3)
        first = gw.wait_for_message("media_played", timeout=90)
        gw.stop()
        mark = len(agent.lines)
        agent.wait_for_log(r"Connection lost, reconnecting\.\.\.$", timeout=30, after=mark)
        # Reports pile up, each with one failed attempt.
        wait_until(lambda: sum(m.startswith(SEND_FAILED + "not connected") for m in agent.messages[mark:]) >= 5,
                   30, "five failed sends")
        lines = pending_lines()
        self.assertTrue(lines)
        for text in lines:
            entry = json.loads(text)
            self.assertEqual(list(entry), ["fileId", "playedAt"], text)
            self.assertIn(entry["fileId"], ("item-a", "item-b", "item-c"))
            self.assertRegex(entry["playedAt"], BERLIN_TIME)

        requests = len(gw.http_requests)
        gw.start()
        hash_request = gw.wait_for_request(HASH_PATH, timeout=90, start=requests)
        new_conn = gw.wait_for_message("register", timeout=10, where=lambda m: m.conn_id != first.conn_id).conn_id
        # The player went on reporting after the look at the file: what the file held then comes
        # first on the new connection, in the same order.
        after = self.media_played(gw, lambda m: m.conn_id == new_conn)
        self.assertGreaterEqual(len(after), len(lines))
        backlog = after[:len(lines)]
        self.assertEqual([m.payload for m in backlog],
                         [{"deviceId": DEFAULT_DEVICE_ID, **json.loads(text)} for text in lines])
        # Every report that waited went out before the playlist hash was asked for.
        self.assertLess(backlog[-1].time, hash_request.time)
        self.assertTrue(any(re.match(r"Playback-Pending: \d+ Einträge an Backend übertragen", m)
                            for m in agent.messages[mark:]))


class Reload(ProofOfPlayTestCase):
    def test_restart_with_damaged_lines_loads_two_and_sends_them_first(self):
        pending = ('{"fileId":"kept-1","playedAt":"2026-03-29T01:59:59.250+01:00"}\n'
                   "\n"
                   "}{ this is no report\n"
                   '{"fileId":"kept-2","playedAt":"2026-03-29T03:00:00+02:00"}\n')
        gw, agent = self.start(pending=pending)
        agent.wait_for_log(r"Playback-Pending: 2 Einträge aus Datei geladen$", timeout=10)
        sent = gw.wait_for_messages("media_played", 2, timeout=90)
        self.assertEqual([m.payload for m in sent],
                         [{"deviceId": DEFAULT_DEVICE_ID, "fileId": "kept-1", "playedAt": "2026-03-29T01:59:59.25+01:00"},
                          {"deviceId": DEFAULT_DEVICE_ID, "fileId": "kept-2", "playedAt": "2026-03-29T03:00:00+02:00"}])
        register = gw.wait_for_message("register", timeout=10)
        hash_request = gw.wait_for_request(HASH_PATH, timeout=60)
        self.assertLess(register.time, sent[0].time)
        self.assertLess(sent[1].time, hash_request.time)
        agent.wait_for_log(r"Playback-Pending: 2 Einträge an Backend übertragen, Datei gelöscht$", timeout=10)
        self.assertIsNone(pending_lines())
        # The reload came before the listener started and before the first connection attempt.
        messages = agent.messages
        loaded = messages.index("Playback-Pending: 2 Einträge aus Datei geladen")
        self.assertLess(loaded, messages.index(f"Playback-Socket lauscht auf {SOCKET}"))
        self.assertLess(loaded, next(i for i, m in enumerate(messages) if m.startswith("Connecting to ")))


if __name__ == "__main__":
    harness.main()
