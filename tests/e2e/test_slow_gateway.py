#!/usr/bin/python3
"""The real agent against a gateway that stops reading its connection, as one behind a congested
mobile link does: a large result, the small ones behind it, their acknowledgements, the pong and the
heartbeat all arrive once it reads again; a gateway that never reads again is judged stalled and
left, and the agent carries on over a new connection."""

import json
import re
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
# About 24 MB of result that compression cannot shrink: far beyond what TCP's buffers hold.
BIG = "head -c 9000000 /dev/urandom | base64 -w0; head -c 9000000 /dev/urandom | base64 -w0 >&2"
BIG_OUTPUT = 12000000  # base64 of 9,000,000 bytes
STALL_LIMIT = 45  # seconds without a byte taken
STALL_CHECK = 5  # how often the agent looks
STALLED = r"WebSocket-Fehler: connection stalled: the peer took no data for (\d+) s while (\d+) bytes waited$"


class SlowGateway(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.gw = self.ns.start_gateway()

    def connected_agent(self):
        self.ns.write_file("/etc/orvella/agent.json",
                           json.dumps({"gatewayUrl": GATEWAY, "tpm": False, "displayName": "Lobby"}))
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        agent = self.start_agent()
        self.gw.wait_for_message("register", timeout=30)
        agent.wait_for_log("💬 messageLoop gestartet", timeout=30)
        # The first heartbeat of the connection has gone out: the next one is the periodic one.
        self.gw.wait_for_message("heartbeat", timeout=30)
        return agent

    def test_everything_arrives_once_the_gateway_reads_again(self):
        agent = self.connected_agent()
        conn = self.gw.wait_for_connection()
        start = self.gw.mark()
        self.gw.pause_reading()
        paused = time.monotonic()
        big = self.gw.send_command("shell", {"command": BIG}, timeout=120)
        agent.wait_for_log(rf"Executing command: {big['commandId']} ")
        # By now the large result has been made and handed to the connection, where it waits: the
        # small results come behind it, from their own tasks, while the gateway still takes nothing.
        time.sleep(3)
        small = [self.gw.send_command("shell", {"command": f"echo {word}"}) for word in ("first", "second")]
        # The agent goes on reading and answering: both small commands run while nothing is taken,
        # and their results are handed over; the ping comes after them, so its pong is written by
        # the loop while writers of results wait for the connection.
        for ids in small:
            agent.wait_for_log(rf"Executing command: {ids['commandId']} ")
        time.sleep(1)
        self.gw.send_message("ping", message_id="p-slow")
        time.sleep(max(0.0, paused + 8 - time.monotonic()))
        self.assertEqual(self.gw.messages[start["messages"]:], [], "the gateway read during its pause")
        resumed = self.gw.mark()
        self.gw.resume_reading()

        result = self.gw.wait_for_command_result(big["commandId"], timeout=120, start=start)
        self.assertIs(result.payload["success"], True)
        self.assertEqual(result.payload["exitCode"], 0)
        for stream in ("stdout", "stderr"):
            self.assertEqual(len(result.payload[stream]), BIG_OUTPUT, stream)
            self.assertRegex(result.payload[stream][:64], r"^[A-Za-z0-9+/]+$", stream)
        for ids, word in zip(small, ("first", "second")):
            got = self.gw.wait_for_command_result(ids["commandId"], timeout=30, start=start)
            self.assertEqual(got.payload["stdout"], f"{word}\n")
        received = self.gw.messages[start["messages"]:]
        for ids in (big, *small):
            acks = [m for m in received if m.type == "ack" and m.data.get("messageId") == ids["messageId"]]
            self.assertEqual(len(acks), 1, ids)
            self.assertIs(acks[0].data["success"], True)
            result = next(m for m in received if m.type == "command_result"
                          and m.payload["commandId"] == ids["commandId"])
            self.assertLess(received.index(acks[0]), received.index(result), "an ack after its result")
        self.gw.wait_for_message("pong", start=start)
        self.assertEqual(len([m for m in self.gw.messages[start["messages"]:] if m.type == "pong"]), 1)
        self.gw.wait_for_message("heartbeat", timeout=45, start=resumed)
        # All of it over the connection that was paused; the agent never gave it up.
        self.assertEqual({m.conn_id for m in self.gw.messages[start["messages"]:]}, {conn.id})
        self.assertTrue(conn.is_open)
        self.assertEqual(agent.index_of("WebSocket-Fehler"), -1)

    def test_a_gateway_that_never_reads_again_is_left_for_a_new_connection(self):
        agent = self.connected_agent()
        stalled_conn = self.gw.wait_for_connection()
        start = self.gw.mark()
        self.gw.pause_reading()
        paused = time.monotonic()
        self.gw.send_command("shell", {"command": BIG}, timeout=120)
        m = agent.wait_for_log(STALLED, timeout=STALL_LIMIT + 40)
        judged = time.monotonic() - paused
        # Judged once the limit passed without a byte taken (looked at every few seconds), not
        # before: until TCP's buffers were full the gateway's side still took bytes.
        self.assertGreaterEqual(int(m.group(1)), STALL_LIMIT)
        self.assertLess(int(m.group(1)), STALL_LIMIT + STALL_CHECK + 1)
        self.assertGreater(int(m.group(2)), 1 << 20)
        self.assertGreaterEqual(judged, STALL_LIMIT)
        agent.wait_for_log(r"Connection lost, reconnecting\.\.\.$", timeout=30, after=agent.index_of(STALLED))

        fresh = self.gw.wait_for_connection(timeout=30, start=start)
        self.assertNotEqual(fresh.id, stalled_conn.id)
        self.gw.wait_for_message("register", timeout=30, start=start, where=lambda msg: msg.conn_id == fresh.id)
        mark = self.gw.mark()
        self.gw.send_message("ping", conn=fresh)
        pong = self.gw.wait_for_message("pong", start=mark)
        self.assertEqual(pong.conn_id, fresh.id)
        self.assertEqual(len([t for t in agent.lines if re.search(STALLED, t)]), 1)


if __name__ == "__main__":
    harness.main()
