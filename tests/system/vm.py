#!/usr/bin/python3
"""The host side of the system test (run.sh starts it): boots the guest image with QEMU, without a
network device, one boot per phase, reads the guest driver's report lines (guest.py) from the second
serial port, cuts the power (SIGKILL of QEMU) when the guest says CUT-NOW, and adds up the figures.

Each boot gets the phase on the kernel command line; the root disk is a copy of the cached image,
so it keeps what the guest wrote across reboots and power cuts (QEMU writes the guest's disk
writes to the host file, while the guest's own page cache dies with QEMU)."""

import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, flush=True)


class Guest:
    def __init__(self, image, work, payload, accel, arch="amd64", guest_args=(), slow=1):
        self.image, self.work, self.payload, self.accel, self.arch = image, work, payload, accel, arch
        self.console = "ttyAMA0" if arch == "armhf" else "ttyS0"
        self.guest_args = list(guest_args)
        if arch == "armhf":
            self.guest_args.append("orvella.results=/dev/hvc0")
        self.slow = slow
        self.disk = os.path.join(work, "disk.img")
        self.boots = 0
        self.failures = 0
        self.figures = collections.defaultdict(list)
        # Every boot's driver reads the player's call record from its start: an accepted report is
        # one (fileId, playedAt), however often it is reported.
        self.accepted = set()
        self.unconfirmed = set()  # handed over, never confirmed by the agent (frozen or ending)
        self.received = collections.Counter()
        self.pending = collections.Counter()
        self.state_before_cut = None
        self.cuts = 0

    def qemu_argv(self, append, console, results):
        if self.arch == "armhf":
            # The virt machine has one UART, the console: the reports go to a virtio console
            # (/dev/hvc0). Its virtio-mmio disks are named in the reverse order of the command line,
            # so the root comes last to be vda. No display adapter: the ARM run has no player checks.
            return ["qemu-system-arm", "-machine", "virt", "-accel", "tcg,thread=multi", "-cpu", "cortex-a15",
                    "-m", "1024", "-smp", "4", "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
                    "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", os.path.join(self.image, "initrd.img"),
                    "-append", append,
                    "-drive", f"file={self.payload},format=raw,if=none,id=payload,readonly=on",
                    "-device", "virtio-blk-device,drive=payload",
                    "-drive", f"file={self.disk},format=raw,if=none,id=root,cache=writeback",
                    "-device", "virtio-blk-device,drive=root",
                    "-device", "virtio-rng-device",
                    "-device", "virtio-serial-device", "-chardev", f"file,id=results,path={results}",
                    "-device", "virtconsole,chardev=results",
                    "-serial", f"file:{console}"]
        accel = ["-accel", "kvm", "-cpu", "host"] if self.accel == "kvm" else ["-accel", "tcg,thread=multi", "-cpu", "max"]
        return ["qemu-system-x86_64", "-machine", "q35", *accel, "-m", "2048", "-smp", "4",
                "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
                "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", os.path.join(self.image, "initrd.img"),
                "-append", append,
                "-drive", f"file={self.disk},format=raw,if=virtio,cache=writeback",
                "-drive", f"file={self.payload},format=raw,if=virtio,readonly=on",
                "-device", "virtio-rng-pci",
                # A display adapter, as a screen has: DRM and frame buffer for the players' output.
                "-device", "VGA",
                "-serial", f"file:{console}", "-serial", f"file:{results}"]

    def boot(self, phase, then, extra=(), timeout=900):
        self.boots += 1
        n = self.boots
        console = os.path.join(self.work, f"console-{n}.log")
        results = os.path.join(self.work, f"results-{n}.log")
        append = " ".join(["root=/dev/vda", "rw", f"console={self.console}", "panic=-1", "quiet",
                           "systemd.show_status=false", f"orvella.phase={phase}", f"orvella.then={then}",
                           *self.guest_args, *extra])
        log(f"--- boot {n}: phase {phase}, then {then} {' '.join(extra)}")
        t0 = time.monotonic()
        proc = subprocess.Popen(self.qemu_argv(append, console, results), stdin=subprocess.DEVNULL)
        pos = 0
        buf = b""
        started = ended = cut = False
        state = {}
        deadline = t0 + timeout * self.slow
        while True:
            if proc.poll() is not None:
                break
            if time.monotonic() > deadline:
                log(f"CHECK FAIL boot {n} finished within {timeout * self.slow:.0f} s")
                self.failures += 1
                proc.kill()
                break
            try:
                with open(results, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            pos += len(data)
            buf += data
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").strip("\r\0 ")
                if not line:
                    continue
                word, _, rest = line.partition(" ")
                if word == "PHASE-START" and not started:
                    started = True
                    self.figures["boot_seconds"].append(time.monotonic() - t0)
                    log(f"    guest up after {time.monotonic() - t0:.0f} s")
                elif word == "CHECK":
                    log(line)
                    if rest.startswith("FAIL"):
                        self.failures += 1
                elif word == "FIGURE":
                    k, _, v = rest.partition("=")
                    self.figures[k].append(v)
                    if k != "failures_in_phase":
                        log(f"    {k} = {v}")
                elif word == "ACCEPTED":
                    self.accepted.add(rest)
                elif word == "UNCONFIRMED":
                    self.unconfirmed.add(rest)
                elif word in ("RECEIVED", "PENDING"):
                    (self.received if word == "RECEIVED" else self.pending)[rest] += 1
                elif word == "STATE":
                    k, _, v = rest.partition(" ")
                    state[k] = v
                elif word == "CUT-NOW":
                    self.state_before_cut = dict(state)
                    time.sleep(random.uniform(0.5, 3.0))
                    proc.send_signal(signal.SIGKILL)
                    cut = True
                    self.cuts += 1
                    log(f"    power cut {self.cuts} (QEMU killed)")
                elif word == "PHASE-END":
                    ended = True
                    deadline = min(deadline, time.monotonic() + 120 * self.slow)
                else:
                    log(f"    guest: {line}")
            time.sleep(0.2)
        proc.wait()
        if not started:
            log(f"CHECK FAIL boot {n}: the guest driver never started; console tail:")
            self.failures += 1
            try:
                log(open(console, errors="replace").read()[-3000:])
            except OSError:
                pass
        elif not ended and not cut:
            log(f"CHECK FAIL boot {n}: the phase did not end")
            self.failures += 1
        log(f"    boot {n} took {time.monotonic() - t0:.0f} s")
        return state


def kvm_runs_a_guest(image, limit=15):
    """True when /dev/kvm runs the image's kernel as an ordinary guest: its first console line comes
    within the limit (under TCG it comes within seconds; a KVM that only runs guests built for it
    shows nothing at all)."""
    if not os.path.exists("/dev/kvm"):
        return False
    proc = subprocess.Popen(["qemu-system-x86_64", "-accel", "kvm", "-cpu", "host", "-m", "256", "-nodefaults",
                             "-display", "none", "-no-reboot", "-serial", "stdio", "-kernel",
                             os.path.join(image, "vmlinuz"), "-append", "console=ttyS0 panic=-1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    os.set_blocking(proc.stdout.fileno(), False)
    out = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and b"Linux version" not in out and proc.poll() is None:
        time.sleep(0.2)
        out += proc.stdout.read() or b""
    proc.kill()
    proc.wait()
    return b"Linux version" in out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", type=int, required=True)
    ap.add_argument("--upgrade", default="", help="upgrade cases of the boot after the install, e.g. exit1,good")
    ap.add_argument("--upgrade-cuts", action="store_true", help="two more boots, each with a power cut during an upgrade")
    ap.add_argument("--idle", type=int, default=30)
    ap.add_argument("--arch", choices=("amd64", "armhf"), default="amd64")
    ap.add_argument("--watchdog", type=int, help="the drop-in's WatchdogSec (guest.py's default: 15)")
    ap.add_argument("--checks", choices=("a-f",), help="only the unit's own checks a-f")
    args = ap.parse_args()
    t0 = time.monotonic()
    guest_args = [f"orvella.watchdog={args.watchdog}"] if args.watchdog else []
    if args.checks:
        guest_args.append(f"orvella.checks={args.checks}")
    if args.arch == "armhf":
        # Emulated ARM (TCG, no KVM for a 32-bit ARM guest here): every wait stretched fourfold.
        accel, slow = "tcg", 4
        guest_args.append(f"orvella.slow={slow}")
    else:
        accel, slow = os.environ.get("ORVELLA_SYSTEM_ACCEL") or ("kvm" if kvm_runs_a_guest(args.image) else "tcg"), 1
    log(f"accelerator: {accel}" + (" (/dev/kvm does not run an ordinary guest kernel)" if accel == "tcg" and os.path.exists("/dev/kvm") and args.arch == "amd64" else ""))
    g = Guest(args.image, args.work, args.payload, accel, args.arch, guest_args, slow)
    shutil.copyfile(os.path.join(args.image, "root.img"), g.disk)
    subprocess.run(["fallocate", "--dig-holes", g.disk], check=False)

    g.boot("install", "reboot", [f"orvella.idle={args.idle}"])
    cases = [c for c in args.upgrade.split(",") if c]
    extra = [f"orvella.upgrade={','.join(cases)}"] if cases else []
    # The last of the ordinary boots powers off, unless the upgrade's power cuts follow.
    last = "reboot" if args.upgrade_cuts else "poweroff"
    # Each upgrade case takes its judgement (up to the limit of 300 s and the 90 s settle).
    g.boot("boot", "cut" if args.cuts else last, extra, timeout=900 + 480 * len(cases))
    for i in range(args.cuts):
        before = g.state_before_cut
        after = g.boot("aftercut", "cut" if i + 1 < args.cuts else last, timeout=400)
        same = before is not None and before == after
        if not same:
            g.failures += 1
            diff = "no state reported before the cut" if before is None else {
                k: (before.get(k), after.get(k)) for k in set(before) | set(after) if before.get(k) != after.get(k)}
            log(f"CHECK FAIL i power cut {i + 1}: configuration, identity and playlist intact :: {diff}")
        else:
            log(f"CHECK ok i power cut {i + 1}: configuration, identity and playlist intact :: {len(after)} files")

    ordinary_cuts = g.cuts
    if args.upgrade_cuts:
        # A power cut while dpkg unpacks the new version, then one while the judge waits for its
        # health mark: each next boot's unit finishes the upgrade.
        g.boot("upcut", "cut", ["orvella.cutat=unpack"])
        g.boot("afterupcut", "cut", ["orvella.cutat=wait"], timeout=1500)
        g.boot("afterupcut", "poweroff", timeout=1200)

    # Reports: everything the agent accepted reached the gateway or is still on the device's disk.
    lost_keys = sorted(k for k in g.accepted if k not in g.received and k not in g.pending)
    lost = len(lost_keys)
    dup = sum(c - 1 for c in g.received.values() if c > 1)
    unrecorded = sum(1 for k in g.received if k not in g.accepted)
    accepted, received = len(g.accepted), sum(g.received.values())
    if args.cuts:
        ok = lost == 0 and accepted > 0 and ordinary_cuts == args.cuts
        if not ok:
            g.failures += 1
        log(f"CHECK {'ok' if ok else 'FAIL'} i power cuts: nothing lost :: cuts {g.cuts}, accepted {accepted}, "
            f"received {received}, lost {lost}, duplicated {dup}, still pending at the end {sum(g.pending.values())}, "
            f"received without an acceptance record (acceptance cut off) {unrecorded}")
        if lost:
            log(f"    lost: {lost_keys[:20]}")

    log("=== figures")
    log(f"{args.arch}, accelerator {accel}; boots {g.boots}; guest up after (s): "
        + ", ".join(f"{v:.0f}" for v in g.figures["boot_seconds"]))
    for k in ("ready_seconds", "restart_seconds", "watchdog_restart_seconds", "stop_seconds", "exposure",
              *sorted(k for k in g.figures if k.startswith("upgrade_")), "players_before_kill9", "kill9_processes_killed_by_systemd", "players_before_stop",
              "stop_processes_killed_by_systemd"):
        if g.figures.get(k):
            log(f"{k}: {', '.join(g.figures[k])}")
    if args.cuts:
        log(f"power cuts {ordinary_cuts} (+{g.cuts - ordinary_cuts} during upgrades): accepted {accepted}, received {received}, lost {lost}, duplicated {dup}")
    # The player keeps no copy of a report it handed over: one the agent never took (frozen by
    # SIGSTOP until the watchdog killed it, or ending) may be gone. Counted, not judged.
    unconfirmed = g.unconfirmed - g.accepted
    log(f"reports handed over but never confirmed by the agent (frozen or ending): {len(unconfirmed)}, "
        f"of which the gateway received {sum(1 for k in unconfirmed if k in g.received)}")
    log(f"system test: {time.monotonic() - t0:.0f} s, {g.failures} failures")
    return 1 if g.failures else 0


if __name__ == "__main__":
    sys.exit(main())
