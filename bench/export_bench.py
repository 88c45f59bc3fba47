#!/usr/bin/python3
"""Export benchmark: zts export of the zoom-5 world pyramid (1024 Terrarium tiles, 8192 x 8192)
from its local folder to an uncompressed float32 GeoTIFF, with 1 and with 8 threads, next to
gdal_translate of a GDAL WMS (TMS) description of the same folder to float32 through a VRT
"sum" pixel function (R * 256 + G + B / 256 - 32768); the cases alternated, several runs each,
the median wall time and peak resident memory (/usr/bin/time -v) of each.

    bench/export_bench.py [--zts build/bin/zts] [--work build/bench-e2e] [--runs 5]
                          [--deflate [--levels 6,7] [--example]]

With --deflate the cases are compressed instead: zts export --compress deflate:N --threads 8 for
each level N of --levels (default: the default level alone), next to gdal_translate -of COG
-co COMPRESS=DEFLATE -co PREDICTOR=YES -co NUM_THREADS=8 of the same VRT, each with its file's
size; --example exports examples/world.zts (zoom 3) instead of the zoom-5 world, for the time
against size of the levels on the example (GDAL's case is then left out).

The pyramid is made with scripts/make_tiles.py into the work folder on the first run (about
two minutes) and kept; it is the one bench/end_to_end.py makes, whose GDAL description and
timing this script shares, and which times the same cases with the others. Every case writes a
new file (the last run's is removed untimed). zts export also writes the coarser levels as
overviews and the mask (1365 tiles); gdal_translate writes the full level alone (1024 tiles).
"""

import argparse
import os
import statistics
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
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--deflate", action="store_true")
    p.add_argument("--levels", default="", help="deflate levels, as 6,7 (default: the default)")
    p.add_argument("--example", action="store_true")
    args = p.parse_args()
    if args.deflate:
        return deflate(args)

    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tiles, descriptors = end_to_end.make_tiles(work)
    _, vrt = end_to_end.gdal_files(work, tiles, ZOOM)

    env = dict(os.environ)
    env.setdefault("KALDO_RASTER_FORMATS_PATH", os.path.join(os.path.dirname(
        os.path.dirname(os.path.abspath(args.zts))), "plugins"))
    out = os.path.join(work, "out.tif")
    cases = []
    for threads in (1, 8):
        cases.append(("zts export --threads %d" % threads,
                      [args.zts, "export", "--quiet", "--compress", "none", "--threads",
                       str(threads), descriptors[ZOOM], out]))
    cases.append(("gdal_translate WMS+VRT",
                  ["gdal_translate", "-q", "-ot", "Float32", "-co", "TILED=YES", vrt, out]))
    print("load average before: %s (%d processors)" % (end_to_end.load(), os.cpu_count()))
    results = {name: [] for name, _ in cases}
    for _ in range(args.runs):
        for name, cmd in cases:
            results[name].append(end_to_end.timed(cmd, env, out))
    os.remove(out)
    print("load average after: %s" % end_to_end.load())

    med = {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
           for name, runs in results.items()}
    gdal_seconds, gdal_peak = med[cases[-1][0]]
    print("export of the zoom-%d world (%d x %d float32, uncompressed), medians of %d runs:" %
          (ZOOM, SIZE, SIZE, args.runs))
    print("%-28s %9s %11s %12s %12s" % ("", "wall s", "peak MB", "time/GDAL", "memory/GDAL"))
    for name, _ in cases:
        seconds, peak = med[name]
        print("%-28s %9.3f %11.1f %12.3f %12.3f" % (name, seconds, peak, seconds / gdal_seconds,
                                                    peak / gdal_peak))
    print("targets: 1 thread <= 0.15 of GDAL's time, 8 threads <= 0.03; peak <= 48 MB")
    one, eight = med[cases[0][0]][0], med[cases[1][0]][0]
    print("8 threads against 1: %.2f times as fast" % (one / eight))


def deflate(args):
    """The deflate cases: (seconds, peak MB, bytes) medians, and the ratios to GDAL's."""
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ)
    env.setdefault("KALDO_RASTER_FORMATS_PATH", os.path.join(os.path.dirname(
        os.path.dirname(os.path.abspath(args.zts))), "plugins"))
    if args.example:
        descriptor, vrt = os.path.join(ROOT, "examples", "world.zts"), None
    else:
        tiles, descriptors = end_to_end.make_tiles(work)
        _, vrt = end_to_end.gdal_files(work, tiles, ZOOM)
        descriptor = descriptors[ZOOM]
    out = os.path.join(work, "out.tif")
    levels = [int(n) for n in args.levels.split(",")] if args.levels else [None]
    cases = []
    for level in levels:
        what = "deflate" if level is None else "deflate:%d" % level
        cases.append(("zts export %s t8" % what,
                      [args.zts, "export", "--quiet", "--compress", what, "--threads", "8",
                       descriptor, out]))
    if vrt is not None:
        cases.append(("gdal_translate COG deflate t8",
                      ["gdal_translate", "-q", "-of", "COG", "-co", "COMPRESS=DEFLATE", "-co",
                       "PREDICTOR=YES", "-co", "NUM_THREADS=8", vrt, out]))
    print("load average before: %s (%d processors)" % (end_to_end.load(), os.cpu_count()))
    results = {name: [] for name, _ in cases}
    sizes = {}
    for _ in range(args.runs):
        for name, cmd in cases:
            results[name].append(end_to_end.timed(cmd, env, out))
            sizes[name] = os.path.getsize(out)
    os.remove(out)
    print("load average after: %s" % end_to_end.load())
    med = {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                  statistics.median(r[2] for r in runs))
           for name, runs in results.items()}
    base = med[cases[-1][0]][0]
    print("deflate export of %s, medians of %d runs:" %
          ("the example" if args.example else "the zoom-%d world" % ZOOM, args.runs))
    print("%-32s %8s %9s %8s %12s %10s" % ("", "wall s", "cpu s", "peak MB", "bytes",
                                            "time/last"))
    for name, _ in cases:
        seconds, peak, cpu = med[name]
        print("%-32s %8.3f %9.3f %8.1f %12d %10.3f" % (name, seconds, cpu, peak, sizes[name],
                                                      seconds / base))
    if vrt is not None:
        print("target: zts export deflate t8 <= 0.12 of GDAL's time")


if __name__ == "__main__":
    main()
