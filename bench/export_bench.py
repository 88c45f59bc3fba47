#!/usr/bin/python3
"""Export benchmark: zts export of the zoom-5 world pyramid (1024 Terrarium tiles, 8192 x 8192)
from its local folder to an uncompressed float32 GeoTIFF, with 1 and with 8 threads, next to
gdal_translate of a GDAL WMS (TMS) description of the same folder to float32 through a VRT
"sum" pixel function (R * 256 + G + B / 256 - 32768), all in one run; wall time and peak
resident memory of each from /usr/bin/time -v.

    bench/export_bench.py [--zts build/bin/zts] [--work build/bench-export]

The pyramid is made with scripts/make_tiles.py into the work folder on the first run (about
two minutes) and kept. zts export also writes the coarser levels as overviews (1365 tiles);
gdal_translate writes the full level alone (1024 tiles).
"""

import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MERCATOR_HALF = 20037508.342789244
ZOOM = 5
SIZE = 256 << ZOOM

WMS = """<GDAL_WMS>
  <Service name="TMS"><ServerUrl>file://{tiles}/${{z}}/${{x}}/${{y}}.png</ServerUrl></Service>
  <DataWindow>
    <UpperLeftX>{w}</UpperLeftX><UpperLeftY>{n}</UpperLeftY>
    <LowerRightX>{e}</LowerRightX><LowerRightY>{s}</LowerRightY>
    <TileLevel>{zoom}</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>
    <YOrigin>top</YOrigin>
  </DataWindow>
  <Projection>EPSG:3857</Projection>
  <BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY>
  <BandsCount>3</BandsCount>
</GDAL_WMS>
"""

VRT = """<VRTDataset rasterXSize="{size}" rasterYSize="{size}">
  <SRS>EPSG:3857</SRS>
  <GeoTransform>{w!r}, {pixel!r}, 0, {n!r}, 0, {minus!r}</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1" subClass="VRTDerivedRasterBand">
    <PixelFunctionType>sum</PixelFunctionType>
    <PixelFunctionArguments k="-32768"/>
    <SourceTransferType>Float64</SourceTransferType>
{sources}  </VRTRasterBand>
</VRTDataset>
"""

SOURCE = """    <ComplexSource><SourceFilename relativeToVRT="1">world.wms.xml</SourceFilename>\
<SourceBand>{band}</SourceBand><ScaleRatio>{scale!r}</ScaleRatio></ComplexSource>
"""


def timed(command, env=None):
    """Wall seconds and peak resident kilobytes of one run, from /usr/bin/time -v."""
    result = subprocess.run(["/usr/bin/time", "-v", *command], capture_output=True, text=True,
                            env=env)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stderr))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", result.stderr)
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    seconds = 0.0
    for part in wall.group(1).split(":"):
        seconds = seconds * 60 + float(part)
    return seconds, int(peak.group(1))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--zts", default=os.path.join(ROOT, "build", "bin", "zts"))
    p.add_argument("--work", default=os.path.join(ROOT, "build", "bench-export"))
    args = p.parse_args()

    work = os.path.abspath(args.work)
    tiles = os.path.join(work, "world")
    descriptor = os.path.join(work, "world.zts")
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(descriptor):
        print("making the zoom-%d pyramid in %s" % (ZOOM, tiles), flush=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make_tiles.py"),
                        "--out", tiles, "--descriptor", descriptor, "--maxzoom", str(ZOOM)],
                       check=True, stdout=subprocess.DEVNULL)
    pixel = 2 * MERCATOR_HALF / SIZE
    with open(os.path.join(work, "world.wms.xml"), "w") as f:
        f.write(WMS.format(tiles=tiles, w=-MERCATOR_HALF, n=MERCATOR_HALF, e=MERCATOR_HALF,
                           s=-MERCATOR_HALF, zoom=ZOOM))
    sources = "".join(SOURCE.format(band=b, scale=s)
                      for b, s in ((1, 256.0), (2, 1.0), (3, 1 / 256)))
    vrt = os.path.join(work, "world.vrt")
    with open(vrt, "w") as f:
        f.write(VRT.format(size=SIZE, w=-MERCATOR_HALF, n=MERCATOR_HALF, pixel=pixel,
                           minus=-pixel, sources=sources))

    env = dict(os.environ)
    env.setdefault("KALDO_RASTER_FORMATS_PATH", os.path.join(os.path.dirname(
        os.path.dirname(os.path.abspath(args.zts))), "plugins"))
    out = os.path.join(work, "out.tif")
    runs = []
    for threads in (1, 8):
        runs.append(("zts export --threads %d" % threads, timed(
            [args.zts, "export", "--quiet", "--overwrite", "--compress", "none", "--threads",
             str(threads), descriptor, out], env)))
    runs.append(("gdal_translate WMS+VRT", timed(
        ["gdal_translate", "-q", "-ot", "Float32", "-co", "TILED=YES", vrt, out])))
    os.remove(out)

    gdal_seconds, gdal_peak = runs[-1][1]
    print("export of the zoom-%d world (%d x %d float32, uncompressed), one run:" %
          (ZOOM, SIZE, SIZE))
    print("%-28s %9s %11s %12s %12s" % ("", "wall s", "peak MB", "time/GDAL", "memory/GDAL"))
    for name, (seconds, peak) in runs:
        print("%-28s %9.2f %11.1f %12.2f %12.2f" % (name, seconds, peak / 1024,
                                                    seconds / gdal_seconds, peak / gdal_peak))
    one, eight = runs[0][1][0], runs[1][1][0]
    print("8 threads against 1: %.2f times as fast" % (one / eight))


if __name__ == "__main__":
    main()
