"""The IOC's Channel Access server against the real client: Debian's python3-pyepics over the libca
it brings, with the IOC on the simulated camera, both on loopback in a network namespace of the
test's own. Run one class: test_pyepics.py ClassName."""

import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casupport  # noqa: E402
from casupport import PREFIX, SLOW, wait_until  # noqa: E402

IMAGE = "13GEM1:image1:"  # the image plugin's records

epics = casupport.import_epics()
from epics import ca, dbr  # noqa: E402


def pv(name, prefix=PREFIX, **kw):
    p = epics.PV(prefix + name, **kw)
    if not p.wait_for_connection(20 * SLOW):
        raise AssertionError("%s did not connect" % p.pvname)
    return p


class IocTest(unittest.TestCase):
    before_init = ()

    @classmethod
    def setUpClass(cls):
        cls.ioc = casupport.Ioc(before_init=cls.before_init).start()
        cls.started = time.time()

    @classmethod
    def tearDownClass(cls):
        # Channels first, so the IOC sees its clients leave before it exits.
        ca.clear_cache()
        cls.ioc.stop()


class RecordTypes(IocTest):
    """Every record type read as TIME and CTRL types: value, time stamp, alarm, units, precision,
    limits and state strings."""

    def check_time(self, p, value):
        m = p.get_with_metadata(form="time", timeout=10 * SLOW)
        self.assertIsNotNone(m, p.pvname)
        if isinstance(value, float):
            self.assertAlmostEqual(m["value"], value, places=6, msg=p.pvname)
        else:
            self.assertEqual(m["value"], value, p.pvname)
        self.assertEqual((m["status"], m["severity"]), (0, 0), p.pvname)
        # The record's own time stamp: when it was last processed, after the IOC started.
        self.assertGreater(m["timestamp"], self.started - 60, p.pvname)
        self.assertLess(m["timestamp"], time.time() + 5, p.pvname)
        return m

    def test_analog(self):
        for name, native in (("T:AcquireTime_RBV", "double"), ("T:AcquireTime", "double")):
            p = pv(name)
            self.assertEqual(p.type, "time_" + native)
            self.check_time(p, 0.01)
        c = pv("T:AcquireTime_RBV").get_ctrlvars(timeout=10 * SLOW)
        self.assertEqual(c["units"], "s")
        self.assertEqual(c["precision"], 4)
        self.assertEqual((c["upper_disp_limit"], c["lower_disp_limit"]), (10, 0))
        self.assertEqual((c["upper_alarm_limit"], c["upper_warning_limit"]), (9, 5))
        self.assertTrue(math.isnan(c["lower_alarm_limit"]), "an alarm limit without a severity")
        self.assertTrue(math.isnan(c["lower_warning_limit"]))
        self.assertEqual((c["upper_ctrl_limit"], c["lower_ctrl_limit"]), (10, 0), "an input's: HOPR/LOPR")
        c = pv("T:AcquireTime").get_ctrlvars(timeout=10 * SLOW)
        self.assertEqual(c["precision"], 3)
        self.assertEqual((c["upper_ctrl_limit"], c["lower_ctrl_limit"]), (2, 0.001), "an output's: DRVH/DRVL")

    def test_long(self):
        for name in ("T:SizeX_RBV", "T:SizeX"):
            p = pv(name)
            self.assertEqual(p.type, "time_long")
            self.check_time(p, epics.caget(PREFIX + "SizeX_RBV"))
            c = p.get_ctrlvars(timeout=10 * SLOW)
            self.assertEqual(c["units"], "px")
            self.assertEqual((c["upper_disp_limit"], c["lower_disp_limit"]), (4096, 1))
        self.assertEqual(pv("T:SizeX").get_ctrlvars()["upper_ctrl_limit"], 4000)
        self.assertEqual(pv("T:SizeX_RBV").get_ctrlvars()["upper_ctrl_limit"], 4096)

    def test_enums(self):
        cases = (("T:Acquire_RBV", ("Idle", "Busy"), 0), ("T:Acquire", ("Stop", "Go"), 0),
                 ("T:ImageMode_RBV", ("Single", "Multiple", "Continuous"), None),
                 ("T:ImageMode", ("Single", "Multiple", "Continuous"), None))
        for name, states, value in cases:
            p = pv(name)
            self.assertEqual(p.type, "time_enum")
            m = self.check_time(p, value if value is not None else p.get())
            c = p.get_ctrlvars(timeout=10 * SLOW)
            self.assertEqual(tuple(c["enum_strs"]), states, name)
            self.assertEqual(p.get(as_string=True), states[m["value"]])

    def test_strings(self):
        p = pv("T:Manufacturer_RBV")
        self.assertEqual(p.type, "time_string")
        self.check_time(p, "Aravis")
        self.assertEqual(pv("T:Firmware").type, "time_string")

    def test_value_missing_is_udf_invalid(self):
        m = pv("T:NoArrayYet").get_with_metadata(form="time", timeout=10 * SLOW)
        self.assertEqual((m["status"], m["severity"]), (17, 3), "UDF / INVALID")
        # defined from the start: the driver gives it a value
        for name in ("CheckConnection", "ReadFeatures", "ReadFeatures_RBV"):
            m = pv(name).get_with_metadata(form="time", timeout=10 * SLOW)
            self.assertEqual((m["status"], m["severity"]), (0, 0), name)

    def test_fields(self):
        expect = {
            "T:AcquireTime_RBV.DESC": "exposure read back", "T:AcquireTime_RBV.EGU": "s",
            "T:AcquireTime_RBV.PREC": 4, "T:AcquireTime_RBV.HOPR": 10.0, "T:AcquireTime_RBV.LOPR": 0.0,
            "T:AcquireTime.DRVH": 2.0, "T:AcquireTime.DRVL": 0.001,
            "T:AcquireTime_RBV.SEVR": 0, "T:AcquireTime_RBV.STAT": 0,
            "T:AcquireTime_RBV.NAME": PREFIX + "T:AcquireTime_RBV", "T:AcquireTime_RBV.RTYP": "ai",
            "T:AcquireTime_RBV.SCAN": 2,
        }
        for name, value in expect.items():
            got = epics.caget(PREFIX + name, timeout=10 * SLOW)
            if isinstance(value, float):
                self.assertAlmostEqual(got, value, msg=name)
            else:
                self.assertEqual(got, value, name)
        self.assertEqual(epics.caget(PREFIX + "T:AcquireTime_RBV.SCAN", as_string=True), "I/O Intr")
        self.assertEqual(epics.caget(PREFIX + "T:AcquireTime_RBV.SEVR", as_string=True), "NO_ALARM")
        self.assertIsNone(epics.caget(PREFIX + "T:AcquireTime_RBV.NOSUCH", timeout=2))


class Conversions(IocTest):
    """Values read in another type than their own, and written in another."""

    def chid(self, name):
        return pv(name).chid

    def test_reads(self):
        epics.caput(PREFIX + "T:AcquireTime", 0.0125, wait=True)
        self.assertEqual(ca.get(self.chid("T:AcquireTime"), ftype=dbr.STRING), "0.013", "PREC 3")
        self.assertEqual(ca.get(self.chid("T:AcquireTime"), ftype=dbr.LONG), 0, "truncated")
        epics.caput(PREFIX + "T:ImageMode", 2, wait=True)
        self.assertEqual(ca.get(self.chid("T:ImageMode"), ftype=dbr.STRING), "Continuous")
        self.assertEqual(ca.get(self.chid("T:ImageMode"), ftype=dbr.DOUBLE), 2.0)
        self.assertEqual(ca.get(self.chid("T:SizeX_RBV"), ftype=dbr.STRING),
                         str(epics.caget(PREFIX + "T:SizeX_RBV")))

    def test_writes(self):
        # A string to an enum by its state name, and to numbers by parsing.
        self.assertEqual(casupport.put_status(self.chid("T:ImageMode"), "Multiple", dbr.STRING), casupport.ECA_NORMAL)
        self.assertTrue(wait_until(lambda: epics.caget(PREFIX + "ImageMode_RBV") == 1, 10))
        self.assertEqual(casupport.put_status(self.chid("T:AcquireTime"), "0.25", dbr.STRING), casupport.ECA_NORMAL)
        self.assertTrue(wait_until(lambda: abs(epics.caget(PREFIX + "T:AcquireTime_RBV") - 0.25) < 1e-9, 10))
        self.assertEqual(casupport.put_status(self.chid("T:SizeX"), 640.7, dbr.DOUBLE), casupport.ECA_NORMAL)
        self.assertEqual(epics.caget(PREFIX + "T:SizeX"), 640)
        # A number to a string record becomes its text.
        self.assertEqual(casupport.put_status(self.chid("T:Firmware"), 42, dbr.LONG), casupport.ECA_NORMAL)
        self.assertEqual(epics.caget(PREFIX + "T:Firmware"), "42")
        # No such state: refused, nothing changes.
        self.assertEqual(casupport.put_status(self.chid("T:ImageMode"), "Sometimes", dbr.STRING),
                         casupport.ECA_PUTFAIL)
        self.assertEqual(epics.caget(PREFIX + "ImageMode_RBV"), 1)
        # pyepics' own puts: by state name (it looks the index up) and numbers.
        self.assertEqual(epics.caput(PREFIX + "T:ImageMode", "Single", wait=True), 1)
        self.assertTrue(wait_until(lambda: epics.caget(PREFIX + "ImageMode_RBV") == 0, 10))

    def test_put_callback_refused_by_driver(self):
        chid = self.chid("SizeX")
        before = epics.caget(PREFIX + "SizeX")
        self.assertEqual(casupport.put_status(chid, 100000, dbr.LONG), casupport.ECA_PUTFAIL)
        m = pv("SizeX").get_with_metadata(form="time", timeout=10 * SLOW)
        self.assertEqual(m["value"], epics.caget(PREFIX + "SizeX_RBV"), "what the driver left")
        self.assertEqual((m["status"], m["severity"]), (2, 3), "WRITE / INVALID")
        self.assertEqual(casupport.put_status(chid, before, dbr.LONG), casupport.ECA_NORMAL)
        m = pv("SizeX").get_with_metadata(form="time", timeout=10 * SLOW)
        self.assertEqual((m["status"], m["severity"]), (0, 0), "a good write clears it")


class Monitors(IocTest):
    """Updates from the driver's callbacks during acquisition."""

    def test_array_counter_every_value_in_order(self):
        epics.caput(PREFIX + "ImageMode", "Continuous", wait=True)
        epics.caput(PREFIX + "AcquirePeriod", 0.0, wait=True)
        epics.caput(PREFIX + "AcquireTime", 0.001, wait=True)
        values = []
        lock = threading.Lock()

        def on_value(value=None, **kw):
            with lock:
                values.append(value)

        counter = pv("ArrayCounter_RBV", callback=on_value)
        self.assertTrue(wait_until(lambda: len(values) >= 1, 10), "the first update comes at once")
        epics.caput(PREFIX + "Acquire", 1)  # a put with completion waits for the stop
        self.assertTrue(wait_until(lambda: len(values) > 200, 60), "updates during acquisition")
        epics.caput(PREFIX + "Acquire", 0, wait=True)
        self.assertTrue(wait_until(lambda: epics.caget(PREFIX + "DetectorState_RBV") == 0, 30))
        final = epics.caget(PREFIX + "ArrayCounter_RBV")
        self.assertTrue(wait_until(lambda: values[-1] == final, 10))
        counter.clear_callbacks()
        with lock:
            seen = list(values)
        steps = set(b - a for a, b in zip(seen, seen[1:]))
        self.assertEqual(steps, {1}, "every value, in order: %s ... %s" % (seen[:5], seen[-5:]))

    def test_casr_lists_the_client(self):
        pv("Model_RBV")
        out = self.ioc.command("casr 2", expect=r"Model_RBV")
        self.assertIn("Connected circuits:", out)
        self.assertRegex(out, r'TCP 127\.0\.0\.1:\d+\(.*\): User="[^"]*", V4\.13, \d+ Channels')
        self.assertIn("Sending CA beacons to: 127.0.0.1:5065", out)


class Access(IocTest):
    """Access rules from asSetFilename: a write they refuse changes nothing."""

    before_init = ['asSetFilename("%s")' % os.path.join(casupport.HERE, "caTest.acf")]

    def test_write_refused_by_rules(self):
        guarded = pv("T:Guarded")
        self.assertTrue(wait_until(lambda: guarded.read_access, 10))
        self.assertFalse(guarded.write_access, "this user is not an operator")
        before = guarded.get(timeout=10 * SLOW)
        refused = False
        try:
            refused = epics.caput(guarded.pvname, before + 1, wait=True) != 1
        except (ca.ChannelAccessException, ca.CASeverityException):
            refused = True
        self.assertTrue(refused, "the client reports the refusal")
        self.assertEqual(epics.caget(guarded.pvname), before, "nothing changed")
        other = pv("T:SizeX")
        self.assertTrue(other.write_access, "the default group lets everyone write")


class BadRules(unittest.TestCase):
    """A file of access rules that does not load: one line naming file and line, and no server."""

    def test_server_refuses_to_start(self):
        ioc = casupport.Ioc(before_init=[])
        path = os.path.join(ioc.dir, "bad.acf")
        with open(path, "w") as f:
            f.write("ASG(DEFAULT) {\n    RULE(1, WRITE\n}\n")
        ioc.before_init = ['asSetFilename("%s")' % path]
        ioc.start()
        try:
            out = ioc.output()
            self.assertRegex(out, re.escape(path) + r":\d+", "the file and line of the fault")
            self.assertIn("Channel Access server not started", out)
            self.assertFalse(epics.PV(PREFIX + "Model_RBV").wait_for_connection(3), "nothing is served")
        finally:
            ca.clear_cache()
            ioc.stop()


class Tools(IocTest):
    """The shipped caget, caput and camonitor, under the tests' access rules."""

    before_init = Access.before_init

    def tool(self, *args, timeout=60):
        env = dict(os.environ)
        env.update(casupport.client_environment())
        r = subprocess.run([os.path.join(casupport.TOP, "bin", args[0])] + list(args[1:]), env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout * SLOW)
        return r.returncode, r.stdout, r.stderr

    def test_caget(self):
        rc, out, _ = self.tool("caget", "-w", "5", PREFIX + "Model_RBV", PREFIX + "T:ImageMode")
        self.assertEqual(rc, 0)
        self.assertRegex(out, re.escape(PREFIX) + r"Model_RBV +Fake\n")
        self.assertRegex(out, r"T:ImageMode +(Single|Multiple|Continuous)\n", "an enum by its state")
        rc, out, _ = self.tool("caget", "-t", "-n", "-w", "5", PREFIX + "T:ImageMode")
        self.assertRegex(out, r"^[0-2]\n$")
        rc, out, _ = self.tool("caget", "-d", "CTRL_DOUBLE", "-w", "5", PREFIX + "T:AcquireTime")
        self.assertIn("Units:               s", out)
        self.assertIn("Precision:           3", out)
        rc, out, _ = self.tool("caget", "-a", "-w", "5", PREFIX + "T:NoArrayYet")
        self.assertIn("UDF INVALID", out)
        rc, _, err = self.tool("caget", "-w", "1", "No:Such:PV")
        self.assertNotEqual(rc, 0)
        self.assertIn("not found", err)

    def test_caput(self):
        rc, out, _ = self.tool("caput", "-w", "5", PREFIX + "T:ImageMode", "Multiple")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"New : .*T:ImageMode +Multiple")
        rc, out, _ = self.tool("caput", "-c", "-w", "5", PREFIX + "T:AcquireTime", "0.05")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"New : .*T:AcquireTime +0.05")
        rc, _, err = self.tool("caput", "-c", "-w", "5", PREFIX + "SizeX", "100000")
        self.assertEqual(rc, 1, "a put the driver refuses fails with -c")
        self.assertIn("Error from put operation", err)

    def test_camonitor(self):
        epics.caput(PREFIX + "T:SizeX", 512, wait=True)
        env = dict(os.environ)
        env.update(casupport.client_environment())
        mon = subprocess.Popen([os.path.join(casupport.TOP, "bin", "camonitor"), "-w", "5", "-C", "2",
                                PREFIX + "T:SizeX"], env=env, stdout=subprocess.PIPE, text=True)
        first = mon.stdout.readline()
        self.assertRegex(first, r"T:SizeX +\S+ \S+ 512\n")
        epics.caput(PREFIX + "T:SizeX", 640, wait=True)
        second = mon.stdout.readline()
        self.assertRegex(second, r"T:SizeX +\S+ \S+ 640\n")
        self.assertEqual(mon.wait(30 * SLOW), 0)

    def test_channels_the_rules_keep_from_this_client(self):
        # (tool and arguments, the channel named, what is denied): a line that says so, no
        # traceback, a failing status; readable channels beside a denied one are still served.
        hidden, guarded = PREFIX + "T:Hidden", PREFIX + "T:Guarded"
        cases = [
            (("caget", "-w", "5", hidden), hidden, "read"),
            (("caget", "-d", "CTRL_LONG", "-w", "5", hidden), hidden, "read"),
            (("caput", "-w", "5", guarded, "3"), guarded, "write"),
            (("caput", "-c", "-w", "5", hidden, "3"), hidden, "write"),
            (("camonitor", "-w", "5", hidden), hidden, "read"),
        ]
        for args, name, what in cases:
            with self.subTest(args=" ".join(args)):
                rc, out, err = self.tool(*args, timeout=30)
                self.assertNotEqual(rc, 0)
                self.assertIn("%s: %s access denied" % (name, what), err)
                self.assertNotIn("Traceback", err)
        before = epics.caget(guarded, timeout=10 * SLOW)
        self.assertEqual(self.tool("caget", "-t", "-w", "5", guarded)[1], "%d\n" % before,
                         "refused writes changed nothing")
        rc, out, err = self.tool("caget", "-w", "5", hidden, PREFIX + "Model_RBV")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"Model_RBV +Fake\n")
        self.assertIn("T:Hidden: read access denied", err)
        rc, out, err = self.tool("camonitor", "-w", "5", "-C", "1", hidden, PREFIX + "T:SizeX")
        self.assertEqual(rc, 1)
        self.assertRegex(out, r"T:SizeX +\S+ \S+ \d+\n")
        self.assertIn("T:Hidden: read access denied", err)

    def test_camonitor_ends_when_its_reader_goes(self):
        # camonitor ... | head: once the pipe is closed the next update ends it, quietly.
        env = dict(os.environ)
        env.update(casupport.client_environment())
        mon = subprocess.Popen([os.path.join(casupport.TOP, "bin", "camonitor"), "-w", "5", PREFIX + "T:SizeX"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertRegex(mon.stdout.readline(), r"T:SizeX ")
        mon.stdout.close()
        for value in (600, 620, 640):
            epics.caput(PREFIX + "T:SizeX", value, wait=True)
        self.assertEqual(mon.wait(30 * SLOW), 0)
        err = mon.stderr.read()
        mon.stderr.close()
        self.assertNotIn("Traceback", err)
        self.assertNotIn("BrokenPipe", err)


class Restart(unittest.TestCase):
    """A client reconnects when the IOC comes back."""

    def test_client_reconnects(self):
        ioc = casupport.Ioc().start()
        try:
            states = []
            p = epics.PV(PREFIX + "Model_RBV", connection_callback=lambda conn=None, **kw: states.append(conn))
            self.assertTrue(p.wait_for_connection(20 * SLOW))
            self.assertEqual(p.get(), "Fake")
            ioc.kill()
            self.assertTrue(wait_until(lambda: not p.connected, 30), "the client saw the IOC go")
            ioc = casupport.Ioc().start()
            self.assertTrue(wait_until(lambda: p.connected, 120), "and come back")
            self.assertEqual(p.get(timeout=10 * SLOW), "Fake")
            self.assertEqual(states[:2], [True, False])
            self.assertTrue(states[-1])
        finally:
            ca.clear_cache()
            ioc.stop()


class Image(IocTest):
    """The camera's image as a waveform through the image plugin, to a client monitoring it and
    the plugin's unique id while the camera acquires small frames at a rate the client keeps up
    with: every frame, in order, each of the frame's size and with its pattern."""

    ADCORE = os.path.join(casupport.TOP, "framework", "ADCore", "Db")
    before_init = [
        'NDStdArraysConfigure("Image1", 20, 0, "CAM1", 0, 0, 0, 0, 0, 1)',
        'dbLoadRecords("%s/NDStdArrays.template", "P=13GEM1:,R=image1:,PORT=Image1,'
        'NDARRAY_PORT=CAM1,ENABLED=1,TYPE=Int8,FTVL=UCHAR,NELEMENTS=65536")' % ADCORE,
    ]
    SIZE = (64, 48)
    FRAMES = 120

    def test_every_frame_in_order(self):
        sx, sy = self.SIZE
        # The simulated camera's pattern scales with the exposure: at 1 ms its frames are black.
        for name, value in (("ImageMode", "Continuous"), ("SizeX", sx), ("SizeY", sy),
                            ("AcquireTime", 0.02), ("AcquirePeriod", 0.04)):
            epics.caput(PREFIX + name, value, wait=True)
        self.assertTrue(wait_until(lambda: (epics.caget(PREFIX + "SizeX_RBV"),
                                            epics.caget(PREFIX + "SizeY_RBV")) == (sx, sy), 10))
        ids, arrays = [], []
        lock = threading.Lock()

        def on_id(value=None, **kw):
            with lock:
                ids.append(value)

        def on_array(value=None, **kw):
            # Before the first frame the waveform holds no elements.
            n = 0 if value is None else len(value)
            with lock:
                arrays.append((n, int(min(value)) if n else 0, int(max(value)) if n else 0))

        uid = pv("UniqueId_RBV", IMAGE, callback=on_id)
        data = pv("ArrayData", IMAGE, callback=on_array, auto_monitor=True)
        self.assertTrue(wait_until(lambda: ids and arrays, 10), "the first updates come at once")
        with lock:
            del arrays[:]
            first = ids[-1]
        # a continuous acquisition would hold a put with completion until it is stopped
        epics.caput(PREFIX + "Acquire", 1)
        self.assertTrue(wait_until(lambda: ids[-1] - first >= self.FRAMES, 120),
                        "frames during acquisition: %d" % (ids[-1] - first))
        epics.caput(PREFIX + "Acquire", 0, wait=True)
        self.assertTrue(wait_until(lambda: epics.caget(PREFIX + "DetectorState_RBV") == 0, 30))
        final = epics.caget(IMAGE + "UniqueId_RBV")
        self.assertTrue(wait_until(lambda: ids[-1] == final, 20 * SLOW))
        self.assertEqual(epics.caget(IMAGE + "DroppedArrays_RBV"), 0, "the plugin kept up")
        uid.clear_callbacks()
        data.clear_callbacks()
        with lock:
            seen = [i for i in ids if i > first]
            frames = list(arrays)
        self.assertEqual(seen, list(range(first + 1, final + 1)),
                         "every frame, in order: %s ... %s" % (seen[:5], seen[-5:]))
        self.assertEqual(len(frames), len(seen), "one waveform update a frame")
        self.assertEqual(epics.caget(IMAGE + "ArrayData.NORD"), sx * sy)
        for n, lo, hi in frames:
            self.assertEqual(n, sx * sy, "the frame's pixels")
            self.assertLess(lo, hi, "the camera's pattern, not a constant: %s" % frames[:10])


class TimeSeries(IocTest):
    """The statistics of each of the camera's frames as time series: the statistics plugin's
    time points through its time series port to the TS waveforms, read by the client, beside
    the statistics the client saw for each frame."""

    ADCORE = os.path.join(casupport.TOP, "framework", "ADCore", "Db")
    STATS = "13GEM1:Stats1:"
    base = "P=13GEM1:,R=Stats1:"
    before_init = [
        'NDStatsConfigure("STATS1", 50, 0, "CAM1", 0, 0, 0, 0, 0, 2)',
        'dbLoadRecords("%s/NDArrayBase.template", "%s,PORT=STATS1")' % (ADCORE, base),
        'dbLoadRecords("%s/NDPluginBase.template", "%s,PORT=STATS1,NDARRAY_PORT=CAM1,'
        'ENABLED=1")' % (ADCORE, base),
        'NDTimeSeriesConfigure("STATS1_TS", 50, 0, "STATS1", 1, 23, 0, 0, 0, 0)',
        'dbLoadRecords("%s/NDArrayBase.template", "%sTS:,PORT=STATS1_TS")' % (ADCORE, base),
        'dbLoadRecords("%s/NDPluginBase.template", "%sTS:,PORT=STATS1_TS,NDARRAY_PORT=STATS1,'
        'NDARRAY_ADDR=1,ENABLED=1")' % (ADCORE, base),
        'dbLoadRecords("%s/NDStats.template", "%s,PORT=STATS1,XSIZE=64,YSIZE=48,HIST_SIZE=16,'
        'NCHANS=64")' % (ADCORE, base),
        'dbLoadRecords("%s/tsControls.db", "%sTS:,PORT=STATS1_TS")' % (casupport.HERE, base),
    ]
    FRAMES = 12

    def test_each_frame_is_a_point(self):
        for name, value in (("ImageMode", "Multiple"), ("NumImages", self.FRAMES),
                            ("SizeX", 64), ("SizeY", 48), ("AcquireTime", 0.02),
                            ("AcquirePeriod", 0.05)):
            epics.caput(PREFIX + name, value, wait=True)
        epics.caput(self.STATS + "ComputeCentroid", 1, wait=True)
        epics.caput(self.STATS + "TS:T:NumPoints", self.FRAMES, wait=True)
        epics.caput(self.STATS + "TS:T:Acquire", 1, wait=True)
        seen = []
        lock = threading.Lock()

        def on_total(value=None, **kw):
            with lock:
                seen.append(value)

        total = pv("Total_RBV", self.STATS, callback=on_total)
        self.assertTrue(wait_until(lambda: seen, 10), "the first update comes at once")
        with lock:
            del seen[:]
        epics.caput(PREFIX + "Acquire", 1, wait=True)
        # The series is full, and so ends, at the last frame.
        self.assertTrue(wait_until(lambda: epics.caget(self.STATS + "TS:T:Acquiring") == 0, 60),
                        "points: %s" % epics.caget(self.STATS + "TS:T:CurrentPoint"))
        self.assertTrue(wait_until(lambda: len(seen) == self.FRAMES, 20))
        total.clear_callbacks()
        self.assertEqual(epics.caget(self.STATS + "DroppedArrays_RBV"), 0)
        self.assertEqual(epics.caget(self.STATS + "TS:DroppedArrays_RBV"), 0)
        series = {n: epics.caget(self.STATS + n) for n in (
            "TSTotal", "TSMeanValue", "TSMinValue", "TSMaxValue", "TSCentroidX",
            "TSTimestamp")}
        for name, values in series.items():
            self.assertEqual(len(values), self.FRAMES, name)
        with lock:
            self.assertEqual(list(series["TSTotal"]), seen, "one point a frame, in order")
        for i in range(self.FRAMES):
            self.assertAlmostEqual(series["TSTotal"][i], series["TSMeanValue"][i] * 64 * 48,
                                   delta=1e-6 * series["TSTotal"][i])
            self.assertLessEqual(series["TSMinValue"][i], series["TSMeanValue"][i])
            self.assertLessEqual(series["TSMeanValue"][i], series["TSMaxValue"][i])
            self.assertTrue(0 <= series["TSCentroidX"][i] < 64)
        stamps = list(series["TSTimestamp"])
        self.assertEqual(stamps, sorted(set(stamps)), "the frames' own times, each later")
        self.assertAlmostEqual(series["TSCentroidX"][-1],
                               epics.caget(self.STATS + "CentroidX_RBV"), places=6)


class Limits(IocTest):
    """What one client may hold: past the channel limit a channel stays unconnected, libca shows
    the server's reason, the IOC says so once, and the client's other channels are served."""

    before_init = ['epicsEnvSet("GEMLO_CAS_MAX_CHANNELS", "3")']

    CLIENT = (
        "import sys, epics\n"
        "pvs = [epics.PV(n) for n in sys.argv[2:]]\n"
        "for p in pvs: p.wait_for_connection(float(sys.argv[1]))\n"
        "print(sum(p.connected for p in pvs))\n"
        "print(sum(p.get(timeout=float(sys.argv[1])) is not None for p in pvs if p.connected))\n"
    )

    def test_channels_past_the_limit(self):
        names = [PREFIX + n for n in ("T:SizeX", "T:SizeX_RBV", "T:Acquire", "T:ImageMode")]
        env = dict(os.environ)
        env.update(casupport.client_environment())
        r = subprocess.run([sys.executable, "-c", self.CLIENT, str(10 * SLOW)] + names, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120 * SLOW)
        self.assertEqual(r.stdout.split(), ["3", "3"], r.stderr)
        self.assertIn("the most one client may open (GEMLO_CAS_MAX_CHANNELS=3)", r.stderr)
        self.assertTrue(self.ioc.wait_for("GEMLO_CAS_MAX_CHANNELS=3", 10 * SLOW))
        lines = [l for l in self.ioc.output().splitlines() if l.startswith("CAS:")]
        self.assertEqual(sum("GEMLO_CAS_MAX_CHANNELS" in l for l in lines), 1, lines)
        # Another client has a limit of its own.
        self.assertIsNotNone(pv("T:SizeX").get(timeout=10 * SLOW))


class Stall(IocTest):
    """A client that stops reading for a while (stopped with SIGSTOP) costs the IOC bounded memory
    and delays nobody; when it reads again it gets the newest value."""

    STALL = float(os.environ.get("GEMLO_CA_STALL_SECONDS", "60"))

    def test_stalled_client(self):
        epics.caput(PREFIX + "ImageMode", "Continuous", wait=True)
        epics.caput(PREFIX + "AcquirePeriod", 0.0, wait=True)
        epics.caput(PREFIX + "AcquireTime", 0.001, wait=True)
        # Many subscriptions of a large type over its one circuit, so that its socket (tens of
        # megabytes on loopback) fills within the pause.
        client = subprocess.Popen([sys.executable, os.path.join(casupport.HERE, "monitor_client.py"),
                                   PREFIX + "ArrayCounter_RBV", "2000", str(dbr.CTRL_ENUM)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = []
        threading.Thread(target=lambda: [lines.append(l.strip()) for l in client.stdout], daemon=True).start()
        try:
            self.assertTrue(wait_until(lambda: "subscribed" in lines, 30), lines)
            client.send_signal(signal.SIGSTOP)
            values = []
            counter = pv("ArrayCounter_RBV", callback=lambda value=None, **kw: values.append(value))
            epics.caput(PREFIX + "Acquire", 1)
            # The driver's buffers are in use by now; what grows after is the stalled client's.
            time.sleep(3)
            rss0 = self.ioc.resident_kib()
            peak = rss0
            end = time.time() + self.STALL
            seen = 0
            while time.time() < end:
                time.sleep(1)
                peak = max(peak, self.ioc.resident_kib())
                self.assertGreater(len(values), seen, "updates keep coming to the client that reads")
                seen = len(values)
            epics.caput(PREFIX + "Acquire", 0, wait=True)
            self.assertTrue(wait_until(lambda: epics.caget(PREFIX + "DetectorState_RBV") == 0, 30))
            final = epics.caget(PREFIX + "ArrayCounter_RBV")
            self.assertTrue(wait_until(lambda: values[-1] == final, 10))
            steps = set(b - a for a, b in zip(values, values[1:]))
            self.assertEqual(steps, {1}, "the reading client saw every value")
            self.assertLess(peak - rss0, 32 * 1024, "the IOC's memory while a client does not read")
            out = self.ioc.command("casr 1", expect="coalesced")
            self.assertRegex(out, r"coalesced updates=[1-9]", "updates were merged for the stalled client")
            client.send_signal(signal.SIGCONT)
            self.assertTrue(wait_until(lambda: ("value %d" % final) in lines, 120),
                            "the stalled client ends on the newest value: %s" % lines[-3:])
            counter.clear_callbacks()
        finally:
            client.send_signal(signal.SIGCONT)
            client.stdin.close()
            client.wait(30)



class Engine(IocTest):
    """The process database through the real client: put with completion on a busy record that
    drives the camera, a calc chain, CP links, processing order, long strings, expressions."""

    before_init = ['dbLoadRecords("%s/caEngine.db", "P=13GEM1:,R=cam1:,PORT=CAM1")' % casupport.HERE]

    def acquire_with_completion(self, mode, n):
        self.assertTrue(pv("ImageMode").put(mode, wait=True, timeout=20 * SLOW))
        self.assertTrue(pv("NumImages").put(n, wait=True, timeout=20 * SLOW))
        self.assertTrue(pv("AcquirePeriod").put(0.2, wait=True, timeout=20 * SLOW))
        counter = pv("ArrayCounter_RBV")
        before = counter.get(use_monitor=False)
        seen = [before]
        counter.add_callback(lambda value=None, **kw: seen.append(value))
        done = []
        busy = pv("E:Acquire")
        # No CA call inside the callback (it runs in the client's context): note the newest
        # count the monitor had delivered by then.
        busy.put(1, wait=False, use_complete=True, callback=lambda **kw: done.append(seen[-1]))
        self.assertTrue(wait_until(lambda: done, 120), "the put with completion never completed")
        counter.clear_callbacks()
        # Not before the end: the last frames were counted (the monitor may lag by one update
        # behind the reply); and the camera took no more after it.
        self.assertGreaterEqual(done[0] - before, n - 1, "completed before the acquisition ended")
        self.assertEqual(counter.get(use_monitor=False) - before, n)
        self.assertEqual(busy.get(use_monitor=False), 0)
        self.assertEqual(epics.caget(PREFIX + "Acquire_RBV", use_monitor=False), 0, "the driver had ended")

    def test_put_with_completion_on_a_busy_record_lasts_the_acquisition(self):
        self.acquire_with_completion("Multiple", 5)
        self.acquire_with_completion("Single", 1)

    def test_a_calc_chain_computes_a_frame_rate(self):
        self.assertTrue(pv("ImageMode").put("Continuous", wait=True, timeout=20 * SLOW))
        self.assertTrue(pv("AcquirePeriod").put(0.1, wait=True, timeout=20 * SLOW))
        pv("Acquire").put(1, wait=True, timeout=20 * SLOW)
        try:
            shown = pv("E:RateShown")
            # The rate over one second of frames 0.1 s apart: about 10 (a loaded machine may lose
            # a few), and the chain passed it along.
            self.assertTrue(wait_until(lambda: shown.get(use_monitor=False) >= 3, 60), shown.get())
            self.assertLessEqual(shown.get(use_monitor=False), 12)
            self.assertEqual(shown.get(use_monitor=False), pv("E:Rate").get(use_monitor=False))
        finally:
            pv("Acquire").put(0, wait=True, timeout=20 * SLOW)

    def test_cp_links_follow_their_source(self):
        follower = pv("E:Follower")
        for v in (4, 9, -3):
            self.assertTrue(pv("E:Source").put(v, wait=True, timeout=20 * SLOW))
            self.assertTrue(wait_until(lambda: follower.get(use_monitor=False) == v, 20), follower.get())

    def test_fanout_and_seq_process_their_links_in_order(self):
        self.assertTrue(pv("E:Fan.PROC").put(1, wait=True, timeout=20 * SLOW))
        self.assertEqual([epics.caget(PREFIX + "E:T%d" % i, use_monitor=False) for i in (2, 0, 1)], [1, 2, 3])
        # The seq's groups run after their delays; the put completes after the last.
        self.assertTrue(pv("E:Seq.PROC").put(1, wait=True, timeout=20 * SLOW))
        self.assertEqual([epics.caget(PREFIX + "E:S%d" % i, use_monitor=False) for i in (1, 0)], [4, 5])

    def test_two_hundred_characters_through_long_strings_and_a_char_waveform(self):
        text = "".join(chr(ord("a") + i % 26) for i in range(200))
        self.assertTrue(pv("E:LongOut.VAL$").put(text, wait=True, timeout=20 * SLOW))
        self.assertEqual(pv("E:LongIn.VAL$").get(as_string=True, use_monitor=False), text)
        self.assertEqual(pv("E:Chars").get(as_string=True, use_monitor=False), text)
        chars = pv("E:LongIn").get(use_monitor=False)
        self.assertEqual(len(chars), 201, "the characters and the NUL")

    def test_a_bad_expression_leaves_the_calc_invalid(self):
        expr = pv("E:Expr")
        self.assertTrue(pv("E:Expr.PROC").put(1, wait=True, timeout=20 * SLOW))
        self.assertEqual(expr.get(use_monitor=False), 2)
        pv("E:Expr.CALC").put("1+*", wait=True, timeout=20 * SLOW)
        self.assertEqual(epics.caget(PREFIX + "E:Expr.CALC", use_monitor=False), "1+*", "the text stays")
        self.assertTrue(pv("E:Expr.PROC").put(1, wait=True, timeout=20 * SLOW))
        m = expr.get_with_metadata(form="time", use_monitor=False, timeout=10 * SLOW)
        self.assertEqual((m["status"], m["severity"]), (12, 3), "CALC / INVALID")
        self.assertEqual(m["value"], 2, "the value stays")

if __name__ == "__main__":
    unittest.main(verbosity=2)
