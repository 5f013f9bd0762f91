#!/usr/bin/python3
"""Resident memory of the agent connected to a gateway reached by name (verified against the
system's trusted roots), with the gateway's root in the hashed directory and, where the build
trusts the bundle, appended to the system bundle. Prints figures; never fails on a number.

    /usr/bin/python3 bench/public_gateway_memory.py --agent build/orvella-agent [--before OTHER] [--idle 10]

--before names an earlier build (not below /tmp, which the namespace replaces); it is measured with
the root in the directory only, the one place it looks.
"""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402
from harness import DEFAULT_DEVICE_ID, WORKSPACE  # noqa: E402

NAME = "gw.test"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def add_arguments(parser):
    parser.add_argument("--before", help="an earlier agent binary, measured with the root in the directory")
    parser.add_argument("--idle", type=float, default=10.0, help="idle seconds after registering")


def bind(target, content):
    source = WORKSPACE / ("bind-" + target.strip("/").replace("/", "-"))
    source.write_text(content)
    subprocess.run(["mount", "--bind", str(source), target], check=True)


def measure(ns, binary, where, idle):
    ns.reset(("sudo",))
    gw = ns.start_gateway(server_names=(NAME,), client_cert="optional")
    bind("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {NAME}\n")
    ns.write_file("/etc/orvella/agent.json", json.dumps({"gatewayUrl": NAME, "tpm": False}))
    gw.pki.write_device_identity(f"/etc/orvella/certs/{NAME}", DEFAULT_DEVICE_ID)
    root = Path(gw.pki.ca_cert_path).read_text()
    env = {}
    if where == "directory":
        directory = WORKSPACE / "hashed-roots"
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir()
        # The system's directory plus the gateway's root, as c_rehash would leave it.
        for entry in os.listdir("/etc/ssl/certs"):
            path = Path("/etc/ssl/certs") / entry
            if path.is_symlink() or path.is_file():
                (directory / entry).symlink_to(path.resolve())
        digest = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", gw.pki.ca_cert_path],
                                capture_output=True, text=True, check=True).stdout.strip()
        index = 0
        while (directory / f"{digest}.{index}").exists():
            index += 1
        (directory / f"{digest}.{index}").write_text(root)
        env["SSL_CERT_DIR"] = str(directory)
    else:
        bind(BUNDLE, Path(BUNDLE).read_text() + root)
    agent = ns.start_agent(env=env, binary=binary)
    gw.wait_for_message("register", timeout=60)
    agent.wait_for_log(r"💓", timeout=60)
    time.sleep(idle)
    status = harness.proc_status(agent.pid)
    agent.kill()
    agent.wait(30)
    subprocess.run(["umount", "/etc/hosts"], check=False)
    if where == "bundle":
        subprocess.run(["umount", BUNDLE], check=False)
    ns.cleanup()
    return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0])


def run(ns, opts):
    rows = []
    if opts.before:
        rows.append(("before", os.path.abspath(opts.before), "directory"))
    rows += [("after", ns.agent_path, "directory"), ("after", ns.agent_path, "bundle")]
    print(f"connected to {NAME} (system roots) and idle for {opts.idle:g} s after the first heartbeat:")
    print(f"{'build':<8}{'root in':<11}{'RSS MiB':>9}{'peak MiB':>10}")
    for name, binary, where in rows:
        rss, hwm = measure(ns, binary, where, opts.idle)
        print(f"{name:<8}{where:<11}{rss / 1024:>9.1f}{hwm / 1024:>10.1f}")
    return 0


if __name__ == "__main__":
    harness.main(run, add_arguments)
