"""What the Channel Access tests share: the project's IOC on the simulated camera as a process of
its own, pyepics set up to find it on loopback, and the few calls into libca that pyepics does not
offer (a put with callback that reports its status, puts in a type of the test's choosing)."""

import ctypes
import importlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

APP = os.environ.get("GEMLO_APP", "")
TOP = os.environ.get("GEMLO_TOP", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "13GEM1:cam1:"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

# Sanitizer builds are several times slower: every wait is generous.
SLOW = 1.0 if not os.environ.get("GEMLO_SANITIZED") else 4.0


def wait_until(cond, timeout, step=0.05):
    """Whether cond() came true within timeout seconds (scaled for a sanitizer build)."""
    end = time.time() + timeout * SLOW
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def free_port():
    """A port free for both TCP and UDP on loopback (outside a namespace of our own)."""
    for _ in range(100):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()
    raise RuntimeError("no free port")


# In a namespace of our own the platform's default port is ours; otherwise pick one.
PORT = free_port() if os.environ.get("GEMLO_CA_SHARED_NET") else 5064


def client_environment():
    """The client settings of a same-host IOC on loopback."""
    env = {"EPICS_CA_ADDR_LIST": "127.0.0.1", "EPICS_CA_AUTO_ADDR_LIST": "NO"}
    if PORT != 5064:
        env["EPICS_CA_SERVER_PORT"] = str(PORT)
    return env


def import_epics():
    """pyepics, configured before libca reads its environment; exits as skipped without it."""
    os.environ.update(client_environment())
    try:
        import epics  # noqa: F401
    except ImportError as e:
        print("skipped: pyepics is not installed (%s)" % e)
        sys.exit(SKIP)
    if not APP or not os.access(APP, os.X_OK):
        print("skipped: GEMLO_APP does not name the IOC application")
        sys.exit(SKIP)
    return sys.modules["epics"]


class Ioc:
    """The IOC application on the simulated camera "Fake_1" with the demo's records and the
    tests' own (caTest.db). before_init: shell lines before iocInit."""

    def __init__(self, before_init=(), env=None, port=None):
        self.port = port or PORT
        self.before_init = list(before_init)
        self.env = dict(os.environ)
        for k in list(self.env):
            if k.startswith("EPICS_CA"):
                del self.env[k]
        if env:
            self.env.update(env)
        self.dir = tempfile.mkdtemp(prefix="gemlo-ca-")
        self.proc = None
        self.lines = []
        self.lock = threading.Lock()
        self.exit_output = ""

    def script(self):
        tpl = os.path.join(TOP, "GemloApp", "Db")
        macros = 'P=13GEM1:,R=cam1:,PORT=CAM1'
        lines = [
            'epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1")',
            'epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO")',
            'epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1")',
            'epicsEnvSet("EPICS_CAS_SERVER_PORT", "%d")' % self.port,
            'epicsEnvSet("EPICS_DB_INCLUDE_PATH", "%s:%s")' % (os.path.join(TOP, "framework", "ADCore", "Db"), tpl),
            'gemloCameraConfig("CAM1", "Fake_1", 0, 0, 0, 0)',
            'dbLoadRecords("%s/gemloDetector.template", "%s")' % (tpl, macros),
            'dbLoadRecords("%s/gemloCamera.template", "%s")' % (tpl, macros),
            'dbLoadRecords("%s/gemloFeatures.template", "%s")' % (tpl, macros),
            'dbLoadRecords("%s/caTest.db", "%s")' % (HERE, macros),
        ] + self.before_init + ["iocInit"]
        path = os.path.join(self.dir, "st.cmd")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self, timeout=60):
        st = self.script()
        self.lines = []
        self.proc = subprocess.Popen([APP, st], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=self.dir, env=self.env)
        threading.Thread(target=self._reader, args=(self.proc,), daemon=True).start()
        if not self.wait_for("iocRun: All initialization complete", timeout * SLOW):
            raise RuntimeError("IOC did not start:\n" + self.output())
        return self

    def _reader(self, proc):
        for raw in proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout):
        end = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < end:
            with self.lock:
                if any(rx.search(l) for l in self.lines):
                    return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                with self.lock:
                    return any(rx.search(l) for l in self.lines)
            time.sleep(0.05)
        return False

    def command(self, line, expect=None, timeout=10):
        """Runs a shell line; with expect, waits for a line of output matching it."""
        with self.lock:
            start = len(self.lines)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        if expect is None:
            return ""
        end = time.time() + timeout * SLOW
        rx = re.compile(expect)
        while time.time() < end:
            with self.lock:
                new = self.lines[start:]
            if any(rx.search(l) for l in new):
                time.sleep(0.2)
                with self.lock:
                    return "\n".join(self.lines[start:])
            time.sleep(0.05)
        raise AssertionError("no %r after %r in:\n%s" % (expect, line, "\n".join(new)))

    def resident_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def stop(self, timeout=60):
        """Ends the IOC through exit; returns its exit status (and fails on a sanitizer's report)."""
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        try:
            self.proc.stdin.write(b"exit\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("IOC did not exit:\n" + self.output())
        time.sleep(0.2)
        out = self.output()
        if "Sanitizer" in out or self.proc.returncode != 0:
            raise AssertionError("IOC ended with status %d:\n%s" % (self.proc.returncode, out[-6000:]))
        return self.proc.returncode

    def kill(self):
        """Ends the IOC at once, as a crash or a power cut would."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()


def catools():
    """The client code of bin/caget and the others (python/gemlo/catools.py); imported only once
    pyepics is configured, as it imports pyepics itself."""
    if "gemlo.catools" not in sys.modules:
        sys.path.insert(0, os.path.join(TOP, "python"))
        importlib.import_module("gemlo.catools")
    return sys.modules["gemlo.catools"]


def put_status(chid, value, ftype, timeout=10):
    """A put with callback in the DBR type ftype (0-6); returns the ECA status the server sent
    with its completion, which pyepics itself does not pass on (ECA_TIMEOUT when none came)."""
    values = value if isinstance(value, (list, tuple)) else [value]
    return catools().put_with_callback(chid, values, ftype, timeout * SLOW)


def put_plain(chid, value, ftype):
    """A put without callback in the DBR type ftype; errors come back as exceptions of libca."""
    from epics import ca, dbr
    data = (1 * dbr.Map[ftype])()
    if ftype == dbr.STRING:
        data[0].value = value.encode()
    else:
        data[0] = value
    ret = ca.libca.ca_array_put(ftype, 1, chid, data)
    ca.flush_io()
    return ret


ECA_NORMAL = 1
ECA_PUTFAIL = 160
ECA_NOWTACCESS = 376


class ShippedIoc(Ioc):
    """The demo IOC as shipped (iocBoot/iocGemlo/st.cmd), its files under a directory of the
    test's own; before_init: shell lines run just before its iocInit."""

    def __init__(self, before_init=(), env=None, port=None):
        super().__init__(before_init, env, port)
        self.data = os.path.join(self.dir, "data")
        self.env["DATA_DIR"] = self.data
        self.env["TOP"] = TOP
        # Saves of its own: none from another test (or the source tree's folder) restored.
        saves = os.path.join(self.dir, "autosave")
        os.makedirs(saves, exist_ok=True)
        self.env.setdefault("AUTOSAVE_DIR", saves)

    def script(self):
        with open(os.path.join(TOP, "iocBoot", "iocGemlo", "st.cmd")) as f:
            shipped = f.read().split("\n")
        at = shipped.index("iocInit")
        lines = shipped[:at] + ['epicsEnvSet("EPICS_CAS_SERVER_PORT", "%d")' % self.port] + \
            self.before_init + shipped[at:]
        path = os.path.join(self.dir, "st.cmd")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path
