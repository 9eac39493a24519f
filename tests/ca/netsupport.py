"""What the network tests and the network benchmark share: the IOC application on a host of the
test network (tests/support/netrig.py) with a prefix of its own, and a pyepics client process on
another host that reports every connection change and update as a line of JSON."""

import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import casupport  # noqa: E402
import netrig  # noqa: E402,F401  (the harness, for the tests and the bench)
from casupport import SLOW, TOP  # noqa: E402

PYTHON = "/usr/bin/python3"  # Debian's, which has pyepics


def prefix(n):
    return "NET%02d:cam1:" % n


class NetIoc(casupport.Ioc):
    """The IOC on a simulated camera (by default the in-process one) on one host, its records
    under prefix(n), the camera
    acquiring small images at `period` so ArrayCounter_RBV counts, and `counters` more records
    (N:Counter0 ...) that follow it. env: the IOC's EPICS_CAS_* settings (default: every
    interface, beacons to the broadcast address of each)."""

    def __init__(self, host, n, env=None, period=1.0, counters=0, camera="Fake_1"):
        super().__init__(env=env or {})
        self.camera = camera
        self.host = host
        self.n = n
        self.prefix = prefix(n)
        self.period = period
        self.counters = counters

    def script(self):
        tpl = os.path.join(TOP, "GemloApp", "Db")
        macros = "P=NET%02d:,R=cam1:,PORT=CAM1" % self.n
        lines = [
            # ADBase.template and its include are found on the search path.
            'epicsEnvSet("EPICS_DB_INCLUDE_PATH", "%s:%s")'
            % (os.path.join(TOP, "framework", "ADCore", "Db"), tpl),
            'gemloCameraConfig("CAM1", "%s", 0, 0, 0, 0)' % self.camera,
            'dbLoadRecords("%s/gemloDetector.template", "%s")' % (tpl, macros),
            'dbLoadRecords("%s/gemloCamera.template", "%s")' % (tpl, macros),
        ]
        if self.counters:
            db = os.path.join(self.dir, "counters.db")
            with open(db, "w") as f:
                for i in range(self.counters):
                    f.write('record(longin, "$(P)$(R)N:Counter%d")\n{\n    field(DTYP, "asynInt32")\n'
                            '    field(INP,  "@asyn($(PORT),0,1)ARRAY_COUNTER")\n'
                            '    field(SCAN, "I/O Intr")\n}\n' % i)
            lines.append('dbLoadRecords("%s", "%s")' % (db, macros))
        lines += self.before_init + ["iocInit"]
        # Small frames at a slow rate: twenty of these share two cores in CI.
        for rec, value in (("SizeX", 32), ("SizeY", 32), ("AcquireTime", 0.001),
                           ("AcquirePeriod", self.period), ("ImageMode", 2), ("Acquire", 1)):
            lines.append('dbpf("%s%s", "%s")' % (self.prefix, rec, value))
        path = os.path.join(self.dir, "st.cmd")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def launch(self):
        """Starts the process; ready() waits for it."""
        st = self.script()
        self.lines = []
        self.proc = self.host.popen([casupport.APP, st], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    cwd=self.dir, env=self.env)
        threading.Thread(target=self._reader, args=(self.proc,), daemon=True).start()
        return self

    def ready(self, timeout=60):
        # The last line of the script: the camera acquires.
        if not self.wait_for(r'^DBF_ENUM: "Acquire"', timeout * SLOW):
            raise RuntimeError("IOC %s did not start:\n%s" % (self.prefix, self.output()))
        return self

    def start(self, timeout=60):
        return self.launch().ready(timeout)

    def cpu_seconds(self):
        """User and system CPU time the IOC has used so far, in seconds."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tick, int(fields[12]) / tick


def client_env(addr_list="", auto="YES", conn_tmo=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_CA")}
    env["EPICS_CA_AUTO_ADDR_LIST"] = auto
    env["EPICS_CA_ADDR_LIST"] = addr_list
    if conn_tmo is not None:
        env["EPICS_CA_CONN_TMO"] = str(conn_tmo)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class Client:
    """netclient.py on a host: send() a command; its events are kept in `log`, as dicts with the
    client's own clock in "t" (time.time(): hosts share the machine's clock)."""

    def __init__(self, host, env):
        self.host = host
        self.proc = host.popen([PYTHON, os.path.join(HERE, "netclient.py")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        self.log = []
        self.ended = False
        self.errors = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                self.errors.append(line)
                continue
            with self.cond:
                self.log.append(ev)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def _read_errors(self):
        for line in self.proc.stderr:
            self.errors.append(line.rstrip("\n"))

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def events(self, pred):
        with self.cond:
            return [e for e in self.log if pred(e)]

    def wait(self, pred, timeout, start=0):
        """The first event of the log (from index start) for which pred is true, waiting up to
        timeout seconds for it; None if none came."""
        end = time.time() + timeout * SLOW
        with self.cond:
            at = start
            while True:
                for i in range(at, len(self.log)):
                    if pred(self.log[i]):
                        return self.log[i]
                at = len(self.log)
                if self.ended:
                    raise AssertionError("client on %s ended:\n%s" % (self.host.name, "\n".join(self.errors[-30:])))
                left = end - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def request(self, **cmd):
        """A command whose answer is an event named after it."""
        with self.cond:
            start = len(self.log)
        self.send(**cmd)
        ev = self.wait(lambda e: e.get("ev") == cmd["op"], cmd.get("timeout", 10) + 60, start)
        if ev is None:
            raise AssertionError("no answer to %s from the client on %s" % (cmd["op"], self.host.name))
        return ev

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send(op="quit")
                self.proc.wait(20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
