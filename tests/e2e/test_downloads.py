#!/usr/bin/python3
"""Media downloads of the real agent over a link that breaks, through a proxy, and onto a small file
system: a broken transfer continues with one ranged request, a server without ranges or a changed
file is fetched whole, the final file always equals the served one; a proxy from the environment
carries the downloads but not the playlist requests; a playlist larger than the room above the
free-space reserve is refused with one clear line while the agent's own files stay writable."""

import hashlib
import http.client
import json
import os
import re
import select
import socket
import socketserver
import subprocess
import threading
import time

import harness
from harness import DEFAULT_DEVICE_ID, AgentTestCase, wait_until
from test_proofofplay import pending_lines, report  # the player's side of the playback socket

PLAYLIST_DIR = "/etc/orvella/playlist"
HASH_FILE = "/etc/orvella/playlist.hash"
SYNC_DONE = r"✅ Playlist erfolgreich synchronisiert$"
MiB = 1024 * 1024


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def pattern(size, seed):
    """Reproducible bytes that differ per seed (cheap to make, not compressible by accident)."""
    block = hashlib.sha256(seed.encode()).digest() * 4096  # 128 KiB
    return (block * (size // len(block) + 1))[:size]


class DownloadTestCase(AgentTestCase):
    standins = ("sudo", "kadrel")

    def start_gateway(self, gateway_url="127.0.0.1", **options):
        gw = self.ns.start_gateway(**options)
        self.ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": gateway_url}))
        return gw

    def assertServed(self, gw, name):
        self.assertEqual(sha256_file(f"{PLAYLIST_DIR}/{name}"), sha256_file(os.path.join(gw.media_dir, name)), name)


class BrokenLink(DownloadTestCase):
    def test_50_mib_cut_at_60_percent_resumes_with_one_ranged_request(self):
        gw = self.start_gateway()
        size = 50 * MiB
        gw.set_playlist([gw.media_item("film.mp4", pattern(size, "film"), type="video")])
        gw.set_media_link(cuts=[size * 6 // 10])
        agent = self.start_agent()
        agent.wait_for_log(SYNC_DONE, timeout=120)
        agent.wait_for_log(r"🔁 Übertragung von film\.mp4 abgebrochen")
        self.assertServed(gw, "film.mp4")
        reqs = gw.media_requests("film.mp4")
        ranged = [r for r in reqs if r.header("range")]
        self.assertEqual(len(reqs), 2, [(r.status, r.header("range")) for r in reqs])
        self.assertEqual(len(ranged), 1)
        self.assertEqual(ranged[0].header("range"), f"bytes={size * 6 // 10}-")
        self.assertEqual(ranged[0].status, 206)
        again = ranged[0].sent / size
        print(f"\n    50 MiB cut at 60 %: {len(ranged)} ranged request, {again * 100:.1f} % of the bytes "
              f"transferred again ({ranged[0].sent} of {size})")
        self.assertLessEqual(again, 0.40)
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))
        self.assertEqual(sorted(os.listdir(PLAYLIST_DIR)), ["film.mp4", "playlist.json"])

    def test_server_without_ranges_and_changed_file_are_fetched_whole(self):
        gw = self.start_gateway()
        size = 4 * MiB
        gw.set_playlist([gw.media_item("a.mp4", pattern(size, "a"), type="video"),
                         gw.media_item("b.mp4", pattern(size, "b1"), type="video")])
        # a.mp4: the server ignores ranges; the second attempt gets the whole file.
        # b.mp4: both attempts of the first run break; the file changes; the next run fetches it whole.
        gw.set_media_link(cuts=[size // 2, None, size // 2, size // 2], ranges=False)
        agent = self.start_agent()
        agent.wait_for_log(SYNC_DONE, timeout=60)
        self.assertServed(gw, "a.mp4")
        self.assertEqual([(r.status, r.sent) for r in gw.media_requests("a.mp4")], [(200, size // 2), (200, size)])
        self.assertFalse(os.path.exists(f"{PLAYLIST_DIR}/b.mp4"))
        self.assertFalse(os.path.exists(HASH_FILE), "a run with a missing file stores no hash")
        self.assertTrue(os.path.exists(f"{PLAYLIST_DIR}/.b.mp4.part"), "what arrived is kept for the next run")

        time.sleep(0.01)  # a new modification time, so a new ETag
        gw.add_media("b.mp4", pattern(size, "b2"))
        gw.set_media_link(ranges=True)
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(SYNC_DONE, timeout=60, after=mark)
        self.assertServed(gw, "b.mp4")
        last = gw.media_requests("b.mp4")[-1]
        self.assertEqual(last.header("range"), f"bytes={size // 2}-")  # asked for the rest ...
        self.assertEqual((last.status, last.sent), (200, size))  # ... of a file that is no more
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))


class RecordingProxy(socketserver.ThreadingTCPServer):
    """An HTTP proxy on a loopback port: plain requests in absolute form are forwarded, CONNECT
    opens a tunnel. Records the request line of each."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.lines = []
        super().__init__(("127.0.0.1", 0), ProxyHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").strip()
        headers = {}
        while True:
            h = self.rfile.readline().decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        self.server.lines.append(line)
        method, target, _ = line.split(" ", 2)
        if method == "CONNECT":
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host, int(port)))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.pipe(upstream)
            return
        rest = target.split("://", 1)[1]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        body = self.rfile.read(int(headers.get("content-length", "0")))
        conn = http.client.HTTPConnection(host, int(port or 80), timeout=30)
        fwd = {k: v for k, v in headers.items() if k not in ("proxy-authorization", "connection")}
        conn.request(method, "/" + path, body=body, headers=fwd)
        resp = conn.getresponse()
        data = resp.read()
        out = [f"HTTP/1.1 {resp.status} {resp.reason}"]
        out += [f"{k}: {v}" for k, v in resp.getheaders() if k.lower() not in ("transfer-encoding", "connection", "content-length")]
        out += [f"Content-Length: {len(data)}", "Connection: close", "", ""]
        self.wfile.write("\r\n".join(out).encode("latin-1") + data)

    def pipe(self, upstream):
        socks = [self.connection, upstream]
        while True:
            readable, _, _ = select.select(socks, [], [], 30)
            if not readable:
                return
            for s in readable:
                data = s.recv(65536)
                if not data:
                    return
                (upstream if s is self.connection else self.connection).sendall(data)


class Proxy(DownloadTestCase):
    def test_environment_proxy_carries_downloads_not_playlist_requests(self):
        # The gateway on a private address (no loopback, where proxies never apply).
        self.ns.add_address("10.77.0.1/24")
        gw = self.start_gateway(host=["127.0.0.1", "10.77.0.1"], gateway_url="10.77.0.1")
        item = gw.media_item("poster.jpg", pattern(256 * 1024, "poster"))
        item["downloadUrl"] = item["downloadUrl"].replace("127.0.0.1", "10.77.0.1")
        gw.set_playlist([item])
        proxy = RecordingProxy()
        self.addCleanup(proxy.server_close)
        self.addCleanup(proxy.shutdown)
        agent = self.start_agent(env={"http_proxy": proxy.url, "https_proxy": proxy.url})
        agent.wait_for_log(SYNC_DONE, timeout=60)
        self.assertServed(gw, "poster.jpg")
        self.assertIn("GET http://10.77.0.1:3000/media/poster.jpg HTTP/1.1", proxy.lines)
        self.assertFalse([line for line in proxy.lines if "/playlist/" in line or line.startswith("CONNECT")],
                         proxy.lines)
        # The playlist requests went straight to the gateway.
        self.assertTrue(gw.requests_to(f"/playlist/{DEFAULT_DEVICE_ID}"))


    def test_https_download_goes_through_a_connect_tunnel(self):
        self.ns.add_address("10.77.0.1/24")
        gw = self.start_gateway(host=["127.0.0.1", "10.77.0.1"], gateway_url="10.77.0.1", client_cert="optional")
        item = gw.media_item("poster.jpg", pattern(256 * 1024, "poster"))
        item["downloadUrl"] = "https://10.77.0.1/media/poster.jpg"
        gw.set_playlist([item])
        proxy = RecordingProxy()
        self.addCleanup(proxy.server_close)
        self.addCleanup(proxy.shutdown)
        # The media server's certificate chains to the test CA, standing in for the system's roots.
        agent = self.start_agent(env={"https_proxy": proxy.url, "SSL_CERT_FILE": gw.pki.ca_cert_path})
        agent.wait_for_log(SYNC_DONE, timeout=60)
        self.assertServed(gw, "poster.jpg")
        # One tunnel, for the download; the playlist requests to the same server went straight.
        self.assertEqual(proxy.lines, ["CONNECT 10.77.0.1:443 HTTP/1.1"])


class SlowLink(DownloadTestCase):
    def test_long_download_logs_progress_at_most_every_ten_seconds(self):
        gw = self.start_gateway()
        size, rate = 3 * MiB // 2, 64 * 1024  # about 24 s
        gw.set_playlist([gw.media_item("slow.mp4", pattern(size, "slow"), type="video")])
        gw.set_media_link(rate=rate)
        agent = self.start_agent()
        agent.wait_for_log(SYNC_DONE, timeout=90)
        self.assertServed(gw, "slow.mp4")
        started = gw.media_requests("slow.mp4")[0].time
        progress = [(line.at, line.message) for line in agent.log if line.message.startswith("📶 Download slow.mp4")]
        self.assertGreaterEqual(len(progress), 2, agent.describe())
        done = []
        for _, text in progress:
            m = re.fullmatch(r"📶 Download slow\.mp4: (\d+\.\d) MiB von 1\.5 MiB \((\d+) KiB/s\)", text)
            self.assertIsNotNone(m, text)
            done.append(float(m.group(1)))
            self.assertTrue(32 <= int(m.group(2)) <= 128, text)  # about the link's 64 KiB/s
        self.assertEqual(done, sorted(done))
        self.assertLessEqual(done[-1], 1.5)
        gaps = [b[0] - a[0] for a, b in zip(progress, progress[1:])]
        self.assertTrue(all(gap >= 9.5 for gap in gaps), gaps)  # the agent's 10 s, less the pipe's jitter
        # None in the first ten seconds of the transfer.
        first_at = agent.started + progress[0][0] + (time.time() - time.monotonic())  # as wall-clock time
        self.assertGreaterEqual(first_at - started, 9.5)


class SmallFileSystem(DownloadTestCase):
    def test_playlist_beyond_the_reserve_is_refused_and_state_stays_writable(self):
        # One small file system for the configuration, the playlist and the pending reports.
        small = "/run/small"
        os.makedirs(small, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96m,mode=755", "tmpfs", small], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", small])
        for sub, target in (("etc", "/etc/orvella"), ("home", "/home/orvella-admin")):
            os.makedirs(f"{small}/{sub}", mode=0o755)
            subprocess.run(["mount", "--bind", f"{small}/{sub}", target], check=True)
        reserve = 64 * MiB  # the larger of 64 MiB and 2 % of 96 MiB

        gw = self.start_gateway()
        big = [gw.media_item("one.mp4", pattern(20 * MiB, "one"), type="video", order=0),
               gw.media_item("two.mp4", pattern(20 * MiB, "two"), type="video", order=1)]
        gw.set_playlist(big)
        agent = self.start_agent()
        agent.wait_for_log(SYNC_DONE, timeout=60)
        refused = [m for m in agent.messages if "not enough space for two.mp4" in m]
        self.assertEqual(len(refused), 1, agent.describe())
        self.assertRegex(refused[0], r"announced 20\.0 MiB \(20971520 bytes\), [\d.]+ MiB free of which 64\.0 MiB "
                                     r"stay in reserve - download not started")
        self.assertServed(gw, "one.mp4")
        self.assertFalse([n for n in os.listdir(PLAYLIST_DIR) if n.startswith("two") or n.startswith(".two")])
        vfs = os.statvfs(PLAYLIST_DIR)
        self.assertGreaterEqual(vfs.f_bavail * vfs.f_frsize, reserve - 1 * MiB)
        self.assertFalse(os.path.exists(HASH_FILE), "hash stored although a file is missing")

        # The agent's own files still go in while the playlist does not fit.
        gw.send_message("display_update", data={"deviceId": DEFAULT_DEVICE_ID, "display": 2})
        wait_until(lambda: os.path.exists("/etc/orvella/orientation"), 10, "orientation saved")
        with open("/etc/orvella/orientation") as f:
            self.assertEqual(f.read(), "2")
        # A play the player reports while the gateway is away goes into the pending file.
        first = gw.wait_for_message("register", timeout=10).conn_id
        gw.stop()
        mark = len(agent.lines)
        agent.wait_for_log(r"Connection lost, reconnecting\.\.\.$", timeout=30, after=mark)
        played = {"fileId": "played-while-full", "playedAt": "2026-03-29T03:00:00.5+02:00"}
        self.assertTrue(report(json.dumps(played, separators=(",", ":")).encode() + b"\n"))
        wait_until(lambda: "played-while-full" in "\n".join(pending_lines() or []), 10,
                   "the report kept in the pending file")

        # The playlist shrinks while the gateway is away: the run after reconnecting completes, and
        # the kept report reaches the gateway.
        gw.set_playlist([big[1]])
        gw.start()
        agent.wait_for_log(SYNC_DONE, timeout=90, after=mark)
        sent = gw.wait_for_message("media_played", timeout=10, where=lambda m: m.conn_id != first
                                   and (m.payload or {}).get("fileId") == "played-while-full")
        self.assertEqual(sent.payload, {"deviceId": DEFAULT_DEVICE_ID, **played})
        self.assertServed(gw, "two.mp4")
        self.assertFalse(os.path.exists(f"{PLAYLIST_DIR}/one.mp4"))
        with open(HASH_FILE) as f:
            self.assertEqual(f.read(), gw.playlist_hash(DEFAULT_DEVICE_ID))

        # A file without an announced length stops at the reserve; nothing of it stays.
        gw.set_media_link(lengths=False)
        gw.set_playlist([big[1], gw.media_item("long.mp4", pattern(30 * MiB, "long"), type="video", order=2)])
        mark = len(agent.lines)
        gw.send_message("playlist_updated")
        agent.wait_for_log(SYNC_DONE, timeout=60, after=mark)
        stopped = [m for m in agent.messages[mark:] if "no space left for long.mp4" in m]
        self.assertEqual(len(stopped), 1, agent.describe())
        self.assertRegex(stopped[0], r"stopped after [\d.]+ MiB \(\d+ bytes\), [\d.]+ MiB free of which 64\.0 MiB "
                                     r"stay in reserve - download stopped at the reserve")
        self.assertFalse([n for n in os.listdir(PLAYLIST_DIR) if "long" in n])
        vfs = os.statvfs(PLAYLIST_DIR)
        self.assertGreaterEqual(vfs.f_bavail * vfs.f_frsize, reserve - 1 * MiB)
        self.assertFalse(os.path.exists(HASH_FILE))


if __name__ == "__main__":
    harness.main()
