"""Settings survive a restart: the shipped IOC (iocBoot/iocGemlo/st.cmd, unchanged) on the simulated
camera, settings written by a Channel Access client (pyepics over libca), the IOC killed with -9
after the next save, or ended cleanly, and started again: every setting is back on its record and
on the camera, as the driver's read-back shows it."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import casupport

epics = casupport.import_epics()
from epics import ca  # noqa: E402

SLOW = casupport.SLOW
P = "13GEM1:"
IOC_DIR = os.path.join(casupport.TOP, "iocBoot", "iocGemlo")

# Every setting of the camera's request file, each with a value the simulated camera takes, and
# its read-back from the driver; those the driver allows one value of keep it.
CAMERA = [
    ("BinX", 2), ("BinY", 2), ("MinX", 16), ("MinY", 8), ("SizeX", 320), ("SizeY", 200),
    ("ReverseX", "No"), ("ReverseY", "No"), ("AcquireTime", 0.0421), ("AcquirePeriod", 0.125),
    ("Gain", 6), ("FrameType", "Normal"), ("ImageMode", "Multiple"), ("NumExposures", 1),
    ("NumImages", 7), ("DataType", "UInt16"), ("ColorMode", "Mono"), ("ArrayCallbacks", "Disable"),
    ("TriggerSelector", "FrameStart"), ("TriggerMode", "External"), ("TriggerSource", "Software"),
    ("TriggerActivation", "RisingEdge"), ("PacketResend", "Never"), ("PacketTimeout", 30000),
    ("FrameRetention", 250000), ("PacketSize", 1400), ("PacketDelay", 10),
    ("SocketBufferSize", 4000000), ("LeftShift", "No"),
]

# (record, value written, read-back record or None, value the read-back shows)
SETTINGS = [("cam1:" + n, v, "cam1:%s_RBV" % n, v) for n, v in CAMERA] + [
    ("TIFF1:FileName", "restored_name", "TIFF1:FileName_RBV", "restored_name"),
    ("TIFF1:FilePath", "/tmp/gemlo autosave/a path with blanks/", "TIFF1:FilePath_RBV",
     "/tmp/gemlo autosave/a path with blanks/"),
    ("TIFF1:FileNumber", 42, "TIFF1:FileNumber_RBV", 42),
    ("Stats1:ComputeCentroid", "Yes", "Stats1:ComputeCentroid_RBV", "Yes"),
    ("Stats1:CentroidThreshold", 12.5, "Stats1:CentroidThreshold_RBV", 12.5),
    ("ffmstream1:QUALITY", 70, "ffmstream1:QUALITY_RBV", 70),
    ("HDF1:NumCapture", 11, "HDF1:NumCapture_RBV", 11),
]


def is_text(value):
    return isinstance(value, str)


class ShippedIoc:
    """gemloApp running the shipped st.cmd from its folder, saving into a folder of the test's."""

    def __init__(self, saves, data):
        self.env = dict(os.environ)
        for k in list(self.env):
            if k.startswith("EPICS_CA"):
                del self.env[k]
        self.env.update({"AUTOSAVE_DIR": saves, "DATA_DIR": data, "GEMLO_HTTP_PORT": "0"})
        if casupport.PORT != 5064:
            self.env["EPICS_CAS_SERVER_PORT"] = str(casupport.PORT)
        self.lines = []
        self.lock = threading.Lock()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([casupport.APP, "st.cmd"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=IOC_DIR, env=self.env)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_for("iocRun: All initialization complete", 60 * SLOW):
            raise RuntimeError("IOC did not start:\n" + self.output())
        return self

    def _read(self):
        with self.proc.stdout:
            for raw in self.proc.stdout:
                with self.lock:
                    self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern)
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                if any(rx.search(l) for l in self.lines):
                    return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdin.close()

    def stop(self):
        if self.proc.poll() is not None:
            return self.proc.returncode
        self.proc.stdin.write(b"exit\n")
        self.proc.stdin.flush()
        self.proc.wait(60 * SLOW)
        self.proc.stdin.close()
        return self.proc.returncode


def caget(name, as_string=False):
    value = epics.caget(P + name, timeout=10 * SLOW, as_string=as_string, use_monitor=False)
    if value is None:
        raise AssertionError("no value of %s" % name)
    return value


def requested(name, macros, path, seen=()):
    """Every PV a request file names, its includes read from the first folder of path that has
    them, with the macros of each `file` line on top of the includer's."""
    where = next((os.path.join(d, name) for d in path if os.path.exists(os.path.join(d, name))), None)
    if where is None:
        raise AssertionError("request file %s not on the path" % name)

    def expand(text, m):
        return re.sub(r"\$[({](\w+)[)}]", lambda x: m.get(x.group(1), x.group(0)), text)

    names = []
    with open(where) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = re.match(r'file\s+"?([^"\s,]+)"?\s*,?\s*(.*)$', line)
            if words:
                inner = dict(macros)
                for pair in expand(words.group(2), macros).split(","):
                    if "=" in pair:
                        k, v = pair.split("=", 1)
                        inner[k.strip()] = v.strip()
                names += requested(words.group(1), inner, path, seen + (name,))
            else:
                names.append(expand(line, macros))
    return names


def wait_until(check, timeout):
    end = time.time() + timeout * SLOW
    while time.time() < end:
        if check():
            return True
        time.sleep(0.2)
    return check()


class Autosave(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gemlo-autosave-")
        self.saves = os.path.join(self.dir, "autosave")
        os.mkdir(self.saves)
        self.sav = os.path.join(self.saves, "auto_settings.sav")
        self.ioc = None

    def tearDown(self):
        ca.clear_cache()
        if self.ioc and self.ioc.proc.poll() is None:
            self.ioc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        ca.clear_cache()
        self.ioc = ShippedIoc(self.saves, os.path.join(self.dir, "data")).start()
        return self.ioc

    def saved(self, pattern):
        """The save file whole and holding a line matching pattern."""
        try:
            with open(self.sav) as f:
                text = f.read()
        except OSError:
            return False
        return text.endswith("<END>\n") and re.search(pattern, text, re.M) is not None

    def write(self, settings):
        for name, value, _, _ in settings:
            self.assertTrue(epics.caput(P + name, value, wait=True, timeout=10 * SLOW), name)

    def check_restored(self, settings):
        for name, value, rbv, shown in settings:
            got = caget(name, as_string=is_text(value))
            if is_text(value):
                self.assertEqual(got, value, name)
            else:
                self.assertAlmostEqual(float(got), float(value), places=6, msg=name)
            # A setting reaches its driver at start by its record's initial processing (PINI), as
            # the templates give it; records without it keep the value until a client writes.
            if rbv and caget(name + ".PINI", as_string=True) == "YES":
                ok = wait_until(lambda: (caget(rbv, as_string=True) == shown) if is_text(shown)
                                else abs(float(caget(rbv)) - float(shown)) < 1e-6, 10)
                self.assertTrue(ok, "%s shows %r, not the restored %r" % (rbv, caget(rbv, as_string=True), shown))

    def test_settings_come_back_after_a_kill_and_after_a_clean_exit(self):
        self.start()
        self.write(SETTINGS)
        # The set is saved about 5 s after a change; then the IOC dies at once.
        self.assertTrue(wait_until(lambda: self.saved(r"^13GEM1:TIFF1:FileNumber 42$")
                                   and self.saved(r"^13GEM1:cam1:AcquireTime 0.0421$"), 60),
                        open(self.sav).read() if os.path.exists(self.sav) else "no file")
        self.ioc.kill()

        self.start()
        self.check_restored(SETTINGS)
        self.assertNotIn("restore of", self.ioc.output())

        # Changed and then a clean exit before the next save: the exit saves it.
        again = [("cam1:AcquireTime", 0.0333, "cam1:AcquireTime_RBV", 0.0333),
                 ("TIFF1:FileName", "after_exit", "TIFF1:FileName_RBV", "after_exit"),
                 ("cam1:ImageMode", "Single", "cam1:ImageMode_RBV", "Single")]
        self.write(again)
        self.assertEqual(self.ioc.stop(), 0, self.ioc.output()[-3000:])
        self.start()
        self.check_restored(again)
        self.check_restored([s for s in SETTINGS if s[0] not in {a[0] for a in again}])

    def test_every_setting_requested_is_in_the_shipped_ioc(self):
        path = [IOC_DIR, os.path.join(casupport.TOP, "GemloApp", "Db"),
                os.path.join(casupport.TOP, "framework", "ADCore", "Db")]
        names = requested("auto_settings.req", {"P": P}, path)
        self.assertGreater(len(names), 150)
        self.assertEqual([n for n in names if "$" in n], [], "every macro given")
        self.start()
        chids = [(n, ca.create_channel(n, connect=False, auto_cb=False)) for n in names]
        def connected():
            ca.poll()
            return all(ca.isConnected(c) for _, c in chids)
        wait_until(connected, 20)
        self.maxDiff = None
        self.assertEqual([n for n, c in chids if not ca.isConnected(c)], [])
        # A setting restored into the camera's or a plugin's record reaches its driver at boot
        # by the record's initial processing.
        ad = [n for n in names if "." not in n and n.startswith(
            tuple(P + r for r in ("cam1:", "image1:", "Stats1:", "TIFF1:", "HDF1:")))]
        self.assertGreater(len(ad), 100)
        self.assertEqual([n for n in ad if caget(n[len(P):] + ".PINI", as_string=True) != "YES"], [])

    def test_status_records_and_a_bad_line_in_the_file(self):
        exposure = [s for s in SETTINGS if s[0] == "cam1:AcquireTime"]
        self.start()
        self.write(exposure)
        self.assertTrue(wait_until(lambda: self.saved(r"^13GEM1:cam1:AcquireTime 0.0421$"), 60))
        self.ioc.kill()
        # A hand-edited file: an unknown PV and a bad value among good lines.
        with open(self.sav) as f:
            text = f.read()
        text = text.replace("<END>\n", "13GEM1:cam1:NoSuchSetting 5\n13GEM1:cam1:NumImages many\n<END>\n")
        with open(self.sav, "w") as f:
            f.write(text)
        self.start()
        out = self.ioc.output()
        self.assertEqual(out.count("dbFindRecord for '13GEM1:cam1:NoSuchSetting' failed"), 1, out)
        self.assertEqual(out.count("restore of 'many' for '13GEM1:cam1:NumImages' failed"), 1, out)
        self.check_restored(exposure)
        self.assertEqual(caget("SR_rebootStatus", as_string=True), "Warning")
        self.assertTrue(wait_until(lambda: caget("SR_0_Name", as_string=True) == "auto_settings", 10))
        beat = caget("SR_heartbeat")
        self.assertTrue(wait_until(lambda: caget("SR_heartbeat") != beat, 10), "the task's heartbeat")

    def test_asverify_compares_the_save_with_the_live_values(self):
        tool = os.path.join(casupport.TOP, "bin", "asVerify")
        self.start()
        self.write(SETTINGS)
        self.assertTrue(wait_until(lambda: self.saved(r"^13GEM1:HDF1:NumCapture 11$"), 60))

        # A copy, which the IOC's next saves leave alone.
        copy = os.path.join(self.dir, "copy.sav")
        shutil.copy(self.sav, copy)

        def verify(*options):
            run = subprocess.run([sys.executable, tool] + list(options) + [copy], capture_output=True,
                                 text=True, timeout=120 * SLOW, env=dict(os.environ, **casupport.client_environment()))
            return run.returncode, run.stdout + run.stderr

        code, out = verify()
        self.assertEqual(code, 0, out)
        self.assertIn("0 PV(s) differ, 0 not connected", out)
        # Two settings changed since the save, and a PV the IOC does not have.
        self.write([("cam1:AcquireTime", 0.05, None, None), ("TIFF1:FileName", "changed", None, None)])
        with open(copy) as f:
            text = f.read()
        with open(copy, "w") as f:
            f.write(text.replace("<END>\n", "13GEM1:cam1:NoSuchSetting 5\n<END>\n"))
        code, out = verify("-r")
        self.assertEqual(code, 3, out)
        self.assertIn("*** 13GEM1:cam1:AcquireTime saved '0.0421' live '0.05'", out)
        self.assertIn("*** 13GEM1:TIFF1:FileName saved 'restored_name' live 'changed'", out)
        self.assertIn("*** '13GEM1:cam1:NoSuchSetting' not connected", out)
        with open(copy + ".asVerify") as f:
            live = f.read()
        self.assertRegex(live, r"(?m)^13GEM1:cam1:AcquireTime 0.05$")
        self.assertRegex(live, r"(?m)^#13GEM1:cam1:NoSuchSetting Not Connected$")
        self.assertTrue(live.endswith("<END>\n"))

if __name__ == "__main__":
    unittest.main()
