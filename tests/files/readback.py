#!/usr/bin/env python3
"""Reads a file the writers made with readers the project did not write (tifffile, h5py with
hdf5plugin) and compares it with what the test expected, given as JSON:

    readback.py tiff FILE EXPECTED.json
    readback.py tiffs DIR EXPECTED.json    (every file named in EXPECTED's "files", by name)
    readback.py h5 FILE EXPECTED.json      (add --swmr to open it as an SWMR reader)
    readback.py h5crash FILE EXPECTED.json (what a writer killed mid-stream left, --swmr too)

Pixels are compared through a position-weighted sum of the elements as unsigned integers of
their width (the same sum the C++ side computes over the array it sent). Prints what differs and
exits 1, or prints "ok" and a summary and exits 0."""
import json
import math
import sys

import numpy as np

WEIGHT_MOD = 65521


def weighted_sum(a):
    flat = np.ascontiguousarray(a).ravel()
    unsigned = flat.view(np.dtype("u%d" % flat.dtype.itemsize)).astype(np.uint64)
    weights = (np.arange(flat.size, dtype=np.uint64) % WEIGHT_MOD) + np.uint64(1)
    with np.errstate(over="ignore"):
        return int((unsigned * weights).sum(dtype=np.uint64))


class Checker:
    def __init__(self):
        self.problems = []

    def eq(self, what, got, want):
        if got != want:
            self.problems.append("%s: got %r, want %r" % (what, got, want))

    def close(self, what, got, want):
        if abs(float(got) - float(want)) > 1e-6 * max(1.0, abs(float(want))):
            self.problems.append("%s: got %r, want %r" % (what, got, want))

    def finish(self, summary):
        if self.problems:
            for p in self.problems[:40]:
                print(p)
            sys.exit(1)
        print("ok " + summary)


def check_tiff(path, exp, c=None, what=""):
    import tifffile

    alone = c is None
    if alone:
        c = Checker()
    else:
        c = Prefixed(c, what)
    with tifffile.TiffFile(path) as tf:
        page = tf.pages[0]
        a = page.asarray()
        tags = {}
        for t in page.tags.values():
            v = t.value
            # Per-sample tags of a colour image come as one value per sample.
            if isinstance(v, tuple) and v and all(x == v[0] for x in v):
                v = v[0]
            tags[t.code] = v
    if exp.get("order") == "rgb2":  # [X,3,Y] in memory is (Y,3,X); the planes come as (3,Y,X)
        a = a.transpose(1, 0, 2)
    c.eq("shape", list(a.shape), exp["shape"])
    c.eq("dtype", str(a.dtype), exp["dtype"])
    c.eq("pixels", weighted_sum(a), exp["sum"])
    c.eq("samples per pixel", tags.get(277, 1), exp["samples"])
    c.eq("photometric", int(tags.get(262)), exp["photometric"])
    c.eq("planar config", int(tags.get(284, 1)), exp["planar"])
    c.eq("sample format", int(tags.get(339, 1)), exp["sampleformat"])
    c.eq("software", tags.get(305), "EPICS areaDetector")
    c.eq("make", tags.get(271), exp.get("make", "Unknown"))
    c.eq("model", tags.get(272), exp.get("model", "Unknown"))
    c.eq("unique id", tags.get(65001), exp["uid"])
    c.close("time stamp", tags.get(65000), exp["ts"])
    c.eq("EPICS seconds", tags.get(65002), exp["sec"])
    c.eq("EPICS nanoseconds", tags.get(65003), exp["nsec"])
    attrs = {}
    code = 65010
    while code in tags:
        name, _, value = str(tags[code]).partition(":")
        attrs[name] = value
        code += 1
    for name, value in exp.get("attrs", {}).items():
        c.eq("attribute " + name, attrs.get(name), value)
    for name in exp.get("absent", []):
        c.eq("attribute %s present" % name, name in attrs, False)
    if "description" in exp:
        c.eq("image description", tags.get(270), exp["description"])
    if alone:
        c.finish("%s %s uid %s" % (list(a.shape), a.dtype, tags.get(65001)))


class Prefixed:
    """A Checker whose problems name the file they are about."""

    def __init__(self, checker, what):
        self.checker, self.what = checker, what

    def eq(self, what, got, want):
        self.checker.eq(self.what + ": " + what, got, want)

    def close(self, what, got, want):
        self.checker.close(self.what + ": " + what, got, want)


def check_tiffs(directory, exp):
    import os

    c = Checker()
    for name, one in sorted(exp["files"].items()):
        try:
            check_tiff(os.path.join(directory, name), one, c, name)
        except Exception as e:  # a file tifffile cannot read is a finding, not a crash
            c.problems.append("%s: %s" % (name, e))
    c.finish("%d files" % len(exp["files"]))


def check_h5_crash(path, exp, swmr):
    """A stream whose writer was killed: the file opens, its unique ids are the first ones sent,
    in order, at least min_frames of them, and every frame the image dataset holds (which an
    SWMR writer may flush ahead of the ids) has the pixels and time stamps sent with it."""
    import h5py

    c = Checker()
    kw = {"swmr": True} if swmr else {}
    with h5py.File(path, "r", **kw) as f:
        d = f["entry/instrument/detector/data"]
        nda = f["entry/instrument/NDAttributes"]
        sent = exp["frames"]
        uids = [int(u) for u in nda["NDArrayUniqueId"][()]]
        c.eq("unique ids", uids, [fr["uid"] for fr in sent[:len(uids)]])
        if len(uids) < exp["min_frames"]:
            c.problems.append("%d frames, %d were flushed before the kill" % (len(uids), exp["min_frames"]))
        c.eq("frame shape", list(d.shape[1:]), exp["shape"])
        if not len(uids) <= d.shape[0] <= len(sent):
            c.problems.append("%d frames for %d ids, %d sent" % (d.shape[0], len(uids), len(sent)))
        for k in range(min(d.shape[0], len(sent))):
            c.eq("pixels of frame %d" % k, weighted_sum(d[k]), sent[k]["sum"])
        for k in range(len(uids)):
            c.close("time stamp of frame %d" % k, nda["NDArrayTimeStamp"][k], sent[k]["ts"])
            c.eq("EPICS seconds of frame %d" % k, int(nda["NDArrayEpicsTSSec"][k]), sent[k]["sec"])
        frames = d.shape[0]
    c.finish("%d frames, %d ids" % (frames, len(uids)))


def check_h5(path, exp, swmr):
    import h5py

    try:
        import hdf5plugin  # noqa: F401  (registers the filters h5py's own build lacks)
    except Exception:
        pass
    c = Checker()
    kw = {"libver": "latest", "swmr": True} if swmr else {}
    with h5py.File(path, "r", **kw) as f:
        for group, nx in (("entry", "NXentry"), ("entry/instrument", "NXinstrument"),
                          ("entry/instrument/detector", "NXdetector"),
                          ("entry/instrument/NDAttributes", "NXcollection"),
                          ("entry/data", "NXdata")):
            cls = f[group].attrs.get("NX_class")
            c.eq(group + " NX_class", cls.decode() if isinstance(cls, bytes) else cls, nx)
        d = f["entry/data/data"]
        c.eq("hard link", d.id == f["entry/instrument/detector/data"].id, True)
        c.eq("signal", int(d.attrs.get("signal", 0)), 1)
        c.eq("dataset shape", list(d.shape), exp["shape"])
        c.eq("dtype", str(d.dtype), exp["dtype"])
        if "chunks" in exp:
            c.eq("chunks", list(d.chunks), exp["chunks"])
        if "filter" in exp:
            filters = d.id.get_create_plist()
            ids = [filters.get_filter(i)[0] for i in range(filters.get_nfilters())]
            c.eq("filters", ids, [exp["filter"]] if exp["filter"] else [])
            if "filter_value" in exp:  # [n, value]: the first filter's n-th client value
                n, want = exp["filter_value"]
                c.eq("filter value %d" % n, int(filters.get_filter(0)[2][n]), want)
        if "align" in exp:
            for k in range(d.id.get_num_chunks()):
                at = d.id.get_chunk_info(k).byte_offset
                if at % exp["align"]:
                    c.problems.append("chunk %d at %d, not on a multiple of %d" % (k, at, exp["align"]))
        if exp.get("compressed"):
            raw = d.size * d.dtype.itemsize
            stored = d.id.get_storage_size()
            if not stored < raw:
                c.problems.append("stored %d bytes of %d: not compressed" % (stored, raw))
        nda = f["entry/instrument/NDAttributes"]
        multi = exp.get("multi", True)
        frames = exp["frames"]
        uids = list(nda["NDArrayUniqueId"][()]) if "NDArrayUniqueId" in nda else []
        by_uid = {}
        for k, u in enumerate(uids):
            by_uid[int(u)] = k
        if not exp.get("partial"):
            c.eq("frames in file", len(uids), len(frames))
        for fr in frames:
            k = by_uid.get(fr["uid"])
            if k is None:
                if not exp.get("partial"):
                    c.problems.append("unique id %d not in the file" % fr["uid"])
                continue
            img = d[k] if multi else d[()]
            c.eq("pixels of uid %d" % fr["uid"], weighted_sum(img), fr["sum"])
            c.close("time stamp of uid %d" % fr["uid"], nda["NDArrayTimeStamp"][k], fr["ts"])
            c.eq("EPICS seconds of uid %d" % fr["uid"], int(nda["NDArrayEpicsTSSec"][k]), fr["sec"])
            c.eq("EPICS nanoseconds of uid %d" % fr["uid"], int(nda["NDArrayEpicsTSnSec"][k]), fr["nsec"])
        for name, values in exp.get("attrs", {}).items():
            if name == "ColorMode":
                ds = f["entry/instrument/detector/NDAttributes/ColorMode"]
            elif name in nda:
                ds = nda[name]
            else:
                c.problems.append("attribute %s missing" % name)
                continue
            got = [v.decode() if isinstance(v, bytes) else v.item() for v in ds[()]]
            if values and all(v == "nan" for v in values):  # no value: NaN in a float dataset
                c.eq("attribute %s" % name, (str(ds.dtype), len(got), all(math.isnan(v) for v in got)),
                     ("float64", len(values), True))
            else:
                c.eq("attribute %s" % name, got, values)
            for key in ("NDAttrName", "NDAttrDescription", "NDAttrSourceType", "NDAttrSource"):
                if key not in ds.attrs:
                    c.problems.append("attribute %s has no %s" % (name, key))
            desc = exp.get("descriptions", {}).get(name)
            if desc is not None:
                got_desc = ds.attrs["NDAttrDescription"]
                c.eq("description of %s" % name, got_desc.decode() if isinstance(got_desc, bytes) else got_desc, desc)
        if exp.get("performance", True) and not exp.get("partial"):
            perf = f["entry/instrument/performance/timestamp"]
            c.eq("performance shape", list(perf.shape), [len(frames), 5])
        seen = len(uids)
        nframes = d.shape[0] if multi else 1
    if exp.get("partial"):
        c.eq("ids match frames", seen, nframes)
    c.finish("%s %s, %d frames" % (exp["shape"], exp["dtype"], seen))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 3:
        print(__doc__)
        sys.exit(2)
    kind, path, expected = args
    with open(expected) as fp:
        exp = json.load(fp)
    if kind == "tiff":
        check_tiff(path, exp)
    elif kind == "tiffs":
        check_tiffs(path, exp)
    elif kind == "h5crash":
        check_h5_crash(path, exp, "--swmr" in sys.argv)
    else:
        check_h5(path, exp, "--swmr" in sys.argv)


if __name__ == "__main__":
    main()
