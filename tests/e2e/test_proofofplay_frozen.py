#!/usr/bin/python3
"""Proof of play around a frozen agent (SIGSTOP, as a stalled card or a debugger leaves it): the
player's reports wait in the playback socket's backlog. Once the agent runs again it takes them out
at once, sixteen connections at a time, connected (straight to the gateway) and with the gateway
away (into the pending file, one synchronisation per group); every one arrives. Prints how long the
backlog took to be safe. What a kill -9 of the frozen agent costs is printed too: the player has no
acknowledgement of its own, so the reports in the backlog of a killed process are gone."""

import json
import os
import signal
import socket
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

SOCKET = "/home/orvella-admin/.orvella/playback.sock"
PENDING = "/home/orvella-admin/.orvella/playback-pending.jsonl"
BACKLOG = 40


def hand_over(file_id):
    """Connects and sends one report without waiting; the agent's close is awaited later."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(SOCKET)
    s.sendall(json.dumps({"fileId": file_id, "playedAt": "2026-03-29T03:00:00+02:00"}).encode() + b"\n")
    s.shutdown(socket.SHUT_WR)
    return s


def wait_closed(sockets, timeout):
    """Seconds until the agent has closed every connection; None when one stayed open."""
    started = time.monotonic()
    for s in sockets:
        s.settimeout(max(0.01, timeout - (time.monotonic() - started)))
        try:
            if s.recv(1) != b"":
                return None
        except OSError:
            return None
        finally:
            s.close()
    return time.monotonic() - started


def pending_ids():
    try:
        with open(PENDING) as f:
            return [json.loads(line)["fileId"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Frozen(AgentTestCase):
    standins = ("sudo", "kadrel")

    def connected_agent(self):
        gw = self.ns.start_gateway()
        gw.set_playlist([])  # a black screen: the only reports are the test's
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity("/etc/orvella/certs/127.0.0.1", DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        gw.wait_for_message("register", timeout=60)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=60)
        return gw, agent

    def frozen_backlog(self, agent, prefix):
        agent.send_signal(signal.SIGSTOP)
        ids = [f"{prefix}-{i}" for i in range(BACKLOG)]
        sockets = [hand_over(i) for i in ids]
        agent.send_signal(signal.SIGCONT)
        return ids, wait_closed(sockets, timeout=30)

    def test_backlog_is_taken_at_once_connected_and_offline(self):
        gw, agent = self.connected_agent()
        ids, took = self.frozen_backlog(agent, "connected")
        self.assertIsNotNone(took, "a report of the backlog was never taken")
        gw.wait_for_messages("media_played", BACKLOG, timeout=30)
        self.assertEqual(sorted(m.payload["fileId"] for m in gw.messages_of("media_played")), sorted(ids))
        self.assertEqual(pending_ids(), [])

        gw.stop(abort=True)
        # The reset link may have lost what was written to it: those go to the pending file.
        harness.wait_until(lambda: sorted(pending_ids()) == sorted(ids), 30, "the written reports kept")
        kept_at_end = pending_ids()
        offline, took_offline = self.frozen_backlog(agent, "offline")
        self.assertIsNotNone(took_offline, "a report of the backlog was never taken")
        # Every one on disk before its player was closed.
        self.assertEqual(pending_ids(), kept_at_end + offline)
        print(f"\nfrozen agent, {BACKLOG} reports in the backlog: safe {took * 1000:.0f} ms after SIGCONT "
              f"connected (straight to the gateway), {took_offline * 1000:.0f} ms offline (pending file)",
              flush=True)

        mark = gw.mark()
        gw.start()
        gw.wait_for_messages("media_played", len(kept_at_end + offline), timeout=90, start=mark)
        self.assertTrue(set(offline) <= {m.payload["fileId"] for m in gw.messages[mark["messages"]:]
                                         if m.type == "media_played"})

    def test_kill_of_the_frozen_agent_loses_its_backlog_only(self):
        gw, agent = self.connected_agent()
        before = [f"before-{i}" for i in range(5)]
        for file_id in before:
            s = hand_over(file_id)
            self.assertIsNotNone(wait_closed([s], timeout=5))
        agent.send_signal(signal.SIGSTOP)
        frozen = [hand_over(f"frozen-{i}") for i in range(BACKLOG)]
        agent.kill()
        agent.wait(10)
        for s in frozen:
            s.close()
        mark = gw.mark()
        agent = self.start_agent()
        gw.wait_for_connection(timeout=60, start=mark)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=60)
        time.sleep(2)
        got = {m.payload["fileId"] for m in gw.messages_of("media_played")}
        self.assertTrue(set(before) <= got, "a report taken before the freeze was lost")
        lost = len([i for i in range(BACKLOG) if f"frozen-{i}" not in got])
        print(f"\nkill -9 of the frozen agent: {lost} of {BACKLOG} reports in its backlog lost (the player has no "
              f"acknowledgement of its own); all {len(before)} taken before the freeze arrived", flush=True)

if __name__ == "__main__":
    harness.main()
