#!/usr/bin/python3
"""Export benchmark: zts export of the zoom-5 world pyramid (1024 Terrarium tiles, 8192 x 8192)
from its local folder to an uncompressed float32 GeoTIFF, with 1 and with 8 threads, next to
gdal_translate of a GDAL WMS (TMS) description of the same folder to float32 through a VRT
"sum" pixel function (R * 256 + G + B / 256 - 32768), all in one run; wall time and peak
resident memory of each from /usr/bin/time -v.

    bench/export_bench.py [--zts build/bin/zts] [--work build/bench-e2e]

The pyramid is made with scripts/make_tiles.py into the work folder on the first run (about
two minutes) and kept; it is the one bench/end_to_end.py makes, whose GDAL description and
timing this script shares, and which times the same cases several times with the others. zts export also writes the coarser levels as overviews (1365 tiles);
gdal_translate writes the full level alone (1024 tiles).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end  # noqa: E402  the pyramid, the GDAL files and the timing, shared

ROOT = end_to_end.ROOT
ZOOM = 5
SIZE = 256 << ZOOM


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--zts", default=os.path.join(ROOT, "build", "bin", "zts"))
    p.add_argument("--work", default=os.path.join(ROOT, "build", "bench-e2e"))
    args = p.parse_args()

    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tiles, descriptors = end_to_end.make_tiles(work)
    _, vrt = end_to_end.gdal_files(work, tiles, ZOOM)

    env = dict(os.environ)
    env.setdefault("KALDO_RASTER_FORMATS_PATH", os.path.join(os.path.dirname(
        os.path.dirname(os.path.abspath(args.zts))), "plugins"))
    out = os.path.join(work, "out.tif")
    runs = []
    for threads in (1, 8):
        runs.append(("zts export --threads %d" % threads, end_to_end.timed(
            [args.zts, "export", "--quiet", "--overwrite", "--compress", "none", "--threads",
             str(threads), descriptors[ZOOM], out], env)))
    runs.append(("gdal_translate WMS+VRT", end_to_end.timed(
        ["gdal_translate", "-q", "-ot", "Float32", "-co", "TILED=YES", vrt, out])))
    os.remove(out)

    gdal_seconds, gdal_peak, _ = runs[-1][1]
    print("export of the zoom-%d world (%d x %d float32, uncompressed), one run:" %
          (ZOOM, SIZE, SIZE))
    print("%-28s %9s %11s %12s %12s" % ("", "wall s", "peak MB", "time/GDAL", "memory/GDAL"))
    for name, (seconds, peak, _) in runs:
        print("%-28s %9.2f %11.1f %12.2f %12.2f" % (name, seconds, peak,
                                                    seconds / gdal_seconds, peak / gdal_peak))
    one, eight = runs[0][1][0], runs[1][1][0]
    print("8 threads against 1: %.2f times as fast" % (one / eight))


if __name__ == "__main__":
    main()
