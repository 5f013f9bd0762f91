#!/usr/bin/python3
"""What the agent writes to its memory card. The agent's home (/home/orvella-admin) and /etc/orvella
each get an ext4 file system of their own on a loop device (mkfs.ext4 and mount with their default
options; mkfs writes its inode tables and journal at once, so no background initialisation runs
while we count); the real agent plays an image playlist whose stand-in player reports one shown
item a second. Counted are the sectors written to both devices (/sys/block/loopN/stat), with
syncfs on both before and after each phase so that every write the phase caused, and nothing
before it, is in its count:

  connected    the gateway reads everything: bytes per report, and per day at one report
               every 10 s (the heartbeats-only rate plus the reports' own share);
  heartbeats   the player stopped (SIGSTOP): only the heartbeats and whatever else runs when idle;
  offline      the gateway away, the player reporting: bytes per report, the pending file's
               growth per report and per hour (extrapolated from the phase), and what the
               synchronisation rules cost at least: the same appends, each followed by
               fdatasync, made by this script on the same file system before the agent starts.

Never fails on a number. Run as root:

    /usr/bin/python3 bench/flash_wear.py --agent build/orvella-agent [--seconds 60]
"""

import fcntl
import json
import os
import stat
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

HOME = "/home/orvella-admin"
ETC = "/etc/orvella"
PENDING = f"{HOME}/.orvella/playback-pending.jsonl"
LOOP_CTL_GET_FREE = 0x4C82
BACKING_BYTES = 1 << 30  # sparse: a size that gets mkfs's defaults for a card (4 KiB blocks)
SECTOR = 512
PER_DAY = 86400 / 10  # reports a day at one every 10 s
# One pending line as the agent writes it for the stand-in player's reports.
SAMPLE_LINE = '{"fileId":"item-1","playedAt":"2026-12-18T08:23:49.123456789+01:00"}\n'


def add_arguments(parser):
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each measured phase")


class LoopFs:
    """An ext4 file system on a loop device, mounted at mountpoint."""

    def __init__(self, name, mountpoint):
        self.mountpoint = mountpoint
        self.backing = harness.WORKSPACE / f"{name}.img"
        with open(self.backing, "wb") as f:
            f.truncate(BACKING_BYTES)
        self.device, self.sysname = self._attach()
        harness.sh("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", self.device)
        harness.sh("mount", "-t", "ext4", self.device, mountpoint)
        os.chmod(mountpoint, 0o755)

    def _attach(self):
        if not os.path.exists("/dev/loop-control"):
            os.mknod("/dev/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
        for _ in range(10):  # another process may take the free device first
            fd = os.open("/dev/loop-control", os.O_RDWR)
            try:
                n = fcntl.ioctl(fd, LOOP_CTL_GET_FREE)
            finally:
                os.close(fd)
            sysname = f"loop{n}"
            major, minor = Path(f"/sys/block/{sysname}/dev").read_text().strip().split(":")
            device = f"/dev/{sysname}"
            if not os.path.exists(device):
                os.mknod(device, 0o600 | stat.S_IFBLK, os.makedev(int(major), int(minor)))
            if harness.sh("losetup", device, str(self.backing), check=False).returncode == 0:
                return device, sysname
            time.sleep(0.1)
        raise RuntimeError("no free loop device")

    def sectors_written(self):
        return int(Path(f"/sys/block/{self.sysname}/stat").read_text().split()[6])

    def syncfs(self):
        fd = os.open(self.mountpoint, os.O_RDONLY)
        try:
            os.syncfs(fd) if hasattr(os, "syncfs") else subprocess.run(["sync", "-f", self.mountpoint], check=True)
        finally:
            os.close(fd)

    def release(self):
        harness.sh("umount", self.mountpoint, check=False)
        # Detaches now, or (still mounted) once the namespace's end unmounts it.
        harness.sh("losetup", "-d", self.device, check=False)


class Counter:
    def __init__(self, filesystems):
        self.fs = filesystems

    def mark(self):
        for f in self.fs:
            f.syncfs()
        return [f.sectors_written() for f in self.fs], time.monotonic()

    def since(self, mark):
        after, now = self.mark()
        return [a - b for a, b in zip(after, mark[0])], now - mark[1]


def kib(n_bytes):
    return n_bytes / 1024


def fsync_floor(fs, counter, appends=20, pause=1.2):
    """Bytes written per append of one pending line followed by fdatasync, each its own commit."""
    path = f"{HOME}/.fsync-floor.jsonl"
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.fdatasync(fd)
    os.fsync(os.open(HOME, os.O_RDONLY))
    time.sleep(pause)
    mark = counter.mark()
    for _ in range(appends):
        os.write(fd, SAMPLE_LINE.encode())
        os.fdatasync(fd)
        time.sleep(pause)
    sectors, _ = counter.since(mark)
    os.close(fd)
    os.unlink(path)
    return sum(sectors) * SECTOR / appends


def played(ns):
    return len([r for r in ns.calls("kadrel") if r.get("event") == "played" and r.get("reported")])


def run(ns, opts):
    home = LoopFs("home", HOME)
    etc = LoopFs("etc", ETC)
    counter = Counter([home, etc])
    try:
        floor = fsync_floor(home, counter)
        print(f"file systems: {HOME} on /dev/{home.sysname}, {ETC} on /dev/{etc.sysname} (ext4, defaults)")
        print(f"the synchronisation rules' floor: one {len(SAMPLE_LINE)}-byte pending line appended and "
              f"fdatasync'd costs {kib(floor):.1f} KiB on this file system (data block and journal commit)")

        gw = ns.start_gateway()
        ns.install_standin("kadrel")
        gw.set_playlist([gw.media_item(f"{n}.jpg", n.encode() * 256, id=f"item-{i + 1}", order=i)
                         for i, n in enumerate(("a", "b", "c"))])
        ns.write_file(str(harness.WORKSPACE / "kadrel.json"), json.dumps({"itemSeconds": 1.0}))
        ns.write_file(f"{ETC}/agent.json", json.dumps({"gatewayUrl": "127.0.0.1", "tpm": False}))
        gw.pki.write_device_identity(f"{ETC}/certs/127.0.0.1", harness.DEFAULT_DEVICE_ID)
        agent = ns.start_agent()
        gw.wait_for_messages("media_played", 3, timeout=120)
        time.sleep(10)  # the first synchronisation and the player's start settle

        # Connected and playing.
        reports0 = len(gw.messages_of("media_played"))
        mark = counter.mark()
        time.sleep(opts.seconds)
        sectors, elapsed = counter.since(mark)
        reports = len(gw.messages_of("media_played")) - reports0
        connected = sum(sectors) * SECTOR

        # Heartbeats only: the player stopped where it stands.
        players = harness.named("kadrel")
        for pid in players:
            os.kill(pid, 19)  # SIGSTOP
        time.sleep(2)
        beats0 = len(gw.messages_of("heartbeat"))
        mark = counter.mark()
        time.sleep(opts.seconds)
        idle_sectors, idle_elapsed = counter.since(mark)
        beats = len(gw.messages_of("heartbeat")) - beats0
        idle = sum(idle_sectors) * SECTOR
        idle_per_day = idle / idle_elapsed * 86400
        for pid in players:
            os.kill(pid, 18)  # SIGCONT

        # The gateway away while the player goes on.
        gw.stop(abort=True)
        agent.wait_for_log(r"Connection lost, reconnecting|WebSocket-Fehler", timeout=60)
        time.sleep(3)
        size0 = os.path.getsize(PENDING) if os.path.exists(PENDING) else 0
        played0 = played(ns)
        mark = counter.mark()
        time.sleep(opts.seconds)
        off_sectors, off_elapsed = counter.since(mark)
        offline_reports = played(ns) - played0
        size1 = os.path.getsize(PENDING) if os.path.exists(PENDING) else 0
        offline = sum(off_sectors) * SECTOR
        agent.kill()
        agent.wait(10)

        print(f"connected and playing: {reports} reports in {elapsed:.0f} s, {kib(connected):.1f} KiB written "
              f"(home {kib(sectors[0] * SECTOR):.1f}, etc {kib(sectors[1] * SECTOR):.1f})")
        if reports:
            own = max(0.0, connected - idle / idle_elapsed * elapsed) / reports
            per_day = idle_per_day + own * PER_DAY
            print(f"  per report {kib(connected / reports):.2f} KiB (beyond the idle rate {kib(own):.2f} KiB); "
                  f"per day at one report every 10 s: {per_day / 1048576:.3f} MiB (goal: at most 1 MiB)")
        print(f"heartbeats only: {beats} heartbeats in {idle_elapsed:.0f} s, {kib(idle):.1f} KiB written "
              f"(home {kib(idle_sectors[0] * SECTOR):.1f}, etc {kib(idle_sectors[1] * SECTOR):.1f}) "
              f"= {idle_per_day / 1048576:.3f} MiB a day"
              + (f", {kib(idle / beats):.2f} KiB per heartbeat" if beats else ""))
        print(f"gateway away: {offline_reports} reports in {off_elapsed:.0f} s, {kib(offline):.1f} KiB written "
              f"(home {kib(off_sectors[0] * SECTOR):.1f}, etc {kib(off_sectors[1] * SECTOR):.1f})")
        if offline_reports:
            per_report = offline / offline_reports
            line = (size1 - size0) / offline_reports
            print(f"  per report {kib(per_report):.2f} KiB, of which the line itself {line:.0f} bytes; the "
                  f"floor of an fdatasync'd append {kib(floor):.2f} KiB; beyond that floor "
                  f"{kib(per_report - floor):.2f} KiB per report (goal: at most 1 KiB)")
            print(f"  per day at one report every 10 s: {per_report * PER_DAY / 1048576:.1f} MiB; pending file growth "
                  f"{line * 360 / 1024:.1f} KiB an hour at one report every 10 s, {line * 3600 / 1024:.1f} KiB an hour "
                  f"at one a second (extrapolated from {off_elapsed:.0f} s: {size1 - size0} bytes, "
                  f"file now {size1} bytes)")
        return 0
    finally:
        for agent in ns.agents:
            agent.kill()
        ns.cleanup()
        etc.release()
        home.release()


if __name__ == "__main__":
    harness.main(run, add_arguments)
