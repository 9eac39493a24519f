#!/usr/bin/env python3
"""Decodes what the codec made with decoders the project did not write and compares it with the
array it was made from:

    codecCheck.py CODEC DTYPE SHAPE STREAM RAW

CODEC is the codec's name (zlib, blosc, lz4, lz4hdf5, bslz4, jpeg), DTYPE a numpy type, SHAPE
the array's shape slowest first ("4,64,3"), STREAM the codec's bytes and RAW the array's bytes.
zlib goes through Python's zlib; blosc, lz4, lz4hdf5 and bslz4 are stored as one chunk of an
HDF5 dataset with the filter of that name (h5py with hdf5plugin) and read back through the
filter, with the chunk header an HDF5 writer puts before lz4 and bslz4 streams; jpeg goes
through PIL and is compared within a tolerance. Prints "ok" or what differs, and exits 1."""
import io
import os
import struct
import sys
import tempfile
import zlib

import numpy as np


def main():
    codec, dtype, shape, stream_path, raw_path = sys.argv[1:6]
    dtype = np.dtype(dtype)
    shape = tuple(int(s) for s in shape.split(","))
    stream = open(stream_path, "rb").read()
    want = np.frombuffer(open(raw_path, "rb").read(), dtype=dtype).reshape(shape)

    if codec == "jpeg":
        from PIL import Image

        img = Image.open(io.BytesIO(stream))
        img.load()
        got = np.asarray(img)
        if img.format != "JPEG":
            fail("not a JPEG file: %s" % img.format)
        if got.shape != want.view(np.uint8).shape:
            fail("shape %r, want %r (mode %s)" % (got.shape, want.shape, img.mode))
        diff = np.abs(got.astype(np.int32) - want.view(np.uint8).astype(np.int32))
        if diff.mean() > 6 or diff.max() > 80:
            fail("pixels differ: mean %.2f max %d" % (diff.mean(), diff.max()))
        print("ok %s %s mean difference %.2f" % (img.mode, img.size, diff.mean()))
        return

    if codec == "zlib":
        got = np.frombuffer(zlib.decompress(stream), dtype=dtype).reshape(shape)
    else:
        import h5py
        import hdf5plugin

        nbytes = want.nbytes
        if codec == "blosc":
            flt, chunk = hdf5plugin.Blosc(), stream
        elif codec == "lz4":
            flt = hdf5plugin.LZ4()
            chunk = struct.pack(">QII", nbytes, nbytes, len(stream)) + stream
        elif codec == "lz4hdf5":
            flt, chunk = hdf5plugin.LZ4(), stream
        elif codec == "bslz4":
            flt = hdf5plugin.Bitshuffle(lz4=True)
            chunk = struct.pack(">QI", nbytes, 8192) + stream
        else:
            fail("unknown codec %s" % codec)
        fd, path = tempfile.mkstemp(suffix=".h5")
        os.close(fd)
        try:
            with h5py.File(path, "w") as f:
                d = f.create_dataset("data", shape=shape, dtype=dtype, chunks=shape, **flt)
                d.id.write_direct_chunk((0,) * len(shape), chunk)
            with h5py.File(path, "r") as f:
                got = f["data"][()]
        finally:
            os.remove(path)
    if got.dtype != want.dtype or got.shape != want.shape:
        fail("got %s %r, want %s %r" % (got.dtype, got.shape, want.dtype, want.shape))
    if not np.array_equal(got.view(np.uint8), want.view(np.uint8)):
        bad = np.flatnonzero(got.view(np.uint8).ravel() != want.view(np.uint8).ravel())
        fail("%d bytes differ, first at %d" % (bad.size, bad[0]))
    print("ok %s %d -> %d bytes" % (codec, want.nbytes, len(stream)))


def fail(why):
    print(why)
    sys.exit(1)


if __name__ == "__main__":
    main()
