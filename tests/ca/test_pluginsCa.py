"""The circular buffer, codec, attribute and JPEG plugins of the IOC application through their
records, with the real client (pyepics over libca) and the simulated camera: made by their
configure commands in the start-up script, their templates loaded as a beamline loads them."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casupport  # noqa: E402
from casupport import PREFIX, SLOW, wait_until  # noqa: E402

epics = casupport.import_epics()
from epics import ca  # noqa: E402

P = "13GEM1:"
ADCORE = os.path.join(casupport.TOP, "framework", "ADCore", "Db")


def plugin(configure, port, r, source, template, extra=""):
    lines = [configure,
             'dbLoadRecords("%s/NDArrayBase.template", "P=%s,R=%s,PORT=%s")' % (ADCORE, P, r, port),
             'dbLoadRecords("%s/NDPluginBase.template", "P=%s,R=%s,PORT=%s,NDARRAY_PORT=%s,ENABLED=1")'
             % (ADCORE, P, r, port, source)]
    if template:
        lines.append('dbLoadRecords("%s/%s.template", "P=%s,R=%s,PORT=%s%s")'
                     % (ADCORE, template, P, r, port, extra))
    return lines


def caget(name, **kw):
    return epics.caget(P + name, timeout=10 * SLOW, **kw)


def caput(name, value):
    return epics.caput(P + name, value, wait=True, timeout=10 * SLOW)


class Plugins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        before = (plugin('NDCircularBuffConfigure("CB1", 20, 0, "CAM1", 0, 20, 0)', "CB1", "CB1:", "CAM1",
                         "NDCircularBuff", ",PRECOUNT=3,POSTCOUNT=2")
                  + plugin('NDAttrConfigure("ATTR1", 20, 0, "CB1", 0, 8, 0, 0, 0, 0)', "ATTR1", "Attr1:", "CB1",
                           "NDAttribute")
                  + ['dbLoadRecords("%s/NDAttributeN.template", "P=%s,R=Attr1:1:,PORT=ATTR1,ADDR=0")' % (ADCORE, P)]
                  + plugin('NDCodecConfigure("CODEC1", 20, 0, "CAM1", 0, 0, 0, 0, 0, 2)', "CODEC1", "Codec1:",
                           "CAM1", "NDCodec")
                  + plugin('NDFileJPEGConfigure("FileJPEG1", 20, 0, "CAM1", 0)', "FileJPEG1", "JPEG1:", "CAM1",
                           "NDFileJPEG"))
        cls.ioc = casupport.Ioc(before_init=before).start()

    @classmethod
    def tearDownClass(cls):
        ca.clear_cache()
        cls.ioc.stop()

    def acquire(self, mode, count=1):
        for name, value in (("ImageMode", mode), ("NumImages", count), ("SizeX", 64), ("SizeY", 48),
                            ("AcquireTime", 0.01), ("AcquirePeriod", 0.02)):
            epics.caput(PREFIX + name, value, wait=True)
        epics.caput(PREFIX + "Acquire", 1, wait=True)

    def stop(self):
        epics.caput(PREFIX + "Acquire", 0, wait=True)
        self.assertTrue(wait_until(lambda: epics.caget(PREFIX + "DetectorState_RBV") == 0, 30))

    def test_1_attributes_file_status_and_message(self):
        good = os.path.join(self.ioc.dir, "good.xml")
        with open(good, "w") as f:
            f.write('<Attributes>\n<Attribute name="Where" type="CONST" source="hutch"/>\n</Attributes>\n')
        bad = os.path.join(self.ioc.dir, "bad.xml")
        with open(bad, "w") as f:
            f.write('<Attributes>\n\n<Attribute name="X" type="NOPE" source="1"/>\n</Attributes>\n')
        # The IOC runs in its directory: names relative to it fit the 40-character record.
        caput("Codec1:NDAttributesFile", "good.xml")
        self.assertEqual(caget("Codec1:NDAttributesStatus", as_string=True), "Attributes file OK")
        caput("Codec1:NDAttributesFile", "bad.xml")
        self.assertEqual(caget("Codec1:NDAttributesStatus", as_string=True), "XML syntax error")
        self.assertIn(":3: attribute X: unknown type", caget("Codec1:NDAttributesMessage", as_string=True))
        caput("Codec1:NDAttributesFile", "none.xml")
        self.assertEqual(caget("Codec1:NDAttributesStatus", as_string=True), "File not found")

    def test_2_circular_buffer_around_a_soft_trigger(self):
        caput("Attr1:1:AttrName", "NDArrayUniqueId")
        caput("Attr1:Reset", 1)
        self.assertEqual(caget("CB1:PreCount_RBV"), 3)
        caput("CB1:Capture", 1)
        self.acquire("Continuous")
        self.assertTrue(wait_until(lambda: caget("CB1:StatusMessage") == "Buffer Wrapping", 30),
                        caget("CB1:StatusMessage"))
        self.assertEqual(caget("CB1:CurrentQty_RBV"), 3)
        caput("CB1:Trigger", 1)
        self.assertTrue(wait_until(lambda: caget("CB1:Capture_RBV") == 0, 30))
        self.stop()
        self.assertEqual(caget("CB1:StatusMessage"), "Acquisition Completed")
        self.assertEqual(caget("CB1:ActualTriggerCount_RBV"), 1)
        # Three before and two from the trigger, one after the other: their ids sum to 5 a + 10.
        self.assertTrue(wait_until(lambda: caget("Attr1:ArrayCounter_RBV") == 5, 10))
        last = caget("Attr1:1:Value_RBV")
        self.assertEqual(caget("Attr1:1:ValueSum_RBV"), 5 * (last - 4) + 10)
        self.assertEqual(caget("CB1:DroppedArrays_RBV"), 0)

    def test_3_codec_and_jpeg_file(self):
        caput("Codec1:Compressor", "LZ4")
        caput("JPEG1:FilePath", self.ioc.dir)
        caput("JPEG1:FileName", "pic")
        caput("JPEG1:AutoSave", 1)
        caput("JPEG1:JPEGQuality", 90)
        self.acquire("Single")
        self.assertTrue(wait_until(lambda: caget("Codec1:ArrayCounter_RBV") >= 1, 30))
        self.assertTrue(wait_until(lambda: caget("JPEG1:WriteStatus") == 0 and
                                   caget("JPEG1:FullFileName_RBV", as_string=True).endswith(".jpg"), 30))
        self.assertEqual(caget("Codec1:CodecStatus", as_string=True), "Success")
        self.assertGreater(caget("Codec1:CompFactor_RBV"), 1.0)
        self.assertEqual(caget("Codec1:PluginType_RBV"), "NDPluginCodec")
        path = caget("JPEG1:FullFileName_RBV", as_string=True)
        from PIL import Image
        with Image.open(path) as img:
            self.assertEqual((img.format, img.size, img.mode), ("JPEG", (64, 48), "L"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
