#!/usr/bin/python3
"""GDAL driver benchmark on the zoom-5 world pyramid (1024 Terrarium tiles, 8192 x 8192) from
its local folder.

1. gdal_translate of level 0 through the driver ZTS to an uncompressed tiled float32 GeoTIFF,
   next to `zts export --threads 1 --compress none` of the same level and to gdal_translate of
   GDAL's WMS (TMS) description of the same folder through a VRT "sum" pixel function: the
   cases alternated, several runs each, the median wall time and peak resident memory of each.
   GDAL's block cache is set (GDAL_CACHEMAX) for both gdal_translate runs; the memory target
   compares the driver's peak with zts export's plus that cache, and the peaks of both of one
   tile (the coarsest level) show what each process holds before any raster. (gdal_translate writes
   the mask as OUT.msk, 8 bits a pixel and DEFLATE-compressed, zts export inside the file, 1 bit a
   pixel and compressed as the values, with the coarser levels as overviews; a fourth case, not
   the target's, writes the mask of the driver's copy inside the file as zts export does, with
   GDAL's configuration option GDAL_TIFF_INTERNAL_MASK=YES: 1 bit a pixel, DEFLATE.)
2. A statistic of level 0 (the sum of every elevation) through rioxarray's chunks (1024 x 1024
   and 2048 x 2048: 16 and 64 tiles a task) on Dask's distributed scheduler, with 1 to 8 worker
   processes of one thread each, against the same computation in one process (Dask's
   synchronous scheduler). Every process runs on a processor of its own (the one process and
   worker 1 on the first of this process's processors, worker k on the k-th), so that the
   module decodes nothing ahead on other cores and one process is one core's work; each run
   reads the level cold: a new cluster of new worker processes (the one process a new one),
   warmed on one tile of the coarsest level (the client on the same computation of that
   level), so the imports are no part of the time and no tile comes from the memory cache of
   the run before. The median of the runs. Each line says where the processor time of the
   timed part went: the workers' task threads (the reading, the cast and the sum), their event
   loops (Dask's messages, transfers and heartbeats, on the worker's own processor) and this
   process (the client and the scheduler, on the workers' processors). Next to each Dask line,
   the statistic without Dask: as many plain processes, pinned alike, each reading its share
   of the same chunks through rasterio and summing them, warmed and started at once: what the
   driver and the module give that many processes on this machine, the ceiling of the curve.
   With --unpinned the workers run on all of this process's processors, as a cluster starts
   them, and the module decodes ahead on the processors a worker does not read on (the one
   process and the plain processes stay pinned).

    bench/gdal_bench.py [--build build] [--work build/bench-e2e] [--runs 3] [--cache-mb 64]
                        [--skip-translate] [--skip-dask] [--max-workers 8]
                        [--chunks 1024,2048] [--unpinned]

The pyramid is the one bench/end_to_end.py makes (made into the work folder on the first run,
about two minutes, and kept). Run with /usr/bin/python3 (python3-gdal, python3-distributed,
python3-rioxarray).
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end  # noqa: E402  the pyramid, the GDAL files and the timing, shared

ROOT = end_to_end.ROOT
ZOOM = 5
SIZE = 256 << ZOOM


def remove_outputs(out):
    """The GeoTIFF and its side files: GDAL writes the mask of the driver's dataset as OUT.msk
    and would take a stale one as the mask of the next file."""
    for path in (out, out + ".msk", out + ".aux.xml"):
        if os.path.exists(path):
            os.remove(path)


def timed(cmd, env, out):
    remove_outputs(out)
    return end_to_end.timed(cmd, env, out)


def translate(args, env, descriptor, vrt, work):
    out = os.path.join(work, "gdal-bench.tif")
    cache = ["--config", "GDAL_CACHEMAX", str(args.cache_mb)]
    cases = [
        ("gdal_translate ZTS", ["gdal_translate", "-q", *cache, "-of", "GTiff", "-co",
                                "TILED=YES", descriptor, out]),
        ("zts export --threads 1", [os.path.join(args.build, "bin", "zts"), "export", "--quiet",
                                    "--compress", "none", "--threads", "1", descriptor, out]),
        ("gdal_translate WMS+VRT", ["gdal_translate", "-q", *cache, "-ot", "Float32", "-co",
                                    "TILED=YES", vrt, out]),
        ("gdal_translate ZTS, mask in", ["gdal_translate", "-q", *cache, "--config",
                                         "GDAL_TIFF_INTERNAL_MASK", "YES", "-of", "GTiff", "-co",
                                         "TILED=YES", descriptor, out]),
    ]
    print("load average before: %s (%d processors)" % (end_to_end.load(), os.cpu_count()))
    results = {name: [] for name, _ in cases}
    for _ in range(args.runs):
        for name, cmd in cases:
            results[name].append(timed(cmd, env, out))
    remove_outputs(out)
    print("load average after: %s" % end_to_end.load())
    med = {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
           for name, runs in results.items()}
    print("level 0 of the zoom-%d world (%d x %d float32) to an uncompressed tiled GeoTIFF, "
          "medians of %d runs, GDAL_CACHEMAX %d MB:" % (ZOOM, SIZE, SIZE, args.runs,
                                                        args.cache_mb))
    print("%-28s %9s %10s" % ("", "wall s", "peak MB"))
    for name, _ in cases:
        print("%-28s %9.3f %10.1f" % (name, *med[name]))
    driver, export, wms, inside = (med[name] for name, _ in cases)
    print("driver / zts export time:        %.3f  (target <= 1.25)" % (driver[0] / export[0]))
    print("driver / GDAL WMS+VRT time:      %.3f  (target <= 0.15)" % (driver[0] / wms[0]))
    print("driver peak / (zts export peak + cache): %.3f  (target <= 1.2)" %
          (driver[1] / (export[1] + args.cache_mb)))
    print("driver, mask in the file / zts export time: %.3f" % (inside[0] / export[0]))
    # What each process holds before any raster (gdal_translate: its libraries, drivers and
    # PROJ's database), measured on the coarsest level (one tile).
    _, floor, _ = timed(["gdal_translate", "-q", "-oo", "LEVEL=%d" % ZOOM, descriptor, out], env,
                        out)
    _, export_floor, _ = timed([os.path.join(args.build, "bin", "zts"), "export", "--quiet",
                                "--compress", "none", "--threads", "1", "--level", str(ZOOM),
                                descriptor, out], env, out)
    remove_outputs(out)
    print("one tile: gdal_translate through the driver peak %.1f MB, zts export %.1f MB" %
          (floor, export_floor))


CHUNKS = "1024,2048"


def pin(cores):
    """Every thread of the calling process onto `cores` (threads started later inherit it); the
    module decodes ahead on one thread fewer than the cores it may run on, none for one core."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cores)
        except OSError:
            pass  # a thread that ended meanwhile


def warm(descriptor):
    """Loads GDAL, rasterio, the driver and the module by reading the coarsest level (one tile):
    what a process does once, before the timed statistic."""
    import rasterio
    import rioxarray  # noqa: F401
    with rasterio.open(descriptor, LEVEL=ZOOM) as ds:
        ds.read()


def thread_cpu():
    """{thread id: processor seconds} of the calling process's threads (the scheduler's
    statistics, in nanoseconds)."""
    cpu = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/schedstat" % tid) as f:
                cpu[int(tid)] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass  # a thread that ended meanwhile
    return cpu


def statistic(descriptor, chunk):
    """(seconds, sum, processor seconds of this process) of the sum of every elevation of
    level 0 through rioxarray's chunks of chunk x chunk, on the scheduler in use."""
    import rioxarray
    # The same computation of the coarsest level (one tile) first: what the client does once
    # per process (the distributed client looks up the source of the code that computes, half
    # a second) is done before the clock starts.
    coarsest = rioxarray.open_rasterio(descriptor, chunks=(1, chunk, chunk), lock=False,
                                       LEVEL=ZOOM)
    float(coarsest.astype("float64").sum().compute())
    data = rioxarray.open_rasterio(descriptor, chunks=(1, chunk, chunk), lock=False)
    cpu = time.process_time()
    start = time.perf_counter()
    total = float(data.astype("float64").sum().compute())
    return time.perf_counter() - start, total, time.process_time() - cpu


ONE_PROCESS = """
import os, sys
sys.path.insert(0, %r)
import gdal_bench
gdal_bench.pin({%d})
import dask
gdal_bench.warm(%r)
with dask.config.set(scheduler="synchronous"):
    print("%%r %%r %%r" %% gdal_bench.statistic(%r, %d))
"""


PART = """
import os, sys, time
sys.path.insert(0, %r)
import gdal_bench
gdal_bench.pin({%d})
gdal_bench.warm(%r)
import rasterio
from rasterio.windows import Window
ds = rasterio.open(%r)
chunks = %r
print("ready", flush=True)
sys.stdin.readline()
total = 0.0
for x, y in chunks:
    total += float(ds.read(1, window=Window(x, y, %d, %d)).astype("float64").sum())
print(total, time.process_time(), flush=True)
"""


def processes_run(descriptor, chunk, count, cores, here):
    """(seconds, sum) of the same statistic without Dask: `count` processes, each on a
    processor of its own, each summing its share of the chunks (every count-th one) through
    rasterio, warmed and then started at once: what the processors give to as many processes
    on this machine."""
    import subprocess
    every = [(x, y) for y in range(0, SIZE, chunk) for x in range(0, SIZE, chunk)]
    procs = [subprocess.Popen(["/usr/bin/python3", "-c", PART % (
        here, cores[k], descriptor, descriptor, every[k::count], chunk, chunk)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for k in range(count)]
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            sys.exit("a process of the statistic without Dask did not start")
    start = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    total = 0.0
    for p in procs:
        total += float(p.stdout.readline().split()[0])
    seconds = time.perf_counter() - start
    for p in procs:
        p.wait()
    return seconds, total


def cluster_run(descriptor, chunk, workers, cores, pinned=True):
    """(seconds, sum, processor seconds of the workers' task threads, of their other threads,
    of this process: the client and the scheduler) of one statistic on a new cluster, each
    worker on a processor of its own, or (not `pinned`) all on this process's processors."""
    import logging

    import dask.distributed as distributed
    # A new cluster a run: new worker processes, an empty tile cache.
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster) as client:
        client.wait_for_workers(workers)
        addresses = sorted(client.scheduler_info()["workers"])
        if pinned:
            for k, address in enumerate(addresses):
                client.run(pin, {cores[k]}, workers=[address])
        client.run(warm, descriptor)
        pids = client.run(os.getpid)
        before = client.run(thread_cpu)
        seconds, total, own = statistic(descriptor, chunk)
        after = client.run(thread_cpu)
    tasks = loops = 0.0
    for address, threads in after.items():
        for tid, cpu in threads.items():
            used = cpu - before[address].get(tid, 0.0)
            # The worker's main thread runs its event loop: messages, transfers, heartbeats.
            if tid == pids[address]:
                loops += used
            else:
                tasks += used
    return seconds, total, tasks, loops, own


def dask_curve(args, descriptor):
    import logging

    # The notices of workers starting and ending are no news here.
    for name in ("distributed", "distributed.nanny", "distributed.core", "tornado"):
        logging.getLogger(name).setLevel(logging.CRITICAL)

    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < args.max_workers:
        sys.exit("the Dask curve to %d workers needs as many processors, this process may use %d"
                 % (args.max_workers, len(cores)))
    here = os.path.dirname(os.path.abspath(__file__))
    print("load average before: %s (%d processors)" % (end_to_end.load(), os.cpu_count()))
    print("sum of level 0 (%d x %d) through rioxarray's chunks, read cold: every process on a "
          "processor of its own, its imports warmed on one tile, its tile cache empty; medians "
          "of %d runs. The processor seconds of the timed part: the workers' task threads (the "
          "reading and the sum), their event loops, this process (client and scheduler, on "
          "the workers' processors)." % (SIZE, SIZE, args.runs))
    if args.unpinned:
        print("the workers unpinned, on processors %s" % ",".join(str(c) for c in cores))
    for chunk in (int(c) for c in args.chunks.split(",")):
        runs = []
        for _ in range(args.runs):
            out = end_to_end.run(["/usr/bin/python3", "-c", ONE_PROCESS % (
                here, cores[0], descriptor, descriptor, chunk)])
            runs.append(tuple(float(v) for v in out.stdout.split()))
        one = statistics.median(r[0] for r in runs)
        expected = runs[0][1]
        print("chunks of %d x %d (%d tiles each, %d chunks):" % (
            chunk, chunk, (chunk // 256) ** 2, (SIZE // chunk) ** 2))
        print("  %-26s %7.3f s  %5s  cpu %.2f s  sum %.1f" % (
            "one process (synchronous)", one, "", statistics.median(r[2] for r in runs),
            expected))
        for workers in range(1, args.max_workers + 1):
            results = []
            for _ in range(args.runs):
                r = cluster_run(descriptor, chunk, workers, cores, not args.unpinned)
                if r[1] != expected:
                    sys.exit("%d workers gave the sum %r, one process %r" % (workers, r[1],
                                                                            expected))
                results.append(r)
            med = [statistics.median(r[k] for r in results) for k in range(5)]
            print("  %-26s %7.3f s  %5.2fx  cpu tasks %.2f s, event loops %.2f s, client and "
                  "scheduler %.2f s" % ("%d worker process%s" % (workers, "" if workers == 1
                                                                  else "es"),
                                        med[0], one / med[0], med[2], med[3], med[4]))
            plain = []
            for _ in range(args.runs):
                seconds, total = processes_run(descriptor, chunk, workers, cores, here)
                # Summed in another order: equal to the last digits that float64 keeps.
                if abs(total - expected) > 1e-9 * abs(expected):
                    sys.exit("%d processes gave the sum %r, one process %r" % (workers, total,
                                                                              expected))
                plain.append(seconds)
            print("  %-26s %7.3f s  %5.2fx  (the same chunks through rasterio, no Dask)" % (
                "%d plain process%s" % (workers, "" if workers == 1 else "es"),
                statistics.median(plain), one / statistics.median(plain)))
    print("load average after: %s" % end_to_end.load())
    print("target: 4 worker processes >= 3 times the one-process speed on 4 idle cores")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--work", default=os.path.join(ROOT, "build", "bench-e2e"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cache-mb", type=int, default=64)
    p.add_argument("--skip-translate", action="store_true")
    p.add_argument("--skip-dask", action="store_true")
    p.add_argument("--max-workers", type=int, default=8, help="the Dask curve from 1 to this")
    p.add_argument("--chunks", default=CHUNKS, help="the chunk sizes of the Dask curves")
    p.add_argument("--unpinned", action="store_true",
                   help="the workers on all of this process's processors, as a cluster starts "
                        "them (the module decodes ahead on the others)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)

    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    tiles, descriptors = end_to_end.make_tiles(work)
    os.environ.setdefault("KALDO_RASTER_FORMATS_PATH", os.path.join(args.build, "plugins"))
    os.environ.setdefault("GDAL_DRIVER_PATH", os.path.join(args.build, "gdalplugins"))
    if not args.skip_translate:
        _, vrt = end_to_end.gdal_files(work, tiles, ZOOM)
        translate(args, dict(os.environ), descriptors[ZOOM], vrt, work)
    if not args.skip_dask:
        dask_curve(args, descriptors[ZOOM])


if __name__ == "__main__":
    main()
