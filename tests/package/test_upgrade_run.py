#!/usr/bin/python3
"""The upgrade script packaging/agent-upgrade-run with a stand-in systemd-run: it starts the
upgrade as the transient unit "orvella-agent-upgrade-<unix time>.service" running
"apt-get update && apt-get install -y orvella-agent" (non-interactive, keeping changed
configuration files), returns at once without running apt-get itself, and its exit status is
systemd-run's."""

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
        # The command is the options' end: a shell line that upgrades the package.
        self.assertEqual(args[-3:-1], ["/bin/sh", "-c"])
        self.assertEqual(
            args[-1],
            "apt-get update && apt-get install -y -o Dpkg::Options::=--force-confdef "
            "-o Dpkg::Options::=--force-confold orvella-agent")

    def test_exit_status_says_whether_the_unit_was_started(self):
        for status in (1, 4):
            with self.subTest(status=status):
                r, _, _, _, _ = self.run_script(status)
                self.assertEqual(r.returncode, status)

    def test_installed_mode(self):
        self.assertEqual(os.stat(SCRIPT).st_mode & 0o777, 0o755)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
