#!/usr/bin/env python3
"""LERC tiles of known heights with holes, for the LERC decoder's tests.

Usage: make_lerc_fixtures.py OUTDIR

Every tile is 8 x 8 pixels; the heights and holes are those the tests compute again:
height(row, col) = -50.25 + 3.5 * row + 0.125 * col (the integer tiles: 100 * row - col,
the uint8 tile: 10 * row + col), a hole wherever (row * 8 + col) % 7 == 3. LERC2 blobs come
from the LERC library's Python module, losslessly (maxZErr 0); a LERC1 blob from GDAL's MRF
driver, when it has one.
"""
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


def lerc1(path, values, valid):
    """A LERC1 blob: an MRF of one tile written by GDAL with LERC V1; its data file is the blob."""
    try:
        from osgeo import gdal
    except ImportError:
        return
    if gdal.GetDriverByName("MRF") is None:
        return
    gdal.UseExceptions()
    nodata = -9999.0
    mem = gdal.GetDriverByName("MEM").Create("", SIDE, SIDE, 1, gdal.GDT_Float32)
    band = mem.GetRasterBand(1)
    band.SetNoDataValue(nodata)
    band.WriteArray(np.where(valid == 1, values, nodata).astype(np.float32))
    mrf = path + ".mrf"
    gdal.GetDriverByName("MRF").CreateCopy(
        mrf, mem, options=["COMPRESS=LERC", "BLOCKSIZE=%d" % SIDE, "OPTIONS=V1=ON LERC_PREC=0"])
    data = mrf[:-4] + ".lrc"
    with open(data, "rb") as f:
        blob = f.read()
    if not blob.startswith(b"CntZImage "):
        raise SystemExit("GDAL's MRF driver wrote no LERC1 blob: " + repr(blob[:16]))
    with open(path, "wb") as f:
        f.write(blob)
    for leftover in (mrf, data, mrf[:-4] + ".idx", mrf + ".aux.xml"):
        if os.path.exists(leftover):
            os.remove(leftover)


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
    lerc1(os.path.join(out, "lerc1.lerc"), real.astype(np.float32), valid)


if __name__ == "__main__":
    main()
