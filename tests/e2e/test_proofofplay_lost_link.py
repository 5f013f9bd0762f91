#!/usr/bin/python3
"""Proof of play across a gateway that hangs and then dies: it stops reading the agent's connection,
the player hands over a burst of reports (taken into TCP's buffers, so the agent sees them written),
then a second burst behind a result too large for those buffers (these wait in the agent's queue),
and the gateway closes the connection (and, in the second case, resets it) without having read any
of them. Every report arrives over the next connection; duplicates are allowed and counted."""

import json
import os
import socket
import time
from collections import Counter

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

SOCKET = "/home/orvella-admin/.orvella/playback.sock"
PENDING = "/home/orvella-admin/.orvella/playback-pending.jsonl"
# About 24 MB of result that compression cannot shrink: far beyond what TCP's buffers hold.
BIG = "head -c 9000000 /dev/urandom | base64 -w0; head -c 9000000 /dev/urandom | base64 -w0 >&2"
BURST = 10


def report(file_id, timeout=5.0):
    """One player connection; True when the agent closed it (its sign that the report is kept)."""
    line = json.dumps({"fileId": file_id, "playedAt": "2026-03-29T03:00:00.5+02:00"}).encode() + b"\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(SOCKET)
        s.sendall(line)
        try:
            return s.recv(1) == b""
        except OSError:
            return False


def pending_ids():
    try:
        with open(PENDING) as f:
            return [json.loads(line)["fileId"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


class LostLink(AgentTestCase):
    standins = ("sudo", "kadrel")

    def run_case(self, abort):
        gw = self.ns.start_gateway()
        gw.set_playlist([])  # a black screen: the only reports are the test's
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        gw.wait_for_message("register", timeout=60)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=60)
        gw.wait_for_message("heartbeat", timeout=30)
        first = gw.wait_for_connection()
        gw.pause_reading()

        # Into TCP's buffers: each is written at once, its player closed, the card untouched.
        written = [f"written-{i}" for i in range(BURST)]
        for file_id in written:
            started = time.monotonic()
            self.assertTrue(report(file_id), file_id)
            self.assertLess(time.monotonic() - started, 0.45, f"{file_id} waited for the hand-over limit")
        self.assertFalse(os.path.exists(PENDING), "a report that was written went to the card")

        # Behind a result the buffers cannot hold: not written in time, so kept on disk first.
        big = gw.send_command("shell", {"command": BIG}, timeout=120)
        agent.wait_for_log(rf"Executing command: {big['commandId']} ")
        # Until the result is queued, reports still go into the buffers' last room; the first one
        # that waits out the hand-over limit shows the link full.
        queued = []
        deadline = time.monotonic() + 90
        while not queued:
            self.assertLess(time.monotonic(), deadline, "the large result never filled the link")
            file_id = f"probe-{len(written)}"
            started = time.monotonic()
            self.assertTrue(report(file_id), file_id)
            (queued if time.monotonic() - started >= 0.5 else written).append(file_id)
            time.sleep(0.1)
        queued += [f"queued-{i}" for i in range(BURST - 1)]
        for file_id in queued[1:]:
            self.assertTrue(report(file_id), file_id)
        self.assertEqual(pending_ids(), queued)

        mark = gw.mark()
        if abort:
            gw.abort_connection(conn=first)
        else:
            gw.close_connection(code=1001, conn=first)
        agent.wait_for_log(rf"Playback-Pending: {len(written)} gesendete Einträge nach Verbindungsende erneut "
                           r"vorgemerkt$", timeout=30)
        # On disk moments after the end, long before the next connection: a kill then loses none.
        harness.wait_until(lambda: sorted(pending_ids()) == sorted(queued + written), 5, "the reports kept on disk")
        self.assertEqual(gw.mark()["connections"], mark["connections"])

        second = gw.wait_for_connection(timeout=90, start=mark)
        sent = written + queued
        gw.wait_for_messages("media_played", len(sent), timeout=60, start=mark,
                             where=lambda m: m.conn_id == second.id)
        after = Counter(m.payload["fileId"] for m in gw.messages_of("media_played") if m.conn_id == second.id)
        before = Counter(m.payload["fileId"] for m in gw.messages_of("media_played") if m.conn_id == first.id)
        self.assertEqual(set(after), set(sent), "every report over the next connection")
        duplicates = sum(before.values()) + sum(n - 1 for n in after.values())
        print(f"\n{'reset' if abort else 'close'}: {len(sent)} reports handed over ({len(written)} written into the "
              f"unread link, {len(queued)} queued behind a large result); read by the first connection: "
              f"{sum(before.values())}; over the next one: {sum(after.values())} media_played, {len(after)} "
              f"distinct, lost 0, duplicates {duplicates}", flush=True)
        # Only those sent and then lost are sent again, each once.
        self.assertEqual(max(after.values()), 1, after)
        for m in gw.messages_of("media_played"):
            self.assertEqual(m.payload["deviceId"], DEFAULT_DEVICE_ID)
            self.assertEqual(m.payload["playedAt"], "2026-03-29T03:00:00.5+02:00")
        harness.wait_until(lambda: not os.path.exists(PENDING), 10, "the pending file emptied")
        try:
            gw.resume_reading(conn=first)  # lets the stand-in's handler of the dead connection end
        except Exception:
            pass

    def test_gateway_closes_without_reading(self):
        self.run_case(abort=False)

    def test_gateway_resets_without_reading(self):
        self.run_case(abort=True)


if __name__ == "__main__":
    harness.main()
