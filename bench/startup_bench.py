#!/usr/bin/python3
"""Start-up benchmark: `zts info` of the shipped example against `gdalinfo` of the same service.

    /usr/bin/python3 bench/startup_bench.py [--build build] [--runs 11]

Both programs describe the same 2048 x 2048 Web Mercator grid of the example's zoom-3 tiles:
zts through the module (examples/world.zts), GDAL through a WMS (TMS) description of the same
folder (written here, in a temporary folder). Each is a whole process, its start-up included:
loading the libraries, the descriptor, the first tile, PROJ's database for the projection.

Two yardsticks run beside them: `zts --version`, which loads the program and its libraries
and does nothing else, and `zts_proj_floor`, a program that links only PROJ and prints the
WKT of the CRS that `zts info` prints (loading PROJ, opening its database, building the CRS).
What `zts info` costs beyond the floor is its own; the floor bounds how low its ratio can go.

The commands run in turn, one after the other, run after run (after one warm-up each), so
that a machine whose speed drifts moves them all. Printed: the median wall and processor
(user + system) seconds of each, and the medians of the run-by-run ratios to gdalinfo. The
load average is printed before and after: on a loaded machine, measure again when it is quiet.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end  # noqa: E402  the WMS description of a tile folder, shared

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(cmd):
    """(wall seconds, processor seconds) of one run of cmd, its output thrown away."""
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    error = child.stderr.read()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (" ".join(cmd), error.decode(errors="replace")))
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()

    zts = os.path.join(args.build, "bin", "zts")
    descriptor = os.path.join(ROOT, "examples", "world.zts")
    with tempfile.TemporaryDirectory() as work:
        wms = os.path.join(work, "world-wms.xml")
        end_to_end.write_wms(os.path.join(ROOT, "examples", "world"), 3, wms)
        # The same grid on both sides before anything is timed.
        ours = subprocess.run([zts, "info", descriptor], check=True, stdout=subprocess.PIPE,
                              text=True).stdout
        theirs = subprocess.run(["gdalinfo", wms], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
        if "width:" not in ours or " 2048\n" not in ours or "Size is 2048, 2048" not in theirs:
            sys.exit("zts info and gdalinfo do not describe the same 2048 x 2048 grid")

        cases = [("zts info", [zts, "info", descriptor]), ("gdalinfo WMS", ["gdalinfo", wms]),
                 ("zts --version", [zts, "--version"]),
                 ("PROJ floor", [os.path.join(args.build, "bin", "zts_proj_floor")])]
        print("load average before: %.2f %.2f %.2f" % os.getloadavg())
        for _, cmd in cases:
            timed(cmd)  # warm-up: the page cache, not the programs' work
        runs = {name: [] for name, _ in cases}
        for _ in range(args.runs):
            for name, cmd in cases:
                runs[name].append(timed(cmd))
        print("load average after:  %.2f %.2f %.2f" % os.getloadavg())

    for name, _ in cases:
        walls = [w for w, _ in runs[name]]
        cpus = [c for _, c in runs[name]]
        print("%-14s wall %.4f s  cpu %.4f s  (medians of %d)"
              % (name, statistics.median(walls), statistics.median(cpus), len(walls)))
    for name, _ in cases:
        if name == "gdalinfo WMS":
            continue
        ratio_wall = [a[0] / b[0] for a, b in zip(runs[name], runs["gdalinfo WMS"])]
        ratio_cpu = [a[1] / b[1] for a, b in zip(runs[name], runs["gdalinfo WMS"]) if b[1] > 0]
        print("%-14s / gdalinfo:  wall %.3f  cpu %.3f  (medians of the run-by-run ratios%s)"
              % (name, statistics.median(ratio_wall), statistics.median(ratio_cpu),
                 "; target <= 0.3" if name == "zts info" else ""))


if __name__ == "__main__":
    main()
