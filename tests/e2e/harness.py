"""Runs the real orvella-agent binary, with its real fixed paths, inside fresh Linux namespaces.

A test file is a plain script:

    import harness

    class Startup(harness.AgentTestCase):
        def test_device_id(self):
            agent = self.ns.start_agent()
            agent.wait_for_log(r"deviceId: pi-")

    if __name__ == "__main__":
        harness.main()

run as root with `/usr/bin/python3 test_x.py --agent <orvella-agent> [unittest args]`. The script
re-executes itself under `unshare` with new mount, network, PID, UTS and IPC namespaces. Inside, PID 1
is a small reaper (orphans of the agent's children end up there) and the tests run in its child. When
the tests end PID 1 exits, the kernel kills whatever is left in the namespace and the mounts vanish
with the mount namespace, so nothing outlives a run and nothing on the host is touched.

Inside the namespace (set up once per run):
  /run                private tmpfs; the harness workspace is WORKSPACE below it, and the host's
                      service sockets (systemd, dbus) and /run/user are out of reach
  /dev                private tmpfs with only null, zero, full, random, urandom, shm and the fd
                      links: the agent's console ioctl and TPM probes never reach host devices
  /sys/firmware       private tmpfs, so the device-tree serial exists only when a test writes it
  lo                  up; more addresses on demand with Namespace.add_address()
and, fresh for every test (Namespace.reset()):
  /etc/orvella, /home/orvella-admin, /tmp   empty tmpfs mounts (a checkout or build below /tmp
                      is bound back into the fresh /tmp at its own path)
  /proc/cpuinfo       bind-mounted test file holding a "Serial" line (DEFAULT_SERIAL)
  WORKSPACE/bin       the test's stand-in programs, first on the agent's PATH
  WORKSPACE/cwd       the agent's working directory (where "./config.json" lives)

The stand-in gateway runs in the test process itself (threads), in the same network namespace, so
tests reach it and the agent on loopback.

The agent runs as root unless a test asks for the service user (start_agent(user=SERVICE_USER)):
then "orvella-admin" exists in the namespace's view of /etc/passwd and /etc/group (the host's files
with one line more, bound over them for the rest of the run), owns /etc/orvella and
/home/orvella-admin, and the agent and everything it starts run as it (VLC refuses root).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Optional, Sequence

PYTHON = "/usr/bin/python3"
WORKSPACE = Path("/run/orvella-e2e")
# The host's /tmp inside the namespace, when the checkout or the build lies below it.
HOST_TMP = Path("/run/orvella-host-tmp")
# Directories the agent writes to; each test gets empty ones. The first two do not exist on a fresh
# host, so the outer process creates them (empty) as mount points before entering the namespace.
FRESH_DIRS = {"/etc/orvella": 0o755, "/home/orvella-admin": 0o755, "/tmp": 0o1777}
HOST_MOUNT_POINTS = ("/etc/orvella", "/home/orvella-admin")
# Paths a test may write to: everything here is a private mount of the namespace.
PRIVATE_ROOTS = (*FRESH_DIRS, "/run", "/dev", "/sys/firmware")

DEFAULT_SERIAL = "10000000ABCDEF12"
# The service user as the package creates it (a system user with a group of its own); the numbers
# are the namespace's choice.
SERVICE_USER = "orvella-admin"
SERVICE_UID = SERVICE_GID = 990
DEFAULT_DEVICE_ID = "pi-10000000abcdef12"
DEFAULT_TZ = "Europe/Berlin"
DEVICE_TREE_SERIAL = "/sys/firmware/devicetree/base/serial-number"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

SOURCE_DIR = Path(os.environ.get("ORVELLA_SOURCE_DIR") or Path(__file__).resolve().parents[2])
STANDIN_SOURCES = SOURCE_DIR / "tests" / "standins"

# "2026/12/15 14:03:07 message": the agent's log line.
LOG_LINE = re.compile(r"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$", re.S)

# Character devices of the private /dev: name -> (major, minor).
_DEVICES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8), "urandom": (1, 9)}


def _cpuinfo_with_serial(serial: Optional[str]) -> str:
    text = (
        "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
        "CPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
        "Hardware\t: BCM2835\nRevision\t: c03112\n"
    )
    if serial is not None:
        text += f"Serial\t\t: {serial}\n"
    return text + "Model\t\t: Raspberry Pi 4 Model B Rev 1.2\n"


def sh(*argv: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs a set-up command (mount, ip) and fails loudly with its standard error."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: exit {done.returncode}: {done.stderr.strip()}")
    return done


# --------------------------------------------------------------------------------------------
# The agent process


@dataclass
class LogLine:
    at: float  # seconds since the agent was started (monotonic clock)
    text: str  # the whole line without its line feed

    @property
    def message(self) -> str:
        """The text after the timestamp, or the whole line when it has none."""
        m = LOG_LINE.match(self.text)
        return m.group(7) if m else self.text


class AgentProcess:
    """One running agent. Standard error is collected line by line as it arrives.

    Threading: reader threads append to the line list under _cond; every public method may be
    called from any thread.
    """

    def __init__(self, argv: Sequence[str], env: dict, cwd: str, echo: Optional[Callable[[str], None]],
                 ids: Optional[tuple[int, int]] = None):
        self.argv = list(argv)
        self._echo = echo
        self._cond = threading.Condition()
        self._lines: list[LogLine] = []
        self._stdout = bytearray()
        self._stderr_done = False
        self.rusage: Optional[os.struct_rusage] = None
        self.started = time.monotonic()
        # A session of its own: no controlling terminal (the agent must never reach a real console
        # through /dev/tty) and terminal signals reach it only through the harness.
        # ids: (uid, gid) the agent runs as, with no supplementary groups.
        user = {} if ids is None else {"user": ids[0], "group": ids[1], "extra_groups": []}
        self._proc = subprocess.Popen(
            self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, cwd=cwd, start_new_session=True, **user)
        self.pid = self._proc.pid
        # Daemon threads: a child of the agent may keep the pipes open after the agent exits.
        self._readers = [
            threading.Thread(target=self._read_stderr, daemon=True),
            threading.Thread(target=self._read_stdout, daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _read_stderr(self) -> None:
        for raw in iter(self._proc.stderr.readline, b""):
            line = LogLine(time.monotonic() - self.started,
                           raw.decode("utf-8", "replace").rstrip("\n"))
            with self._cond:
                self._lines.append(line)
                self._cond.notify_all()
            if self._echo:
                self._echo(line.text)
        with self._cond:
            self._stderr_done = True
            self._cond.notify_all()

    def _read_stdout(self) -> None:
        for chunk in iter(lambda: self._proc.stdout.read1(65536), b""):
            with self._cond:
                self._stdout += chunk

    # -- output

    @property
    def log(self) -> list[LogLine]:
        with self._cond:
            return list(self._lines)

    @property
    def lines(self) -> list[str]:
        return [line.text for line in self.log]

    @property
    def messages(self) -> list[str]:
        return [line.message for line in self.log]

    @property
    def stdout(self) -> bytes:
        self._settle_output()
        with self._cond:
            return bytes(self._stdout)

    def describe(self, tail: int = 40) -> str:
        """The command line, exit status and last log lines, for failure messages."""
        lines = self.lines
        shown = "\n".join("    " + text for text in lines[-tail:]) or "    (no output on stderr)"
        status = self.returncode
        return (f"agent {' '.join(self.argv)} (pid {self.pid}, "
                f"{'running' if status is None else f'exit status {status}'}), "
                f"{len(lines)} log lines, last:\n{shown}")

    def wait_for_log(self, pattern: str, timeout: float = 10.0, after: int = 0) -> re.Match:
        """Waits until a log line (from index `after` on) matches `pattern` (re.search).

        Fails at once when the agent's standard error ends without a match.
        """
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = after
        with self._cond:
            while True:
                while seen < len(self._lines):
                    m = rx.search(self._lines[seen].text)
                    if m:
                        return m
                    seen += 1
                left = deadline - time.monotonic()
                if self._stderr_done or left <= 0:
                    break
                self._cond.wait(min(left, 0.2))
        why = "the agent's stderr ended" if self._stderr_done else f"none within {timeout:g} s"
        raise AssertionError(f"no log line matches {pattern!r} ({why}); {self.describe()}")

    def index_of(self, pattern: str) -> int:
        """Index of the first log line matching `pattern`, or -1."""
        rx = re.compile(pattern)
        return next((i for i, text in enumerate(self.lines) if rx.search(text)), -1)

    # -- process control

    def send_signal(self, sig: int) -> None:
        if self.returncode is None:
            os.kill(self.pid, sig)

    def terminate(self) -> None:
        self.send_signal(signal.SIGTERM)

    def kill(self) -> None:
        self.send_signal(signal.SIGKILL)

    @property
    def returncode(self) -> Optional[int]:
        return self._proc.returncode

    def poll(self) -> Optional[int]:
        if self._proc.returncode is None:
            self._reap(os.WNOHANG)
        return self._proc.returncode

    def wait(self, timeout: float = 30.0) -> int:
        """Waits for the exit and returns the status: the exit code, or -N for death by signal N.

        Fails (AssertionError) when the agent is still running after `timeout` seconds.
        """
        deadline = time.monotonic() + timeout
        while self.poll() is None:
            if time.monotonic() >= deadline:
                raise AssertionError(f"still running after {timeout:g} s; {self.describe()}")
            time.sleep(0.02)
        self._settle_output()
        return self._proc.returncode

    def _reap(self, flags: int) -> None:
        # wait4 instead of Popen.wait: the resource usage of the finished agent is kept for
        # the benchmark. Popen is told the status so it never waits for the PID again.
        try:
            pid, status, usage = os.wait4(self.pid, flags)
        except ChildProcessError:
            self._proc.returncode = self._proc.returncode if self._proc.returncode is not None else -1
            return
        if pid == self.pid:
            self.rusage = usage
            self._proc.returncode = os.waitstatus_to_exitcode(status)

    def _settle_output(self) -> None:
        # After the exit the pipes drain quickly unless a child of the agent still holds them.
        if self._proc.returncode is not None:
            for t in self._readers:
                t.join(timeout=2.0)


# --------------------------------------------------------------------------------------------
# The namespace


class Namespace:
    """The private world of one test run. Exists only inside the namespaces (see main())."""

    def __init__(self, agent: str, build_dir: Path, tz: str):
        self.agent_path = agent
        self.build_dir = build_dir
        self.tz = tz
        self.bin = WORKSPACE / "bin"
        self.cwd = WORKSPACE / "cwd"
        self.calls_file = WORKSPACE / "calls.jsonl"
        self.agents: list[AgentProcess] = []
        self.helpers: list[subprocess.Popen] = []
        self.gateways: list = []
        self._interfaces: list[str] = []
        self._fresh_mounted = False
        self._host_tmp_tops: list[str] = []
        self._service_user = False
        self._setup_once()
        self.reset()

    # -- set-up

    def _setup_once(self) -> None:
        sh("mount", "--make-rprivate", "/")
        sh("mount", "-t", "tmpfs", "-o", "mode=755,nosuid,nodev", "tmpfs", "/run")
        WORKSPACE.mkdir(mode=0o755)
        self._keep_host_tmp()
        self._private_dev()
        sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/sys/firmware")
        sh("ip", "link", "set", "lo", "up")
        (WORKSPACE / "cpuinfo").touch()
        sh("mount", "--bind", str(WORKSPACE / "cpuinfo"), "/proc/cpuinfo")

    def _keep_host_tmp(self) -> None:
        """A checkout or build below /tmp (a CI clone, say) stays where it is after each test covers
        /tmp with an empty tmpfs: the host's /tmp is bound below the private /run once, and every
        reset binds the top directories under /tmp that hold the checkout, the build, the agent,
        the running test script and the import path back into the fresh /tmp. So every path stays
        as it was: those in the environment, a test module's __file__, an import made late in a
        test, a page a browser loads, the agent's own helper programs beside it."""
        paths = [self.agent_path, self.build_dir, SOURCE_DIR, sys.argv[0], *sys.path]
        tops = set()
        for p in paths:
            real = os.path.realpath(p) if str(p) else ""
            if real.startswith("/tmp/"):
                tops.add(real.split("/")[2])
        self._host_tmp_tops = sorted(tops)
        if self._host_tmp_tops:
            HOST_TMP.mkdir(mode=0o755)
            sh("mount", "--rbind", "/tmp", str(HOST_TMP))

    def _bind_host_tmp(self) -> None:
        for top in self._host_tmp_tops:
            # The mount point carries the host directory's mode; the tmpfs's other contents stay
            # empty, and the next reset's lazy unmount of /tmp takes these binds with it.
            os.mkdir(f"/tmp/{top}", 0o700)
            sh("mount", "--rbind", str(HOST_TMP / top), f"/tmp/{top}")

    def _private_dev(self) -> None:
        sh("mount", "-t", "tmpfs", "-o", "mode=755,nosuid", "tmpfs", "/dev")
        for name, (major, minor) in _DEVICES.items():
            os.mknod(f"/dev/{name}", 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod(f"/dev/{name}", 0o666)
        os.mkdir("/dev/shm")
        sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
        os.symlink("/proc/self/fd", "/dev/fd")
        for i, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink(f"/proc/self/fd/{i}", f"/dev/{name}")

    def reset(self, standins: Iterable[str] = ("sudo",)) -> None:
        """Gives the next test an empty world: no processes, fresh directories, the default serial."""
        self.cleanup()
        for path, mode in FRESH_DIRS.items():
            if self._fresh_mounted:
                sh("umount", "-l", path)
            sh("mount", "-t", "tmpfs", "-o", f"mode={mode:o}", "tmpfs", path)
        self._fresh_mounted = True
        self._bind_host_tmp()
        sh("umount", "-l", "/sys/firmware")
        sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/sys/firmware")
        for name in ("bin", "cwd", "decoys", "gateway"):
            shutil.rmtree(WORKSPACE / name, ignore_errors=True)
            (WORKSPACE / name).mkdir()
        self.calls_file.unlink(missing_ok=True)
        self.set_serial(DEFAULT_SERIAL)
        for name in standins:
            self.install_standin(name)

    def cleanup(self) -> None:
        """Ends every process in the namespace except the harness and drops added interfaces."""
        for agent in self.agents:
            agent.kill()
        for gw in self.gateways:
            gw.close()
        self.gateways.clear()
        me = os.getpid()
        # A killed sanitizer build can take seconds to be reaped on a loaded machine.
        deadline = time.monotonic() + 30
        while True:
            others = [pid for pid in _pids() if pid not in (1, me)]
            if not others:
                break
            for pid in others:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for agent in self.agents:
                agent.poll()
            for helper in self.helpers:
                helper.poll()
            # Our own children other than the tracked ones (killed stand-ins a test started).
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"processes survive SIGKILL: {others}")
            time.sleep(0.02)
        self.agents = []  # a new list: a test's cleanup still reads the agents it started
        self.helpers.clear()
        for name in self._interfaces:
            sh("ip", "link", "del", name, check=False)
        self._interfaces.clear()

    # -- device identity

    def set_cpuinfo(self, text: str) -> None:
        (WORKSPACE / "cpuinfo").write_text(text)

    def set_serial(self, serial: Optional[str]) -> None:
        """A Raspberry Pi style /proc/cpuinfo; None leaves the "Serial" line out."""
        self.set_cpuinfo(_cpuinfo_with_serial(serial))

    def set_device_tree_serial(self, data: bytes) -> None:
        self.write_file(DEVICE_TREE_SERIAL, data)

    # -- files and programs

    def write_file(self, path: str, content: str | bytes, mode: int = 0o644) -> Path:
        """Writes a file below one of the namespace's private mounts, creating parent directories."""
        p = Path(path) if os.path.isabs(path) else self.cwd / path
        resolved = os.path.realpath(p)
        if not any(resolved == root or resolved.startswith(root + "/") for root in PRIVATE_ROOTS):
            raise ValueError(f"{path} is not below a private mount of the namespace")
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        p.write_bytes(content)
        os.chmod(p, mode)
        return p

    def write_program(self, name: str, text: str, directory: Optional[Path] = None) -> Path:
        """An executable script, by default in the stand-in directory on the agent's PATH."""
        return self.write_file(str((directory or self.bin) / name), text, 0o755)

    def install_standin(self, name: str) -> Path:
        """Puts a stand-in on the agent's PATH: tests/standins/<name> (a script) or the program
        <build>/standins/<name> built from tests/standins/<name>.cpp."""
        for candidate in (STANDIN_SOURCES / name, self.build_dir / "standins" / name):
            if candidate.is_file() and os.access(candidate, os.X_OK):
                target = self.bin / name
                target.unlink(missing_ok=True)
                target.symlink_to(candidate)
                return target
        raise FileNotFoundError(f"no stand-in {name!r} in {STANDIN_SOURCES} or "
                                f"{self.build_dir / 'standins'}")

    def calls(self, program: Optional[str] = None) -> list[dict]:
        """Calls recorded by stand-ins ({"program": ..., "args": [...]}), oldest first."""
        if not self.calls_file.exists():
            return []
        records = [json.loads(line) for line in self.calls_file.read_text().splitlines() if line]
        return [r for r in records if program is None or r.get("program") == program]

    def start_decoy(self, name: str, ignore_term: bool = False) -> subprocess.Popen:
        """A process whose name is `name` (e.g. a media player the agent must stop by name), started
        by the harness, not on the agent's PATH."""
        trap = "trap '' TERM\n" if ignore_term else ""
        exe = self.write_program(name, f"#!/bin/sh\n{trap}while :; do sleep 0.1; done\n",
                                 WORKSPACE / "decoys")
        proc = subprocess.Popen([str(exe)], stdin=subprocess.DEVNULL, start_new_session=True)
        self.helpers.append(proc)
        return proc

    # -- network

    def add_address(self, cidr: str, ifname: str = "dummy0") -> None:
        """Adds a private address on a non-loopback interface inside the namespace. Uses a dummy
        interface, or a veth pair where the kernel has no dummy driver."""
        if ifname not in self._interfaces:
            if sh("ip", "link", "add", ifname, "type", "dummy", check=False).returncode != 0:
                peer = (ifname + "-p")[:15]
                sh("ip", "link", "add", ifname, "type", "veth", "peer", "name", peer)
                sh("ip", "link", "set", peer, "up")
            self._interfaces.append(ifname)
        sh("ip", "addr", "add", cidr, "dev", ifname)
        sh("ip", "link", "set", ifname, "up")

    # -- the stand-in gateway

    def start_gateway(self, fresh_ca: bool = False, **options):
        """Starts the stand-in gateway (tests/gateway) in this process, listening in the namespace;
        `options` go to its constructor. It is closed by cleanup().

        The test CA is made once per run and reused (making keys takes seconds); `fresh_ca` makes
        a new one, which later gateways of the run then reuse."""
        sys.path.insert(0, str(SOURCE_DIR / "tests" / "gateway"))
        import gateway  # noqa: E402  (needs python3-aiohttp and python3-cryptography)

        workdir = WORKSPACE / "gateway"
        cache = WORKSPACE / "pki-cache"
        if fresh_ca:
            shutil.rmtree(cache, ignore_errors=True)
        if cache.is_dir() and not (workdir / "pki").exists():
            shutil.copytree(cache, workdir / "pki")
        gw = gateway.Gateway(str(workdir), **options)
        self.gateways.append(gw)
        if not cache.is_dir():
            shutil.copytree(workdir / "pki", cache)
        gw.start()
        return gw

    # -- the service user

    def service_user(self) -> tuple[int, int]:
        """(uid, gid) of SERVICE_USER, which from now on exists in the namespace's user database."""
        if not self._service_user:
            lines = {"passwd": f"{SERVICE_USER}:x:{SERVICE_UID}:{SERVICE_GID}:orvella-agent service:"
                               f"/home/{SERVICE_USER}:/usr/sbin/nologin\n",
                     "group": f"{SERVICE_USER}:x:{SERVICE_GID}:\n"}
            for name, line in lines.items():
                view = WORKSPACE / name
                view.write_text(Path(f"/etc/{name}").read_text() + line)
                view.chmod(0o644)
                sh("mount", "--bind", str(view), f"/etc/{name}")
            self._service_user = True
        return SERVICE_UID, SERVICE_GID

    def give_to_service_user(self) -> tuple[int, int]:
        """Hands the agent's own directories (as they are now) to the service user, and lets the
        stand-ins it runs append to the call record."""
        uid, gid = self.service_user()
        self.calls_file.touch()
        self.calls_file.chmod(0o666)
        for top in HOST_MOUNT_POINTS:
            for root, dirs, files in os.walk(top):
                for name in (root, *(os.path.join(root, n) for n in dirs + files)):
                    os.lchown(name, uid, gid)
        return uid, gid

    # -- the agent

    def agent_env(self, extra: Optional[dict] = None) -> dict:
        env = {
            "PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "TZ": self.tz,
            "LANG": "C.UTF-8",
            # The service user's home: programs the agent runs keep their dot files off the host.
            "HOME": "/home/orvella-admin",
            # Stand-ins find their state and call record here; the agent itself ignores it.
            "ORVELLA_E2E_DIR": str(WORKSPACE),
        }
        # A sanitizer build keeps the options its test run chose.
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        env.update(extra or {})
        return env

    def start_agent(self, args: Sequence[str] = (), env: Optional[dict] = None,
                    echo: Optional[Callable[[str], None]] = None, binary: Optional[str] = None,
                    user: Optional[str] = None) -> AgentProcess:
        """Starts the agent exactly as shipped; `env` adds to or overrides agent_env(). With user
        SERVICE_USER it runs as the service user, who is first given the agent's directories."""
        if user not in (None, SERVICE_USER):
            raise ValueError(f"the agent runs as root or as {SERVICE_USER}, not as {user!r}")
        ids = self.give_to_service_user() if user else None
        agent = AgentProcess([binary or self.agent_path, *args], self.agent_env(env), str(self.cwd), echo, ids)
        self.agents.append(agent)
        return agent


def _pids() -> list[int]:
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def proc_status(pid: int) -> dict[str, str]:
    """The fields of /proc/<pid>/status ("VmHWM" -> "12345 kB")."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def wait_until(predicate: Callable[[], object], timeout: float, what: str):
    """Polls predicate until it returns something true, and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"not within {timeout} s: {what}")


def proc_cpu_ticks(pid: int) -> tuple[int, int]:
    """(own utime+stime, utime+stime of waited-for children) of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks and parentheses; fields resume after the last ")".
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return utime + stime, cutime + cstime


# --------------------------------------------------------------------------------------------
# Tests


# First lines of AddressSanitizer, LeakSanitizer, ThreadSanitizer and UndefinedBehaviorSanitizer reports.
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: (Address|Leak)Sanitizer|^WARNING: ThreadSanitizer:|"
                              r"^\S+:\d+:\d+: runtime error: ")


class AgentTestCase(unittest.TestCase):
    """Base of every end-to-end test: each test starts in an empty namespace (Namespace.reset)."""

    ns: Namespace  # set by main() before the tests run
    standins: tuple[str, ...] = ("sudo",)

    def setUp(self) -> None:
        self.ns.reset(self.standins)
        # Cleanups run last-in first-out: the agents are ended first, then their output is read.
        self.addCleanup(self._no_sanitizer_reports, self.ns.agents)
        self.addCleanup(self.ns.cleanup)

    def _no_sanitizer_reports(self, agents: list) -> None:
        """Fails the test when a sanitizer build of the agent reported an error on its stderr."""
        for agent in list(agents):
            found = [text for text in agent.lines if SANITIZER_REPORT.search(text)]
            self.assertFalse(found, f"sanitizer report from the agent; {agent.describe(tail=80)}")

    def start_agent(self, *args: str, **kwargs) -> AgentProcess:
        return self.ns.start_agent(args, **kwargs)

    def assertExitStatus(self, agent: AgentProcess, status: int, timeout: float = 30.0) -> None:
        got = agent.wait(timeout)
        self.assertEqual(got, status, f"unexpected exit status; {agent.describe()}")


def _test_of(test: unittest.TestCase) -> unittest.TestCase:
    return getattr(test, "test_case", test)  # a subtest's outcome belongs to its test


def _run_unittest(ns: Namespace, argv: list[str]) -> int:
    AgentTestCase.ns = ns
    program = unittest.main(module="__main__", argv=[sys.argv[0], *argv], exit=False,
                            testRunner=unittest.TextTestRunner(stream=sys.stdout, verbosity=2))
    r = program.result
    # A test with failing subtests counts once; errors outside a test (set-up of a class) count
    # as one failure each.
    failed_tests = {_test_of(t).id() for t, _ in (*r.failures, *r.errors)}
    failed_tests |= {t.id() for t in r.unexpectedSuccesses}
    failed = len(failed_tests)
    passed = max(r.testsRun - len(r.skipped) - failed, 0)
    if r.skipped:
        print(f"{len(r.skipped)} skipped")
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 and passed > 0 else 1


# --------------------------------------------------------------------------------------------
# Entry point


def _reexec(opts: argparse.Namespace) -> None:
    """Outside: re-runs this script inside new namespaces. Does not return."""
    if os.geteuid() != 0:
        sys.exit("end-to-end tests need root (mount and network namespaces)")
    if not os.access(opts.agent, os.X_OK):
        sys.exit(f"agent binary {opts.agent!r} is not an executable file")
    for path in HOST_MOUNT_POINTS:
        if os.path.realpath(opts.agent).startswith(path + "/"):
            sys.exit(f"agent binary {opts.agent!r} lies below {path}, which the tests replace "
                     "with an empty directory")
    for path in HOST_MOUNT_POINTS:
        os.makedirs(path, mode=0o755, exist_ok=True)
    script = os.path.abspath(sys.argv[0])
    rest = sys.argv[1:]
    # --kill-child: if unshare dies (a CI time-out), the kernel kills the namespace's PID 1,
    # and with it every process inside.
    argv = ["unshare", "--mount", "--net", "--pid", "--uts", "--ipc", "--mount-proc", "--fork",
            "--kill-child", PYTHON, script, "--inside", *rest]
    env = dict(os.environ)
    env["ORVELLA_E2E_AGENT"] = os.path.abspath(opts.agent)
    sys.stdout.flush()
    os.execvpe("unshare", argv, env)


def _reaper(child: int) -> None:
    """PID 1 of the namespace: reaps orphans until the test process ends, then exits with its
    status (which ends every process still in the namespace). Does not return."""
    # Ctrl-C reaches the whole foreground group; the test process handles it, the reaper must not
    # die of it. SIGTERM is passed on so that a polite stop still lets the tests clean up.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: os.kill(child, signal.SIGTERM))
    signal.signal(signal.SIGHUP, lambda *_: os.kill(child, signal.SIGHUP))
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            os._exit(1)
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            os._exit(code if code >= 0 else 128 - code)


def main(entry: Optional[Callable[[Namespace, argparse.Namespace], int]] = None,
         add_arguments: Optional[Callable[[argparse.ArgumentParser], None]] = None) -> None:
    """Runs the unittest cases of __main__ (entry None) or entry(ns, options) inside fresh
    namespaces and exits with its status."""
    parser = argparse.ArgumentParser(add_help=entry is not None)
    parser.add_argument("--agent", required=True, help="path of the orvella-agent binary")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    if add_arguments:
        add_arguments(parser)
    opts, rest = parser.parse_known_args()
    if entry is not None and rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    if not opts.inside:
        _reexec(opts)
    if os.getpid() == 1:
        child = os.fork()
        if child:
            _reaper(child)
    agent = os.environ.get("ORVELLA_E2E_AGENT", os.path.abspath(opts.agent))
    build_dir = Path(os.environ.get("ORVELLA_BUILD_DIR") or Path(agent).parent)
    tz = os.environ.get("TZ", "")
    if tz in ("", "UTC", "UTC0", "Etc/UTC", ":UTC", "GMT"):
        tz = DEFAULT_TZ  # times carry the local offset; never test in UTC only
    # The harness's own times (the stand-in gateway's timestamps) in the agent's zone.
    os.environ["TZ"] = tz
    time.tzset()
    ns = Namespace(agent, build_dir, tz)
    try:
        code = _run_unittest(ns, rest) if entry is None else entry(ns, opts)
    finally:
        ns.cleanup()
    sys.stdout.flush()
    sys.exit(code)


def processes():
    """Every process of the namespace: pid -> {comm, state, ppid, pgid, uid}."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            uid = os.stat(f"/proc/{name}").st_uid
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        found[int(name)] = {"comm": stat[stat.index("(") + 1:stat.rindex(")")], "state": fields[0],
                            "ppid": int(fields[1]), "pgid": int(fields[2]), "uid": uid}
    return found


def named(comm, table=None):
    return sorted(pid for pid, p in (table or processes()).items() if p["comm"] == comm and p["state"] != "Z")


def zombies():
    return sorted((pid, p["comm"]) for pid, p in processes().items() if p["state"] == "Z")
