#!/usr/bin/python3
"""The upgrade scripts.

packaging/agent-upgrade-run with a stand-in systemd-run: it starts the upgrade as the transient
unit "orvella-agent-upgrade-<unix time>.service" running "agent-upgrade install" (non-interactive),
returns at once without running apt-get itself, and its exit status is systemd-run's.

packaging/agent-upgrade, the upgrade and its judge, against a simulated device: the package tools
and the service manager are one stand-in (a small model of the installed package, the service's
process and what each version's agent does); the booted system test runs the real ones."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "packaging" / "agent-upgrade-run"

# Records its arguments and environment, then exits with the status in STANDIN_STATUS; like the
# real one without --wait, it does not wait for the unit's command.
SYSTEMD_RUN = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["STANDIN_RECORD"], "a") as f:
    f.write(json.dumps({"program": "systemd-run", "args": sys.argv[1:]}) + "\\n")
sys.exit(int(os.environ.get("STANDIN_STATUS", "0")))
"""
# apt-get must only ever run inside the unit, never from the script.
APT_GET = """#!/bin/sh
echo '{"program": "apt-get"}' >> "$STANDIN_RECORD"
sleep 30
"""


class UpgradeRun(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="upgrade-run-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.dir)])
        for name, text in (("systemd-run", SYSTEMD_RUN), ("apt-get", APT_GET)):
            p = self.dir / name
            p.write_text(text)
            p.chmod(0o755)
        self.record = self.dir / "calls.jsonl"

    def run_script(self, status=0):
        env = {"PATH": f"{self.dir}:/usr/bin:/bin", "STANDIN_RECORD": str(self.record),
               "STANDIN_STATUS": str(status)}
        before = int(time.time())
        started = time.monotonic()
        r = subprocess.run([str(SCRIPT)], env=env, capture_output=True, text=True, timeout=20)
        elapsed = time.monotonic() - started
        after = int(time.time())
        calls = [json.loads(line) for line in self.record.read_text().splitlines()] if self.record.exists() else []
        return r, elapsed, calls, before, after

    def test_starts_the_upgrade_unit_and_returns_at_once(self):
        r, elapsed, calls, before, after = self.run_script()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(elapsed, 10)  # not the 30 s the stand-in apt-get would take
        self.assertEqual([c["program"] for c in calls], ["systemd-run"])
        args = calls[0]["args"]
        units = [a.removeprefix("--unit=") for a in args if a.startswith("--unit=")]
        self.assertEqual(len(units), 1, args)
        unit = units[0]
        self.assertRegex(unit, r"^orvella-agent-upgrade-\d+\.service$")
        self.assertTrue(before <= int(unit.split("-")[-1].split(".")[0]) <= after, unit)
        self.assertNotIn("--wait", args)
        self.assertNotIn("--no-block", args)  # the exit status must say whether the unit started
        self.assertIn("--setenv=DEBIAN_FRONTEND=noninteractive", args)
        # The command is the options' end: the upgrade with its judgement.
        self.assertEqual(args[-2:], ["/usr/lib/orvella-agent/agent-upgrade", "install"])

    def test_exit_status_says_whether_the_unit_was_started(self):
        for status in (1, 4):
            with self.subTest(status=status):
                r, _, _, _, _ = self.run_script(status)
                self.assertEqual(r.returncode, status)

    def test_installed_mode(self):
        for script in (SCRIPT, UPGRADE):
            self.assertEqual(os.stat(script).st_mode & 0o777, 0o755, script)


UPGRADE = SCRIPT.parent / "agent-upgrade"

# One program for dpkg-query, dpkg, dpkg-repack, apt-get, apt-cache and systemctl (by the name it
# is called as), over the device's state in $SIM_WORLD. Each version's agent does what
# world["behaviour"][version] says, measured from the service's last (re)start:
#   good       runs; writes its health mark 0.5 s after each start
#   crashloop  exits at once: an automatic restart every 0.5 s, never a mark
#   silent     runs, never a mark (never connects)
#   crashafter writes its mark at 0.5 s, crashes at 1.5 s: then restarted, it writes a new mark
#   failed     the service has given up (start limit)
SIMULATOR = r"""#!/usr/bin/python3
import json, os, re, sys, time
name = os.path.basename(sys.argv[0]); args = sys.argv[1:]
path = os.environ["SIM_WORLD"]
w = json.load(open(path))
w.setdefault("calls", []).append([name] + args)
now = time.time()

def restart():
    w["started"] = now; w["pid"] += 10; w["restarts"] = 0

def service():
    b = w["behaviour"].get(w["installed"], "good")
    e = now - w["started"]
    pid, restarts, active = w["pid"], w["restarts"], "active"
    mark = None
    if b == "good" and e >= 0.5: mark = pid
    if b == "crashloop": restarts += int(e / 0.5); pid += restarts
    if b == "crashafter":
        if e >= 0.5: mark = pid
        if e >= 1.5: restarts += 1; pid += 1; mark = pid if e >= 2.0 else mark
    if b == "failed": active, pid = "failed", 0
    if mark is not None and w["status"] == "install ok installed":
        tmp = os.environ["SIM_MARK"] + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"version": w["installed"], "agentVersion": "x", "pid": mark, "time": "t"}, f, separators=(",", ":"))
        os.replace(tmp, os.environ["SIM_MARK"])
    return {"NRestarts": restarts, "ActiveState": active, "MainPID": pid, "Result": "exit-code"}

out, rc = "", 0
if name == "dpkg-query":
    out = f"{w['status']} {w['installed']}"
elif name == "apt-cache":
    out = f"orvella-agent:\n  Installed: {w['installed']}\n  Candidate: {w['candidate']}\n"
elif name == "dpkg-repack":
    if w.get("repackFails"): rc = 1
    else: open(f"orvella-agent_{w['installed']}_amd64.deb", "w").write(w["installed"])
elif name == "apt-get" and args[0] == "install":
    w["installed"] = w["candidate"]; w["status"] = w.get("installLeaves", "install ok installed"); restart()
elif name == "dpkg" and args == ["--print-architecture"]:
    out = "amd64"
elif name == "dpkg" and "-i" in args:
    w["installed"] = open(args[-1]).read(); w["status"] = "install ok installed"; restart()
elif name == "dpkg" and args == ["--configure", "-a"]:
    if w.get("configureFixes") and w["status"] != "install ok installed":
        w["status"] = "install ok installed"; restart()
elif name == "systemctl" and args[0] == "show":
    out = str(service()[args[2]])  # show -p NAME --value UNIT
elif name == "systemctl" and args[-2:-1] == ["restart"]:
    restart()
json.dump(w, open(path + ".tmp", "w")); os.replace(path + ".tmp", path)
if out: print(out)
sys.exit(rc)
"""


class Judge(unittest.TestCase):
    """agent-upgrade install|resume: the way back saved, the upgrade recorded, judged, committed or
    rolled back, and what an interrupted upgrade leaves finished at boot."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="upgrade-judge-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.dir)])
        bin = self.dir / "bin"
        bin.mkdir()
        sim = bin / "simulator"
        sim.write_text(SIMULATOR)
        sim.chmod(0o755)
        for name in ("dpkg-query", "dpkg", "dpkg-repack", "apt-get", "apt-cache", "systemctl"):
            (bin / name).symlink_to("simulator")
        self.state = self.dir / "state"
        self.mark = self.dir / "health.json"
        self.world = self.dir / "world.json"

    def device(self, **world):
        w = {"installed": "1.0", "status": "install ok installed", "candidate": "1.1",
             "behaviour": {"1.0": "good", "1.1": "good"}, "started": time.time() - 100, "pid": 100, "restarts": 0}
        w.update(world)
        self.world.write_text(json.dumps(w))

    def run_judge(self, command="install", limit=3, settle=2):
        env = {"PATH": f"{self.dir / 'bin'}:/usr/bin:/bin", "SIM_WORLD": str(self.world), "SIM_MARK": str(self.mark),
               "ORVELLA_UPGRADE_STATE": str(self.state), "ORVELLA_HEALTH_MARK": str(self.mark),
               "ORVELLA_UPGRADE_LIMIT": str(limit), "ORVELLA_UPGRADE_SETTLE": str(settle),
               "ORVELLA_UPGRADE_BOOT_GRACE": "2", "ORVELLA_UPGRADE_POLL": "0.1"}
        started = time.monotonic()
        r = subprocess.run([str(UPGRADE), command], env=env, capture_output=True, text=True, timeout=60)
        w = json.loads(self.world.read_text())
        return r, time.monotonic() - started, w

    def calls(self, w, name):
        return [c for c in w.get("calls", []) if c[0] == name]

    def failed_versions(self):
        p = self.state / "failed-versions"
        return [line.split(" ", 2) for line in p.read_text().splitlines()] if p.exists() else []

    def assert_finished(self):
        """Nothing of the upgrade left behind: no record, no saved package, no temporary file."""
        left = sorted(str(p.relative_to(self.state)) for p in self.state.rglob("*") if p.is_file())
        self.assertEqual([p for p in left if p not in ("lock", "upgrade.log", "failed-versions")], [])

    def test_outcomes_of_the_judgement(self):
        cases = [
            # behaviour of 1.1, installed at the end, failure reason (None: committed), seconds at most
            ("good", "1.1", None, 10),
            ("crashloop", "1.0", "crash loop: ", 10),
            ("failed", "1.0", "the service failed", 10),
            ("silent", "1.0", "no health mark of 1.1 within ", 10),
            ("crashafter", "1.0", "crashed ", 10),
        ]
        for behaviour, end, reason, most in cases:
            with self.subTest(behaviour=behaviour):
                subprocess.run(["rm", "-rf", str(self.state), str(self.mark)])
                self.device(behaviour={"1.0": "good", "1.1": behaviour})
                self.mark.write_text('{"version":"1.1","pid":1}')  # an older mark means nothing
                r, secs, w = self.run_judge()
                log = r.stdout
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(w["installed"], end, log)
                self.assertLess(secs, most, log)
                self.assertEqual(self.calls(w, "dpkg-repack"), [["dpkg-repack", "orvella-agent"]])
                self.assertIn(["apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                               "Dpkg::Options::=--force-confold", "orvella-agent"], w["calls"])
                self.assert_finished()
                self.assertIn(log.strip().splitlines()[-1] if reason is None else "", log)
                if reason is None:
                    self.assertRegex(log, r"upgrade from 1\.0 to 1\.1 committed: health mark after \d+ s")
                    self.assertEqual(self.failed_versions(), [])
                    self.assertEqual(self.calls(w, "dpkg"), [["dpkg", "--print-architecture"]])
                else:
                    self.assertIn(f"upgrade from 1.0 to 1.1 failed: {reason}", log)
                    self.assertIn("rolled back to 1.0", log)
                    self.assertIn("1.0 is healthy again", log)
                    saved = str(self.state / "saved" / "orvella-agent_1.0_amd64.deb")
                    self.assertIn(["dpkg", "--force-confdef", "--force-confold", "-i", saved], w["calls"])
                    failed = self.failed_versions()
                    self.assertEqual([f[0] for f in failed], ["1.1"])
                    self.assertTrue(failed[0][2].startswith(reason), failed)
                # The log every user may read says the same.
                self.assertEqual((self.state / "upgrade.log").stat().st_mode & 0o777, 0o644)
                self.assertIn(log.strip().splitlines()[-1], (self.state / "upgrade.log").read_text())

    def test_asked_again_a_failed_version_is_judged_again_and_committed_it_is_forgotten(self):
        self.device(behaviour={"1.0": "good", "1.1": "crashloop"})
        r, _, w = self.run_judge()
        self.assertEqual(w["installed"], "1.0", r.stdout)
        self.device(behaviour={"1.0": "good", "1.1": "good"})  # fixed in place, same version
        r, _, w = self.run_judge()
        self.assertRegex(r.stdout, r"1\.1 failed before \(\S+ crash loop: .*\); asked again: installing and judging it again")
        self.assertEqual(w["installed"], "1.1", r.stdout)
        self.assertIn("committed", r.stdout)
        self.assertEqual(self.failed_versions(), [])

    def test_nothing_to_upgrade_or_no_way_back_installs_nothing(self):
        for world, status, text in (({"candidate": "1.0"}, 0, "1.0 is the newest version: nothing to upgrade"),
                                    ({"repackFails": True}, 1, "saving the installed package 1.0 failed: no upgrade")):
            with self.subTest(world=world):
                self.device(**world)
                r, _, w = self.run_judge()
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(text, r.stdout)
                self.assertFalse([c for c in w["calls"] if c[:2] == ["apt-get", "install"]])
                self.assertFalse((self.state / "upgrade").exists())

    def test_the_record_while_it_runs(self):
        """The record of the upgrade, written before apt-get install: versions, saved file, times."""
        self.device(behaviour={"1.0": "good", "1.1": "silent"})
        env_limit = 3
        before = int(time.time())
        proc = subprocess.Popen([str(UPGRADE), "install"], env={
            "PATH": f"{self.dir / 'bin'}:/usr/bin:/bin", "SIM_WORLD": str(self.world), "SIM_MARK": str(self.mark),
            "ORVELLA_UPGRADE_STATE": str(self.state), "ORVELLA_HEALTH_MARK": str(self.mark),
            "ORVELLA_UPGRADE_LIMIT": str(env_limit), "ORVELLA_UPGRADE_POLL": "0.1"},
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        record = self.state / "upgrade"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (record.exists() and "phase=judging" in record.read_text()):
            time.sleep(0.05)
        fields = dict(line.split("=", 1) for line in record.read_text().splitlines())
        self.assertEqual({k: fields[k] for k in ("old", "new", "phase")}, {"old": "1.0", "new": "1.1", "phase": "judging"})
        self.assertEqual(fields["saved"], str(self.state / "saved" / "orvella-agent_1.0_amd64.deb"))
        self.assertTrue(Path(fields["saved"]).exists())
        self.assertTrue(before <= int(fields["started"]) <= int(time.time()))
        self.assertEqual(int(fields["deadline"]) - int(fields["started"]), env_limit)
        # A second upgrade meanwhile does nothing.
        r, _, _ = self.run_judge()
        self.assertIn("an upgrade is already running: this one does nothing", r.stdout)
        out, _ = proc.communicate(timeout=30)
        self.assertIn("rolled back to 1.0", out)

    def test_resume_after_a_power_cut(self):
        """At boot, with the record of an interrupted upgrade: dpkg finished or the way back taken,
        then the same judgement."""
        cases = [
            # record phase, package state at boot, dpkg --configure -a repairs it, behaviour, end
            ("install", "install reinstreq half-installed", False, "good", "1.0"),  # cut in the unpack
            ("install", "install ok unpacked", True, "good", "1.1"),                # cut before configure
            ("judging", "install ok installed", False, "good", "1.1"),              # cut in the health wait
            ("judging", "install ok installed", False, "silent", "1.0"),
            ("rollback", "install ok installed", False, "good", "1.0"),             # cut in the rollback
        ]
        for phase, status, fixes, behaviour, end in cases:
            with self.subTest(phase=phase, status=status, behaviour=behaviour):
                subprocess.run(["rm", "-rf", str(self.state), str(self.mark)])
                (self.state / "saved").mkdir(parents=True)
                saved = self.state / "saved" / "orvella-agent_1.0_amd64.deb"
                saved.write_text("1.0")
                now = int(time.time())
                # The deadline long past (the clock of a device without a real-time clock jumps):
                # the judge still gives the agent its boot grace.
                (self.state / "upgrade").write_text(
                    f"old=1.0\nnew=1.1\nsaved={saved}\nstarted={now - 400}\ndeadline={now - 100}\nphase={phase}\nreason=\n")
                self.device(installed="1.1", status=status, configureFixes=fixes,
                            behaviour={"1.0": "good", "1.1": behaviour}, started=time.time())
                r, _, w = self.run_judge("resume")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("finishing the upgrade from 1.0 to 1.1 that was interrupted", r.stdout)
                self.assertEqual((w["installed"], w["status"]), (end, "install ok installed"), r.stdout)
                if status != "install ok installed":
                    self.assertIn(["dpkg", "--configure", "-a"], w["calls"])
                self.assertIn("committed" if end == "1.1" else "rolled back to 1.0", r.stdout)
                self.assert_finished()
        # Without a record the boot unit does nothing.
        self.device()
        r, _, w = self.run_judge("resume")
        self.assertEqual((r.returncode, r.stdout, self.calls(w, "dpkg")), (0, "", []))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
