"""Clients written for the platform against the demo IOC as shipped (iocBoot/iocGemlo/st.cmd):
pyepics' area detector device classes, puts with completion on the busy records, the rate calc,
ADBase's trigger mode, long paths through character waveforms, h5py reading a capture, and a
plugin loaded by dbLoadTemplate. Run one class: test_adcore.py ClassName."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casupport  # noqa: E402
from casupport import SLOW, wait_until  # noqa: E402

epics = casupport.import_epics()
from epics import ca, devices  # noqa: E402

CAM = "13GEM1:cam1:"
HDF = "13GEM1:HDF1:"
TIFF = "13GEM1:TIFF1:"
IMAGE = "13GEM1:image1:"
STATS = "13GEM1:Stats1:"
UDF_ALARM = 17

# A second TIFF writer, loaded from a substitution file as a user's start-up script would.
SUBSTITUTIONS = """file "NDFileTIFF.template" {
pattern {P, R, PORT, NDARRAY_PORT}
{"13GEM1:", "TIFF2:", "FileTIFF2", "CAM1"}
}
"""


def put(name, value, timeout=30):
    if epics.caput(name, value, wait=True, timeout=timeout * SLOW) != 1:
        raise AssertionError("put %s = %r did not complete" % (name, value))


def get(name, **kw):
    v = epics.caget(name, timeout=10 * SLOW, **kw)
    if v is None:
        raise AssertionError("%s did not answer" % name)
    return v


class ShippedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ioc = casupport.ShippedIoc().start()

    @classmethod
    def tearDownClass(cls):
        ca.clear_cache()
        cls.ioc.stop()

    def setUp(self):
        put(CAM + "Acquire", 0)
        put(CAM + "WaitForPlugins", 0)

    def acquire(self, mode, n=1, period=0.2):
        put(CAM + "ImageMode", mode)
        put(CAM + "NumImages", n)
        put(CAM + "AcquirePeriod", period)


class Devices(ShippedTest):
    """pyepics' device classes connect every record they ask for that the platform has."""

    def connected(self, device):
        names = [device._prefix + a for a in device._pvs]
        for p in device._pvs.values():
            p.wait_for_connection(20 * SLOW)
        return {n for n in names if not epics.PV(n).connected}

    def test_every_pv(self):
        cases = [
            (devices.AD_Camera(CAM), set()),
            (devices.AD_FilePlugin(TIFF), set()),
            (devices.AD_FilePlugin(HDF), set()),
            # UniqueId without _RBV is no record of the platform's templates.
            (devices.AD_ImagePlugin(IMAGE), {IMAGE + "UniqueId"}),
        ]
        for device, absent in cases:
            with self.subTest(device=type(device).__name__, prefix=device._prefix):
                self.assertEqual(self.connected(device), absent)


class Completion(ShippedTest):
    """A put with completion to Acquire returns when the acquisition has ended."""

    def test_single_and_multiple(self):
        for mode, n in (("Single", 1), ("Multiple", 5)):
            with self.subTest(mode=mode):
                self.acquire(mode, n, 0.2)
                before = get(CAM + "ArrayCounter_RBV")
                put(CAM + "Acquire", 1, timeout=30)
                # read after the completion: every image is there already, and no more come
                self.assertEqual(get(CAM + "ArrayCounter_RBV"), before + n)
                self.assertEqual(get(CAM + "NumImagesCounter_RBV"), n)
                self.assertEqual(get(CAM + "Acquire_RBV"), 0)
                self.assertEqual(get(CAM + "AcquireBusy"), 0)
                self.assertEqual(get(CAM + "DetectorState_RBV", as_string=True), "Idle")

    def test_stop_completes_the_put(self):
        self.acquire("Continuous", 1, 0.05)
        done = []
        t = threading.Thread(target=lambda: done.append(epics.caput(CAM + "Acquire", 1, wait=True,
                                                                   timeout=60 * SLOW)))
        t.start()
        self.assertTrue(wait_until(lambda: get(CAM + "ArrayCounter_RBV") > 0 and
                                   get(CAM + "Acquire_RBV") == 1, 20))
        self.assertEqual(done, [], "a continuous acquisition holds the put")
        epics.caput(CAM + "Acquire", 0)
        t.join(30 * SLOW)
        self.assertEqual(done, [1])
        self.assertEqual(get(CAM + "AcquireBusy"), 0)

    def test_wait_for_plugins(self):
        # Statistics of every kind on large frames: a plugin slower than the camera.
        put(STATS + "EnableCallbacks", 1)
        for r in ("ComputeStatistics", "ComputeCentroid", "ComputeProfiles", "ComputeHistogram"):
            put(STATS + r, 1)
        put(CAM + "SizeX", get(CAM + "MaxSizeX_RBV"))
        put(CAM + "SizeY", get(CAM + "MaxSizeY_RBV"))
        put(CAM + "WaitForPlugins", 1)
        self.acquire("Multiple", 10, 0.0)
        queued = []
        q = epics.PV(CAM + "NumQueuedArrays", callback=lambda value=None, **kw: queued.append(value))
        self.assertTrue(q.wait_for_connection(20 * SLOW))
        before, seen = get(CAM + "ArrayCounter_RBV"), get(STATS + "ArrayCounter_RBV")
        put(CAM + "Acquire", 1, timeout=120)
        # at the completion the plugin has processed the last array, and none waits
        self.assertEqual(get(CAM + "ArrayCounter_RBV"), before + 10)
        self.assertEqual(get(STATS + "ArrayCounter_RBV"), seen + 10)
        self.assertEqual(get(CAM + "NumQueuedArrays"), 0)
        self.assertGreater(max(queued), 0, "arrays were counted while queued")
        q.clear_callbacks()
        put(STATS + "EnableCallbacks", 0)


class Files(ShippedTest):
    def test_capture_completes_when_the_file_holds_the_frames(self):
        import h5py
        self.acquire("Continuous", 1, 0.05)
        put(HDF + "EnableCallbacks", 1)
        put(HDF + "FileWriteMode", "Capture")
        put(HDF + "NumCapture", 10)
        put(HDF + "AutoSave", 1)
        epics.caput(CAM + "Acquire", 1)
        # a capture takes its shape from an array the plugin has had
        self.assertTrue(wait_until(lambda: get(HDF + "ArrayCounter_RBV") > 0, 20))
        put(HDF + "Capture", 1, timeout=60)
        name = get(HDF + "FullFileName_RBV", as_string=True)
        with h5py.File(name, "r") as f:
            data = f["entry/data/data"]
            self.assertEqual(data.shape[0], 10)
        self.assertEqual(get(HDF + "Capture_RBV"), 0)
        self.assertEqual(get(HDF + "WriteStatus"), 0)
        put(CAM + "Acquire", 0)
        put(HDF + "EnableCallbacks", 0)

    def test_long_path_and_name_end_to_end(self):
        base = self.ioc.dir
        path = base + "/" + "p" * (200 - len(base) - 1)
        self.assertEqual(len(path), 200)
        os.makedirs(path)
        name = "n" * 200
        self.acquire("Single")
        put(TIFF + "EnableCallbacks", 1)
        put(TIFF + "FileWriteMode", "Single")
        put(TIFF + "AutoSave", 1)
        put(TIFF + "AutoIncrement", 0)
        put(TIFF + "FilePath", path)
        put(TIFF + "FileName", name)
        put(TIFF + "FileTemplate", "%s%s.tif")
        self.assertEqual(get(TIFF + "FilePath_RBV", as_string=True), path + "/")
        self.assertEqual(get(TIFF + "FileName_RBV", as_string=True), name)
        self.assertEqual(get(TIFF + "FilePathExists_RBV"), 1)
        put(CAM + "Acquire", 1)
        want = path + "/" + name + ".tif"
        self.assertTrue(wait_until(lambda: get(TIFF + "FullFileName_RBV", as_string=True) == want, 20))
        self.assertTrue(wait_until(lambda: os.path.exists(want), 20))
        # WriteFile writes the plugin's newest array (kept while AutoSave is No), and its put
        # returns once the file is closed
        os.unlink(want)
        put(TIFF + "AutoSave", 0)
        seen = get(TIFF + "ArrayCounter_RBV")
        put(CAM + "Acquire", 1)
        self.assertTrue(wait_until(lambda: get(TIFF + "ArrayCounter_RBV") > seen, 20))
        self.assertFalse(os.path.exists(want))
        put(TIFF + "WriteFile", 1)
        self.assertTrue(os.path.exists(want), get(TIFF + "WriteMessage", as_string=True))
        put(TIFF + "EnableCallbacks", 0)


class Records(ShippedTest):
    def test_array_rate(self):
        self.acquire("Continuous", 1, 0.05)
        counts = []
        c = epics.PV(CAM + "ArrayCounter_RBV", form="time",
                     callback=lambda value=None, timestamp=None, **kw: counts.append((timestamp, value)))
        self.assertTrue(c.wait_for_connection(20 * SLOW))
        r = epics.PV(CAM + "ArrayRate_RBV", form="time")
        self.assertTrue(r.wait_for_connection(20 * SLOW))
        epics.caput(CAM + "Acquire", 1)
        time.sleep(3)  # running at its rate before the window starts
        # every processing of the rate (once a second) in a row: the windows tile the time
        rates = []
        end = time.time() + 120 * SLOW
        while len(rates) < 21 and time.time() < end:
            v = r.get_with_metadata(form="time", use_monitor=False)
            if v and (not rates or v["timestamp"] != rates[-1][0]):
                rates.append((v["timestamp"], v["value"]))
            time.sleep(0.1)
        put(CAM + "Acquire", 0)
        self.assertEqual(len(rates), 21)
        steps = [b[0] - a[0] for a, b in zip(rates, rates[1:])]
        self.assertTrue(all(s < 1.5 for s in steps), "no processing missed: %s" % steps)
        (t0, _), (t1, _) = rates[0], rates[-1]
        # the frames in the same span, from the counter's own time stamps
        n0 = max(v for t, v in counts if t <= t0)
        n1 = max(v for t, v in counts if t <= t1)
        frame_rate = (n1 - n0) / (t1 - t0)
        mean = sum(v for _, v in rates[1:]) / (len(rates) - 1)
        self.assertAlmostEqual(mean, frame_rate, delta=0.01 * frame_rate)
        c.clear_callbacks()

    def test_trigger_mode_by_number_and_string(self):
        put(CAM + "ReadFeatures", 1)
        for value, state, camera in ((1, "External", "On"), ("Internal", "Internal", "Off"),
                                     ("External", "External", "On"), (0, "Internal", "Off")):
            with self.subTest(value=value):
                put(CAM + "TriggerMode", value)
                self.assertEqual(get(CAM + "TriggerMode_RBV", as_string=True), state)
                self.assertTrue(wait_until(
                    lambda: get(CAM + "GCTriggerMode_RBV", as_string=True) == camera, 20))
        # a state the menu does not have is refused, and the mode stays
        epics.caput(CAM + "TriggerMode", 2, wait=True)
        self.assertEqual(get(CAM + "TriggerMode_RBV", as_string=True), "Internal")


    def test_shutter_by_epics_pv(self):
        # the camera has no shutter output of its own: that mode is refused, and the mode stays
        epics.caput(CAM + "ShutterMode", "Detector output", wait=True)
        self.assertEqual(get(CAM + "ShutterMode_RBV", as_string=True), "None")
        # a shutter of the site's, here the camera's own counter written through a link
        put(CAM + "ShutterMode", "EPICS PV")
        put(CAM + "ShutterOpenEPICS.OUT", CAM + "ArrayCounter PP")
        put(CAM + "ShutterOpenEPICS.OCAL", "42")
        put(CAM + "ShutterCloseEPICS.OUT", CAM + "ArrayCounter PP")
        put(CAM + "ShutterCloseEPICS.OCAL", "7")
        try:
            for control, state, counter in (("Open", "Open", 42), ("Close", "Closed", 7)):
                with self.subTest(control=control):
                    put(CAM + "ShutterControl", control)
                    self.assertEqual(get(CAM + "ShutterControl_RBV", as_string=True), control)
                    self.assertTrue(wait_until(
                        lambda: get(CAM + "ShutterControlEPICS", as_string=True) == state, 10))
                    self.assertTrue(wait_until(lambda: get(CAM + "ArrayCounter_RBV") == counter, 10))
        finally:
            put(CAM + "ShutterMode", "None")

    def test_statistics_reset_and_cursor_limits(self):
        put(STATS + "EnableCallbacks", 1)
        put(STATS + "ComputeProfiles", 1)
        self.acquire("Single")
        seen = get(STATS + "ArrayCounter_RBV")
        put(CAM + "Acquire", 1)
        self.assertTrue(wait_until(lambda: get(STATS + "ArrayCounter_RBV") > seen, 20))
        self.assertTrue(wait_until(lambda: get(STATS + "MaxValue_RBV") > 0, 10))
        # the cursor's sliders end where the profiles do
        self.assertEqual(get(STATS + "CursorX.HOPR"), get(STATS + "ProfileSizeX_RBV"))
        self.assertEqual(get(STATS + "CursorY.HOPR"), get(STATS + "ProfileSizeY_RBV"))
        put(STATS + "Reset.PROC", 1)
        for r in ("MaxValue_RBV", "Total_RBV", "CentroidX_RBV", "HistEntropy_RBV"):
            self.assertTrue(wait_until(lambda: get(STATS + r) == 0, 10), r)
        put(STATS + "ComputeProfiles", 0)
        put(STATS + "EnableCallbacks", 0)

    def test_pre_allocated_buffers_wait_in_the_pool(self):
        # a plugin that has had no array has no shape to allocate: refused, and the put ends
        epics.caput(TIFF + "PreAllocBuffers", 1, wait=True, timeout=20 * SLOW)
        self.assertEqual(get(TIFF + "PreAllocBuffers"), 0)
        self.acquire("Single")
        put(CAM + "Acquire", 1)
        put(CAM + "EmptyFreeList", 1)
        put(CAM + "NumPreAllocBuffers", 7)
        self.assertEqual(get(CAM + "NumPreAllocBuffers_RBV"), 7)
        put(CAM + "PreAllocBuffers", 1)
        # at the completion the buffers are in the pool, free, with the memory they take
        self.assertTrue(wait_until(lambda: get(CAM + "PoolFreeBuffers") >= 7, 5))
        self.assertGreater(get(CAM + "PoolUsedMem"), 0)
        self.assertEqual(get(CAM + "PreAllocBuffers"), 0)


class Loading(unittest.TestCase):
    """The templates as a start-up script loads them, by dbLoadRecords and dbLoadTemplate: no
    record of theirs is left without a value once the IOC runs."""

    def test_no_record_undefined(self):
        ioc = casupport.ShippedIoc()
        subs = os.path.join(ioc.dir, "plugins.substitutions")
        with open(subs, "w") as f:
            f.write(SUBSTITUTIONS)
        ioc.before_init = ['NDFileTIFFConfigure("FileTIFF2", 20, 0, "$(PORT)", 0)',
                           'dbLoadTemplate("%s")' % subs]
        ioc.start()
        try:
            out = ioc.command("dbl", expect=r"13GEM1:TIFF2:FileName_RBV")
            names = sorted({l.strip() for l in out.split("\n")
                            if l.strip().startswith("13GEM1:") and " " not in l.strip()})
            prefixes = (CAM, IMAGE, STATS, TIFF, HDF, "13GEM1:TIFF2:")
            names = [n for n in names if n.startswith(prefixes)]
            self.assertGreater(len([n for n in names if n.startswith("13GEM1:TIFF2:")]), 100)
            pvs = [epics.PV(n, form="time") for n in names]
            for p in pvs:
                p.wait_for_connection(20 * SLOW)
            self.assertEqual([p.pvname for p in pvs if not p.connected], [])
            time.sleep(2.5)  # the rate calcs scan once a second
            undefined, checked = [], 0
            for p in pvs:
                v = p.get(timeout=10 * SLOW, use_monitor=False)
                # Records only a client processes (Passive, no PINI) have no value before it does,
                # nor has a numeric array (not a string) that has had no array yet.
                passive = get(p.pvname + ".SCAN", as_string=True) == "Passive" and \
                    get(p.pvname + ".PINI", as_string=True) == "NO"
                empty = p.nelm > 1 and (v is None or len(v) == 0) and \
                    get(p.pvname + ".FTVL", as_string=True) != "CHAR"
                if passive or empty:
                    continue
                checked += 1
                if p.status == UDF_ALARM:
                    undefined.append(p.pvname)
            self.assertGreater(checked, 0.75 * len(pvs))
            self.assertEqual(undefined, [], "\n".join(undefined))
        finally:
            ca.clear_cache()
            ioc.stop()


if __name__ == "__main__":
    unittest.main()
