#!/usr/bin/python3
"""End-to-end benchmark: the plug-in against bare libpng and GDAL on a whole level.

    /usr/bin/python3 bench/end_to_end.py [--build build] [--work build/bench-e2e] [--runs 5]

Makes the Terrarium world pyramid to zoom 5 with scripts/make_tiles.py (once; kept in the work
folder), then checks, before timing anything, that the plug-in and GDAL give the same pixels
for level 0 of zoom 5. Then it times, with the cases alternated run after run:

  libpng z5        bare libpng decoding the 1024 tiles from memory to RGB (the floor)
  zts z5 tN        the host-like read of level 0 through the module's exports with N threads,
                   each with its own file handle (bench/hostread.cpp)
  zts z4 t1/t8     the same at zoom 4, for the memory curve
  gdal f32 z5      gdal_translate of a GDAL WMS (TMS) description of the folder through a VRT
                   "sum" pixel function to a float32 GeoTIFF
  gdal raw z5      gdal_translate of the same description to an RGB GeoTIFF (the bytes only)
  http... z5 tN    the host-like read from nginx on 127.0.0.1: "http" (HTTP/1.1), "https"
                   (TLS, HTTP/2), each also with 20 ms added before every answer ("http20",
                   "https20")
  export zZ tN     `zts export` of level 0 to an uncompressed float32 GeoTIFF (with its
                   mask and overviews), zooms 4 and 5, when the command-line host has it

Each case's time is the median of its runs (the reading alone for the programs that report it,
else the wall time), its memory the median peak resident size (/usr/bin/time -v); the ratios
are taken from those medians, so every figure comes from the same run of this script. The load
average is printed before and after: the scaling figures need idle cores.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MERCATOR_HALF = 20037508.342789244


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def make_tiles(work):
    folder = os.path.join(work, "terrarium")
    done = os.path.join(work, "tiles-complete")
    if not os.path.exists(done):
        shutil.rmtree(folder, ignore_errors=True)
        print("making the zoom 0-5 Terrarium pyramid (once) ...", flush=True)
        run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "make_tiles.py"), "--out", folder,
             "--descriptor", os.path.join(work, "terrarium5.zts"), "--maxzoom", "5"])
        open(done, "w").close()
    with open(os.path.join(work, "terrarium5.zts")) as f:
        descriptor = json.load(f)
    descriptors = {}
    for zoom in (4, 5):
        descriptor["maxzoom"] = zoom
        descriptor["tiles"] = [os.path.join(folder, "{z}", "{x}", "{y}.png")]
        path = os.path.join(work, "terrarium%d.zts" % zoom)
        with open(path, "w") as f:
            json.dump(descriptor, f)
        descriptors[zoom] = path
    return folder, descriptors


def write_wms(folder, zoom, path):
    """A GDAL WMS (TMS) description of the tile folder at one zoom, three bands of bytes."""
    with open(path, "w") as f:
        f.write("""<GDAL_WMS>
  <Service name="TMS"><ServerUrl>file://%s/${z}/${x}/${y}.png</ServerUrl></Service>
  <DataWindow>
    <UpperLeftX>%r</UpperLeftX><UpperLeftY>%r</UpperLeftY>
    <LowerRightX>%r</LowerRightX><LowerRightY>%r</LowerRightY>
    <TileLevel>%d</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>
    <YOrigin>top</YOrigin>
  </DataWindow>
  <Projection>EPSG:3857</Projection>
  <BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY>
  <BandsCount>3</BandsCount>
</GDAL_WMS>
""" % (folder, -MERCATOR_HALF, MERCATOR_HALF, MERCATOR_HALF, -MERCATOR_HALF, zoom))


def gdal_files(work, folder, zoom):
    """A GDAL WMS (TMS) description of the folder at one zoom, and a VRT whose one float32 band
    is R·256 + G + B/256 − 32768, summed in double precision by the "sum" pixel function."""
    side = 256 << zoom
    wms = os.path.join(work, "wms%d.xml" % zoom)
    write_wms(folder, zoom, wms)
    sources = ""
    for band, ratio, offset in ((1, 256.0, -32768.0), (2, 1.0, 0.0), (3, 1.0 / 256.0, 0.0)):
        sources += """    <ComplexSource>
      <SourceFilename relativeToVRT="0">%s</SourceFilename><SourceBand>%d</SourceBand>
      <ScaleOffset>%r</ScaleOffset><ScaleRatio>%r</ScaleRatio>
      <SrcRect xOff="0" yOff="0" xSize="%d" ySize="%d"/>
      <DstRect xOff="0" yOff="0" xSize="%d" ySize="%d"/>
    </ComplexSource>
""" % (wms, band, offset, ratio, side, side, side, side)
    vrt = os.path.join(work, "sum%d.vrt" % zoom)
    pixel = 2 * MERCATOR_HALF / side
    with open(vrt, "w") as f:
        f.write("""<VRTDataset rasterXSize="%d" rasterYSize="%d">
  <SRS>EPSG:3857</SRS>
  <GeoTransform>%r, %r, 0, %r, 0, %r</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1" subClass="VRTDerivedRasterBand">
    <PixelFunctionType>sum</PixelFunctionType>
    <SourceTransferType>Float64</SourceTransferType>
%s  </VRTRasterBand>
</VRTDataset>
""" % (side, side, -MERCATOR_HALF, pixel, MERCATOR_HALF, -pixel, sources))
    return wms, vrt


def check_same_pixels(hostread, descriptor, vrt, work):
    from osgeo import gdal
    gdal.UseExceptions()
    import numpy as np
    dump = os.path.join(work, "zts.f32")
    gtiff = os.path.join(work, "check.tif")
    run([hostread, "read", descriptor, "--threads", "4", "--dump", dump])
    run(["gdal_translate", "-q", "-of", "GTiff", vrt, gtiff])
    dataset = gdal.Open(gtiff)  # held: a band does not keep its dataset alive
    theirs = dataset.GetRasterBand(1).ReadAsArray()
    dataset = None
    ours = np.fromfile(dump, dtype=np.float32).reshape(theirs.shape)
    os.remove(dump)
    os.remove(gtiff)
    if not np.array_equal(ours, theirs):
        bad = np.argwhere(ours != theirs)
        y, x = bad[0]
        sys.exit("zts and GDAL differ in %d pixels, first at (%d, %d): %r against %r"
                 % (len(bad), x, y, ours[y, x], theirs[y, x]))
    print("zts and GDAL give the same %d x %d pixels" % (theirs.shape[1], theirs.shape[0]))


def timed(cmd, env=None, output=None):
    """(seconds, peak MB, processor seconds) of one run: the program's own "seconds" line when
    it prints one, else the wall time; the processor time (user + system) of the whole process,
    which the other processes of a shared machine do not inflate. `output`, the file the
    command writes, is removed before it runs: dropping the last run's file from the page cache
    is no part of the run."""
    if output is not None and os.path.exists(output):
        os.remove(output)
    out = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    if out.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), out.stderr[-2000:]))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr).group(1))
    own = re.search(r"^seconds ([0-9.]+)$", out.stdout, re.M)
    if own:
        seconds = float(own.group(1))
    else:
        wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([0-9.]+)",
                         out.stderr)
        seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    cpu = sum(float(re.search(r"%s time \(seconds\): ([0-9.]+)" % k, out.stderr).group(1))
              for k in ("User", "System"))
    return seconds, rss / 1024.0, cpu


NGINX_CONF = """worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {work}/nginx-tmp;
    proxy_temp_path {work}/nginx-tmp;
    fastcgi_temp_path {work}/nginx-tmp;
    uwsgi_temp_path {work}/nginx-tmp;
    scgi_temp_path {work}/nginx-tmp;
    default_type image/png;
    keepalive_requests 100000;
    root {root};
    server {{ listen 127.0.0.1:{http}; }}
    server {{ listen 127.0.0.1:{http20}; {delay} }}
    server {{ listen 127.0.0.1:{https} ssl http2; {tls} }}
    server {{ listen 127.0.0.1:{https20} ssl http2; {tls} {delay} }}
}}
"""


class Nginx:
    """nginx on 127.0.0.1 serving the tile folder over HTTP/1.1 and HTTPS with HTTP/2, each
    as it is and with 20 ms added before every answer, on free ports."""

    def __init__(self, work, folder):
        import socket
        import time
        import urllib.request
        self.work = work
        key, pem = os.path.join(work, "server.key"), os.path.join(work, "server.pem")
        if not os.path.exists(pem):
            run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", pem, "-batch"])
        self.ca = pem
        sockets = [socket.socket() for _ in range(4)]
        for sock in sockets:
            sock.bind(("127.0.0.1", 0))
        ports = [sock.getsockname()[1] for sock in sockets]
        for sock in sockets:
            sock.close()
        self.ports = dict(zip(("http", "http20", "https", "https20"), ports))
        os.makedirs(os.path.join(work, "nginx-tmp"), exist_ok=True)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(
                work=work, root=os.path.dirname(folder),
                delay="location / { access_by_lua_block { ngx.sleep(0.02) } }",
                tls="ssl_certificate %s; ssl_certificate_key %s;" % (pem, key), **self.ports))
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf, "-e",
                                         os.path.join(work, "nginx-error.log")])
        url = "http://127.0.0.1:%d/%s/0/0/0.png" % (ports[0], os.path.basename(folder))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for _ in range(100):
            try:
                opener.open(url, timeout=1).read()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit("nginx did not answer on %s (see %s/nginx-error.log)" % (url, work))

    def descriptor(self, name, base, folder):
        """A copy of the descriptor `base` whose tiles come from the server `name`."""
        with open(base) as f:
            descriptor = json.load(f)
        scheme = "https" if name.startswith("https") else "http"
        descriptor["tiles"] = ["%s://127.0.0.1:%d/%s/{z}/{x}/{y}.png"
                               % (scheme, self.ports[name], os.path.basename(folder))]
        descriptor["caFile"] = self.ca
        path = os.path.join(self.work, "%s.zts" % name)
        with open(path, "w") as f:
            json.dump(descriptor, f)
        return path

    def stop(self):
        self.process.terminate()
        self.process.wait()


def has_export(zts):
    """Whether the command-line host has `zts export`."""
    probe = subprocess.run([zts, "export", "--help"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--work", default=None, help="tiles and outputs (default BUILD/bench-e2e)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--no-gdal", action="store_true", help="leave out the GDAL cases")
    parser.add_argument("--no-http", action="store_true", help="leave out the nginx cases")
    args = parser.parse_args()
    work = args.work or os.path.join(args.build, "bench-e2e")
    os.makedirs(work, exist_ok=True)
    bindir = os.path.join(args.build, "bin")
    hostread = os.path.join(bindir, "zts_hostread")
    zts = os.path.join(bindir, "zts")
    threads = [int(t) for t in args.threads.split(",")]

    folder, descriptors = make_tiles(work)
    wms5, vrt5 = gdal_files(work, folder, 5)
    check_same_pixels(hostread, descriptors[5], vrt5, work)

    cases = [("libpng z5", [hostread, "libpng", folder, "5"])]
    outputs = {}  # case -> the file it writes
    for t in threads:
        cases.append(("zts z5 t%d" % t, [hostread, "read", descriptors[5], "--threads", str(t)]))
    cases.append(("zts z5 t1 mask", [hostread, "read", descriptors[5], "--mask"]))
    cases.append(("zts z4 t1", [hostread, "read", descriptors[4]]))
    cases.append(("zts z4 t%d" % threads[-1],
                  [hostread, "read", descriptors[4], "--threads", str(threads[-1])]))
    if not args.no_gdal:
        out = os.path.join(work, "out.tif")
        cases.append(("gdal f32 z5", ["gdal_translate", "-q", "-of", "GTiff", vrt5, out]))
        cases.append(("gdal raw z5", ["gdal_translate", "-q", "-of", "GTiff", wms5, out]))
        outputs["gdal f32 z5"] = outputs["gdal raw z5"] = out
    if has_export(zts):
        exported = os.path.join(work, "export.tif")
        for zoom, t in ((5, 1), (5, threads[-1]), (4, 1), (4, threads[-1])):
            cases.append(("export z%d t%d" % (zoom, t),
                          [zts, "export", descriptors[zoom], exported, "--compress", "none",
                           "--threads", str(t), "--quiet"]))
            outputs[cases[-1][0]] = exported
    else:
        print("zts export: not in this build's command-line host; its cases are left out")
    nginx = None
    if not args.no_http:
        nginx = Nginx(work, folder)
        for name in ("http", "http20", "https", "https20"):
            path = nginx.descriptor(name, descriptors[5], folder)
            for t in (1, threads[-1]):
                cases.append(("%s z5 t%d" % (name, t), [hostread, "read", path, "--threads", str(t)]))

    print("load average before: %s (%d processors)" % (load(), os.cpu_count()), flush=True)
    results = {name: [] for name, _ in cases}
    env = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    try:
        for r in range(args.runs):
            for name, cmd in cases:
                results[name].append(timed(cmd, env, outputs.get(name)))
            print("run %d of %d done (load %s)" % (r + 1, args.runs, load()), flush=True)
    finally:
        if nginx is not None:
            nginx.stop()
    print("load average after: %s" % load())

    med = {n: tuple(statistics.median(r[k] for r in v) for k in range(3))
           for n, v in results.items()}
    print("\n%-18s %10s %10s %10s" % ("case", "seconds", "peak MB", "cpu s"))
    for name, _ in cases:
        print("%-18s %10.3f %10.1f %10.3f" % (name, med[name][0], med[name][1], med[name][2]))
    print("peak memory target: <= 48 MB for the reads and the exports, default settings")

    def ratio(label, a, b):
        if a in med and b in med:
            print("%-44s %7.3f   (cpu %.3f)" % (label, med[a][0] / med[b][0], med[a][2] / med[b][2]))

    print("\nratios of median times (same run; processor time of the whole processes beside)")
    ratio("zts z5 t1 / bare libpng (target <= 0.75)", "zts z5 t1", "libpng z5")
    for t in threads[1:]:
        if "zts z5 t%d" % t in med:
            print("%-44s %7.3f" % ("speed-up t%d / t1 (target t8 >= 7)" % t,
                                   med["zts z5 t1"][0] / med["zts z5 t%d" % t][0]))
    ratio("zts z5 t1 / gdal f32", "zts z5 t1", "gdal f32 z5")
    ratio("zts z5 t%d / gdal f32" % threads[-1], "zts z5 t%d" % threads[-1], "gdal f32 z5")
    ratio("gdal raw / gdal f32", "gdal raw z5", "gdal f32 z5")
    ratio("export z5 t1 / gdal f32 (target <= 0.15)", "export z5 t1", "gdal f32 z5")
    ratio("export z5 t%d / gdal f32 (target <= 0.03)" % threads[-1], "export z5 t%d" % threads[-1],
          "gdal f32 z5")
    for name in ("http", "http20", "https", "https20"):
        for t in (1, threads[-1]):
            ratio("%s z5 t%d / local" % (name, t), "%s z5 t%d" % (name, t), "zts z5 t%d" % t)
    ratio("http20 / http, t1 (20 ms added)", "http20 z5 t1", "http z5 t1")
    ratio("https / http, t1", "https z5 t1", "http z5 t1")
    for kind in ("zts", "export"):
        for t in (1, threads[-1]):
            a, b = "%s z5 t%d" % (kind, t), "%s z4 t%d" % (kind, t)
            if a in med and b in med:
                label = "peak memory %s t%d, z5 / z4 (target <= 1.10)" % (kind, t)
                print("%-44s %7.3f" % (label, med[a][1] / med[b][1]))


if __name__ == "__main__":
    main()
