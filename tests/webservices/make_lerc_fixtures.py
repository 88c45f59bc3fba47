#!/usr/bin/env python3
"""LERC tiles of known heights with holes, for the LERC decoder's tests.

Usage: make_lerc_fixtures.py OUTDIR

Every tile is 8 x 8 pixels; the heights and holes are those the tests compute again:
height(row, col) = -50.25 + 3.5 * row + 0.125 * col (the integer tiles: 100 * row - col,
the uint8 tile: 10 * row + col), a hole wherever (row * 8 + col) % 7 == 3. LERC2 blobs come
from the LERC library's Python module, losslessly (maxZErr 0); a LERC1 blob from GDAL's MRF
driver, when it has one.

versions/ holds 64 x 64 tiles written by the library at each LERC2 version from 2 to 6, of each
sample type, lossless and lossy, with and without holes, named
v{version}-{type}-{lossless|lossy}-{mask|whole}.lerc: height(row, col) = -50.25 + 3.5 * row +
0.125 * col + 0.001 * wiggle (int16: 100 * row - col + wiggle, uint8: (3 * row + 2 * col + wiggle)
% 256), wiggle = (13 * row * row + 7 * col + row * col) % 997; lossy tiles allow an error of
0.01 (the integer tiles 2). huffman-float32.lerc and huffman-float64.lerc are 256 x 256 such
lossless tiles with holes at version 6, whose byte planes are Huffman codes, PackBits and plain
bytes; gdal-lerc2-lossless.lerc and gdal-lerc2-lossy.lerc are 64 x 64 float32 tiles written by
GDAL's MRF driver (holes -9999, error 0.01 for the lossy one); run-float32.lerc (64 x 64, whole: 1000.5 + 0.25 * wiggle) has a plane of one byte
repeated.
"""
import ctypes
import os
import sys

import lerc
import numpy as np

SIDE = 8


def grids():
    row, col = np.mgrid[0:SIDE, 0:SIDE]
    valid = ((row * SIDE + col) % 7 != 3).astype(np.uint8)
    real = (-50.25 + 3.5 * row + 0.125 * col)
    return row, col, valid, real


def encode(path, values, valid):
    result, _, blob = lerc.encode(values, 1, valid is not None, valid, 0.0, 1)
    if result != 0:
        raise SystemExit("lerc.encode failed for " + path)
    with open(path, "wb") as f:
        f.write(blob)


def mrf(path, values, valid, options, key):
    """A blob written by GDAL's MRF driver: an MRF of one tile compressed with LERC and the given
    options; its data file is the blob. Holes are the no-data value -9999 in the tile."""
    try:
        from osgeo import gdal
    except ImportError:
        return
    if gdal.GetDriverByName("MRF") is None:
        return
    gdal.UseExceptions()
    nodata = -9999.0
    side = values.shape[0]
    mem = gdal.GetDriverByName("MEM").Create("", side, side, 1, gdal.GDT_Float32)
    band = mem.GetRasterBand(1)
    band.SetNoDataValue(nodata)
    band.WriteArray(np.where(valid == 1, values, nodata).astype(np.float32))
    mrf = path + ".mrf"
    gdal.GetDriverByName("MRF").CreateCopy(
        mrf, mem, options=["COMPRESS=LERC", "BLOCKSIZE=%d" % side, "OPTIONS=" + options])
    data = mrf[:-4] + ".lrc"
    with open(data, "rb") as f:
        blob = f.read()
    if not blob.startswith(key):
        raise SystemExit("GDAL's MRF driver wrote no %r blob: %r" % (key, blob[:16]))
    with open(path, "wb") as f:
        f.write(blob)
    for leftover in (mrf, data, mrf[:-4] + ".idx", mrf + ".aux.xml"):
        if os.path.exists(leftover):
            os.remove(leftover)


VERSION_SIDE = 64
TYPES = {"int8": 0, "uint8": 1, "int16": 2, "uint16": 3, "int32": 4, "uint32": 5, "float32": 6,
         "float64": 7}


def encode_version(path, values, valid, version, max_error):
    """A blob of one band written by the library for the given LERC2 version."""
    values = np.ascontiguousarray(values)
    rows, cols = values.shape
    out = ctypes.create_string_buffer(values.nbytes * 2 + 4096)
    written = ctypes.c_uint(0)
    masks = 0 if valid is None else 1
    valid_ptr = None if valid is None else np.ascontiguousarray(valid).ctypes.data_as(
        ctypes.c_char_p)
    result = lerc.lercDll.lerc_encodeForVersion(
        values.ctypes.data_as(ctypes.c_void_p), version, TYPES[values.dtype.name], 1, cols, rows, 1,
        masks, valid_ptr, ctypes.c_double(max_error), out, len(out), ctypes.byref(written))
    if result != 0:
        raise SystemExit("lerc_encodeForVersion failed for %s: %d" % (path, result))
    with open(path, "wb") as f:
        f.write(out.raw[:written.value])


def surface(side):
    row, col = np.mgrid[0:side, 0:side]
    wiggle = (13 * row * row + 7 * col + row * col) % 997
    valid = ((row * side + col) % 7 != 3).astype(np.uint8)
    return row, col, wiggle, valid


def versions(out):
    os.makedirs(os.path.join(out, "versions"), exist_ok=True)
    row, col, wiggle, valid = surface(VERSION_SIDE)
    real = -50.25 + 3.5 * row + 0.125 * col + wiggle * 0.001
    tiles = {
        "float32": (real.astype(np.float32), 0.01),
        "float64": (real.astype(np.float64), 0.01),
        "int16": ((100 * row - col + wiggle).astype(np.int16), 2),
        "uint8": (((3 * row + 2 * col + wiggle) % 256).astype(np.uint8), 2),
    }
    for version in range(2, 7):
        for name, (values, lossy) in tiles.items():
            lossless = 0.5 if values.dtype.kind in "iu" else 0.0
            for quality, error in (("lossless", lossless), ("lossy", lossy)):
                for holes, mask in (("mask", valid), ("whole", None)):
                    encode_version(
                        os.path.join(out, "versions", "v%d-%s-%s-%s.lerc" %
                                     (version, name, quality, holes)), values, mask, version, error)
    row, col, wiggle, valid = surface(256)
    real = -50.25 + 3.5 * row + 0.125 * col + wiggle * 0.001
    for dtype in (np.float32, np.float64):
        encode_version(os.path.join(out, "huffman-%s.lerc" % np.dtype(dtype).name),
                       real.astype(dtype), valid, 6, 0.0)
    row, col, wiggle, valid = surface(VERSION_SIDE)
    real = -50.25 + 3.5 * row + 0.125 * col + wiggle * 0.001
    for quality, precision in (("lossless", 0), ("lossy", 0.01)):
        mrf(os.path.join(out, "gdal-lerc2-%s.lerc" % quality), real.astype(np.float32), valid,
            "LERC_PREC=%g" % precision, b"Lerc2 ")
    encode_version(os.path.join(out, "run-float32.lerc"), (1000.5 + 0.25 * wiggle).astype(np.float32),
                   None, 6, 0.0)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    row, col, valid, real = grids()
    encode(os.path.join(out, "float32.lerc"), real.astype(np.float32), valid)
    encode(os.path.join(out, "float64.lerc"), real.astype(np.float64), valid)
    encode(os.path.join(out, "int16.lerc"), (100 * row - col).astype(np.int16), valid)
    encode(os.path.join(out, "uint8.lerc"), (10 * row + col).astype(np.uint8), valid)
    encode(os.path.join(out, "whole.lerc"), real.astype(np.float32), None)
    encode(os.path.join(out, "two-bands.lerc"),
           np.stack([real, real]).astype(np.float32), None)
    encode(os.path.join(out, "small.lerc"), real[:4, :4].astype(np.float32), None)
    mrf(os.path.join(out, "lerc1.lerc"), real.astype(np.float32), valid, "V1=ON LERC_PREC=0",
        b"CntZImage ")
    versions(out)


if __name__ == "__main__":
    main()
