#!/usr/bin/python3
"""Scaling benchmark: how much faster eight threads read the zoom-5 world level than one, beside
what the machine itself allows.

    /usr/bin/python3 bench/scaling.py [--build build] [--work build/bench-e2e] [--runs 5]
                                      [--threads 8] [--cores 0-7]

Three cases, alternated run after run, each the host-like read of level 0 (1024 Terrarium tiles
from the local folder, bench/hostread.cpp, which prints the time of its reading alone):

  t1         one thread in one process, on one core
  tN         N threads in one process (each with its own file handle), on N cores
  N x t1     N one-thread processes started at once, each on one of those N cores: nothing is
             shared but the machine

Every case runs on the same N cores (--cores, else the first N of this script's affinity
mask), each one-thread process on a core of its own: a process of one core decodes nothing
ahead on other threads, so that t1 is one core's work and N x t1 what N cores give, not the
whole machine's decoding threads again in each process; and the N-thread read gets the same
cores as the processes it is measured against.

N x t1 is the machine's own ceiling: when N independent readers each take longer than one alone
(clock frequency falling as more cores work, shared caches and memory, other guests of a
virtual machine), no program reaches N times one thread there. The script prints the speed-up
tN / t1 and the ceiling N * t1 / (median and slowest of the N processes), all medians of the
same run. The pyramid is the one bench/end_to_end.py makes (once, in the work folder).
"""

import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import end_to_end  # noqa: E402  the pyramid, shared


def seconds(output):
    for line in output.splitlines():
        if line.startswith("seconds "):
            return float(line.split()[1])
    sys.exit("no 'seconds' line in: " + output)


def parse_cores(text):
    """0,2,4-7 -> [0, 2, 4, 5, 6, 7]"""
    cores = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(end_to_end.ROOT, "build"))
    p.add_argument("--work", default=None)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--cores", default=None,
                   help="the N cores to run on, as 0,2,4-7 (default: the first N of the mask)")
    args = p.parse_args()
    work = os.path.abspath(args.work or os.path.join(args.build, "bench-e2e"))
    os.makedirs(work, exist_ok=True)
    _, descriptors = end_to_end.make_tiles(work)
    hostread = os.path.join(args.build, "bin", "zts_hostread")
    one = [hostread, "read", descriptors[5]]
    n = args.threads
    cores = parse_cores(args.cores) if args.cores else sorted(os.sched_getaffinity(0))[:n]
    if len(cores) != n:
        sys.exit("%d cores for %d threads: %s" % (len(cores), n, cores))

    def on(chosen):
        return {"preexec_fn": lambda: os.sched_setaffinity(0, chosen)}

    print("load average before: %s (%d processors; cores %s)" %
          (end_to_end.load(), os.cpu_count(), ",".join(map(str, cores))))
    t1, tn, each, slowest = [], [], [], []
    for _ in range(args.runs):
        t1.append(seconds(end_to_end.run(one, **on({cores[0]})).stdout))
        tn.append(seconds(end_to_end.run(one + ["--threads", str(n)], **on(set(cores))).stdout))
        procs = [subprocess.Popen(one, stdout=subprocess.PIPE, text=True, **on({c}))
                 for c in cores]
        times = [seconds(proc.communicate()[0]) for proc in procs]
        each.append(statistics.median(times))
        slowest.append(max(times))
    print("load average after: %s" % end_to_end.load())

    m1, mn = statistics.median(t1), statistics.median(tn)
    me, ms = statistics.median(each), statistics.median(slowest)
    print("medians of %d runs (seconds of reading):" % args.runs)
    print("  t1                      %.4f" % m1)
    print("  t%-2d                     %.4f" % (n, mn))
    print("  %d x t1, each (median)   %.4f   slowest %.4f" % (n, me, ms))
    print("speed-up t%d / t1                      %.2f   (target >= 7 on %d idle cores)" %
          (n, m1 / mn, n))
    print("machine's ceiling %d * t1 / each       %.2f   (median process)" % (n, n * m1 / me))
    print("machine's ceiling %d * t1 / slowest    %.2f   (slowest process)" % (n, n * m1 / ms))
    print("t%d against the ceiling (median)       %.2f" % (n, (m1 / mn) / (n * m1 / me)))


if __name__ == "__main__":
    main()
