#!/usr/bin/python3
"""Hostile input from the gateway: messages nested far beyond the JSON nesting limit are decoding
errors that end only the connection; messages at the limit are handled as usual; a message beyond
the size limit ends the connection with close code 1009 without being held whole; a huge field
written to the log is cut."""

import datetime
import json
import os

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase

GATEWAY = "127.0.0.1"
CERT_DIR = "/etc/orvella/certs/127.0.0.1"
LIMIT = 512
# The oversized message (ORVELLA_BIG_MESSAGE_MIB=200 repeats the measurement with a larger one).
BIG_MESSAGE_MIB = int(os.environ.get("ORVELLA_BIG_MESSAGE_MIB", "64"))
DEEP = 100_000


def nested_arrays(depth):
    return "[" * depth + "]" * depth


def nested_objects(depth):
    return '{"k":' * (depth - 1) + "{}" + "}" * (depth - 1)


def sanitizer_build(path):
    """Whether the agent binary carries a sanitizer's runtime."""
    with open(path, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def frame(type, data_text, message_id):
    """An envelope whose "data" is the given JSON text, written by hand: the encoder of the
    gateway's language refuses to nest this deep."""
    now = datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")
    head = json.dumps({"type": type, "timestamp": now, "messageId": message_id})
    return head[:-1] + ',"data":' + data_text + "}\n"


class HostileInput(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.gw = self.ns.start_gateway()
        cfg = {"gatewayUrl": GATEWAY, "tpm": False, "displayName": "Lobby"}
        self.ns.write_file("/etc/orvella/agent.json", json.dumps(cfg))
        self.gw.pki.write_device_identity(CERT_DIR, DEFAULT_DEVICE_ID)
        self.agent = self.start_agent()
        # A sanitizer build that has held these large frames needs seconds to be torn down after
        # SIGKILL; wait for that before the namespace is checked for survivors.
        self.addCleanup(self.end_agent)
        self.gw.wait_for_message("register", timeout=60)
        self.agent.wait_for_log("💬 messageLoop gestartet", timeout=60)

    def end_agent(self):
        self.agent.kill()
        self.agent.wait(timeout=60)

    def assert_answers_ping(self):
        start = self.gw.mark()
        self.gw.send_message("ping")
        self.gw.wait_for_message("pong", start=start, timeout=60)

    def test_nesting_beyond_the_limit_ends_only_the_connection(self):
        cases = [
            ("command", "arrays", nested_arrays(DEEP)),
            ("command", "objects", nested_objects(DEEP)),
            ("update_config", "arrays", nested_arrays(DEEP)),
            ("update_config", "objects", nested_objects(DEEP)),
        ]
        for type, shape, data in cases:
            with self.subTest(type=type, shape=shape):
                start = self.gw.mark()
                before = len(self.agent.lines)
                message_id = f"deep-{type}-{shape}"
                self.gw.send_raw(frame(type, data, message_id))
                # The envelope itself does not decode: a reader error, as for any invalid frame.
                self.agent.wait_for_log(r"WebSocket-Fehler: exceeded max depth$", timeout=30, after=before)
                self.agent.wait_for_log(r"Connection lost, reconnecting\.\.\.", timeout=30, after=before)
                self.gw.wait_for_message("register", timeout=60, start=start)
                self.agent.wait_for_log("💬 messageLoop gestartet", timeout=60, after=before)
                self.assertIsNone(self.agent.poll(), self.agent.describe())
                self.assert_answers_ping()
                answered = [m for m in self.gw.messages[start["messages"]:]
                            if m.type in ("ack", "command_result", "update_config_result")]
                self.assertEqual(answered, [], self.agent.describe())
        # One reader error per frame, nothing else went wrong.
        self.assertEqual(sum("exceeded max depth" in text for text in self.agent.lines), len(cases))
        self.assertIsNone(self.agent.poll(), self.agent.describe())

    def test_nesting_at_the_limit_is_handled(self):
        # The envelope is the first level, the record in "data" the second.
        start = self.gw.mark()
        command = {"commandId": "c-deep", "deviceId": DEFAULT_DEVICE_ID, "type": "no_such"}
        data = json.dumps(command)[:-1] + ',"payload":{"k":' + nested_arrays(LIMIT - 3) + "}}"
        self.gw.send_raw(frame("command", data, "m-deep"))
        result = self.gw.wait_for_message("command_result", start=start, timeout=60)
        self.assertEqual(result.payload["commandId"], "c-deep")
        self.assertEqual(result.payload["error"], "Unknown command type: no_such")
        acks = [m for m in self.gw.messages[start["messages"]:] if m.type == "ack"]
        self.assertEqual([json.loads(m.raw)["messageId"] for m in acks], ["m-deep"])

        start = self.gw.mark()
        self.gw.send_raw(frame("update_config", '{"displayName":"Deep","k":' + nested_objects(LIMIT - 2) + "}",
                               "m-config"))
        self.agent.wait_for_log(r"📝 update_config empfangen: map\[displayName:Deep k:map\[k:map\[k:", timeout=60)
        reply = self.gw.wait_for_message("update_config_result", start=start, timeout=60)
        self.assertIs(json.loads(reply.raw).get("success"), True, reply.raw[:400])
        self.assertEqual(self.agent.index_of("WebSocket-Fehler"), -1, self.agent.describe())
        self.assertIsNone(self.agent.poll(), self.agent.describe())
        self.assert_answers_ping()

    def test_message_beyond_the_size_limit_ends_the_connection(self):
        idle = harness.proc_status(self.agent.pid)
        idle_kib, idle_anon_kib = int(idle["VmRSS"].split()[0]), int(idle["RssAnon"].split()[0])
        conn = self.gw._latest_conn(open_only=True)
        start = self.gw.mark()
        before = len(self.agent.lines)
        self.gw.send_message("ping", data={"pad": "x" * (BIG_MESSAGE_MIB << 20)})
        self.agent.wait_for_log(r"WebSocket-Fehler: websocket: read limit exceeded$", timeout=60, after=before)
        self.assertEqual(self.gw.wait_for_disconnect(conn, timeout=30).close_code, 1009)
        self.gw.wait_for_message("register", timeout=60, start=start)
        self.agent.wait_for_log("💬 messageLoop gestartet", timeout=60, after=before)
        self.assert_answers_ping()
        status = harness.proc_status(self.agent.pid)
        rss_kib, peak_kib = int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])
        anon_kib = int(status["RssAnon"].split()[0])
        print(f"\n  {BIG_MESSAGE_MIB} MiB message: idle {idle_kib} KiB, peak {peak_kib} KiB, after {rss_kib} KiB "
              f"(anonymous: idle {idle_anon_kib} KiB, after {anon_kib} KiB)")
        # Never held whole, and given back afterwards. A sanitizer build keeps freed memory in
        # quarantine and pads every block, so only the plain build's figures are judged. What is
        # given back is heap, so the after figure compares anonymous memory: the program's own code
        # pages count in VmRSS too, and on a machine short of memory the kernel drops them before
        # the idle figure is taken and faults them in again while the message is handled.
        if not sanitizer_build(self.agent.argv[0]):
            self.assertLess(peak_kib - idle_kib, 48 << 10, status)
            self.assertLess(anon_kib - idle_anon_kib, 8 << 10, status)
        self.assertEqual(sum("read limit exceeded" in text for text in self.agent.lines[before:]), 1)

    def test_huge_field_is_cut_in_the_log(self):
        before = len(self.agent.lines)
        self.gw.send_raw(json.dumps({"type": "t" * (10 << 20)}))
        line = self.agent.wait_for_log(r"Unknown message type: t+ … \[\d+ Bytes abgeschnitten\]$", timeout=60,
                                       after=before).string
        # The whole line with its time stamp and line feed stays within 64 KiB.
        self.assertLessEqual(len(line.encode()) + 1, 64 << 10)
        dropped = int(line.rsplit("[", 1)[1].split()[0])
        kept = len(line.split("Unknown message type: ", 1)[1].split(" … [")[0])
        self.assertEqual(kept + dropped, 10 << 20)
        self.assert_answers_ping()


if __name__ == "__main__":
    harness.main()
