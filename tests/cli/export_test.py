#!/usr/bin/python3
"""zts export and zts preview read back with GDAL's Python bindings as an independent reader.

The exported GeoTIFF is checked for its size, CRS, geotransform, overviews, mask or no-data,
the COG layout (GDAL's validate_cloud_optimized_geotiff.py), and for elevations equal to a
Terrarium decoding of the source tiles done here with GDAL's PNG driver and NumPy.

    export_test.py ZTS MAKE_TILES EXAMPLES_DIR
"""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
sys.path.insert(0, "/usr/lib/python3/dist-packages/osgeo_utils/samples")
import validate_cloud_optimized_geotiff as cog  # noqa: E402
from terrarium_tile import terrarium  # noqa: E402  (beside this script)

ZTS, MAKE_TILES, EXAMPLES = sys.argv[1:4]
del sys.argv[1:4]
EXAMPLE = os.path.join(EXAMPLES, "world.zts")
MERCATOR_HALF = 20037508.342789244
TILE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                           "tileserver.py")


def run(*args):
    return subprocess.run([ZTS, *args], capture_output=True, text=True)


def epsg(ds):
    srs = osr.SpatialReference(wkt=ds.GetProjection())
    srs.AutoIdentifyEPSG()
    return srs.GetAuthorityCode(None)


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zts-export-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def export(self, *args, source=EXAMPLE, name="out.tif"):
        out = self.path(name)
        result = run("export", "--quiet", *args, source, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return out

    def assertValidCog(self, path):
        errors, warnings, _ = cog.validate(path, full_check=True)
        self.assertEqual(errors, [], path)
        self.assertEqual(warnings, [], path)


class ExportOfTheExample(Scratch):
    """The shipped example: WebMercatorQuad, zooms 0 to 3, 256-pixel Terrarium tiles."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="zts-export-")
        cls.full = os.path.join(cls.shared, "world.tif")
        result = run("export", "--quiet", EXAMPLE, cls.full)
        assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def test_structure_and_georeferencing(self):
        ds = gdal.Open(self.full)
        self.assertEqual((ds.RasterXSize, ds.RasterYSize, ds.RasterCount), (2048, 2048, 1))
        self.assertEqual(epsg(ds), "3857")
        pixel = 2 * MERCATOR_HALF / 2048
        expected = (-MERCATOR_HALF, pixel, 0, MERCATOR_HALF, 0, -pixel)
        for got, want in zip(ds.GetGeoTransform(), expected):
            self.assertAlmostEqual(got, want, delta=1e-6)
        band = ds.GetRasterBand(1)
        self.assertEqual(band.DataType, gdal.GDT_Float32)
        self.assertEqual(band.GetBlockSize(), [256, 256])
        self.assertEqual([(band.GetOverview(i).XSize, band.GetOverview(i).YSize)
                          for i in range(band.GetOverviewCount())],
                         [(1024, 1024), (512, 512), (256, 256)])
        self.assertEqual(band.GetMaskFlags(), gdal.GMF_PER_DATASET)
        self.assertIsNone(band.GetNoDataValue())
        self.assertEqual(band.GetUnitType(), "m")
        self.assertEqual(ds.GetMetadataItem("NAME"), "ETOPO5 world relief")
        self.assertEqual(ds.GetMetadataItem("ATTRIBUTION"),
                         "ETOPO5, NOAA National Geophysical Data Center")
        structure = ds.GetMetadata("IMAGE_STRUCTURE")
        self.assertEqual((structure["COMPRESSION"], structure["PREDICTOR"]), ("DEFLATE", "3"))
        self.assertValidCog(self.full)

    def test_elevations_are_the_source_tiles_at_every_level(self):
        ds = gdal.Open(self.full)
        band = ds.GetRasterBand(1)
        rng = random.Random(7)
        for index, zoom in enumerate((3, 2, 1, 0)):
            level = band if index == 0 else band.GetOverview(index - 1)
            values = level.ReadAsArray()
            mask = level.GetMaskBand().ReadAsArray()
            for _ in range(40):
                x, y = rng.randrange(level.XSize), rng.randrange(level.YSize)
                tile = os.path.join(EXAMPLES, "world", str(zoom), str(x // 256),
                                    "%d.png" % (y // 256))
                heights, valid = terrarium(tile)
                self.assertEqual(values[y, x], heights[y % 256, x % 256], (zoom, x, y))
                self.assertEqual(mask[y, x] > 0, valid[y % 256, x % 256], (zoom, x, y))

    def test_no_row_of_the_relief_stands_alone(self):
        # A row of pixels above (or below) the rows on both sides over a long stretch is no
        # relief but a damaged row of the source grid, drawn as a seam; make_tiles.py mends it.
        ds = gdal.Open(self.full)
        band = ds.GetRasterBand(1)
        for index in range(4):
            level = band if index == 0 else band.GetOverview(index - 1)
            h = level.ReadAsArray().astype(np.float64)
            above, row, below = h[:-2], h[1:-1], h[2:]
            spike = (((row - above) > 200) & ((row - below) > 200)) | (
                ((above - row) > 200) & ((below - row) > 200))
            longest = 0
            for flags in spike:
                edges = np.diff(np.concatenate([[0], flags.astype(np.int8), [0]]))
                lengths = np.nonzero(edges == -1)[0] - np.nonzero(edges == 1)[0]
                longest = max(longest, int(lengths.max()) if lengths.size else 0)
            self.assertLess(longest, level.XSize // 16, "level %d" % index)

    def test_threads_give_the_same_file(self):
        one = self.export("--threads", "1", name="one.tif")
        eight = self.export("--threads", "8", name="eight.tif")
        with open(one, "rb") as a, open(eight, "rb") as b, open(self.full, "rb") as c:
            first = a.read()
            self.assertEqual(first, b.read())
            self.assertEqual(first, c.read())

    def test_bbox_is_the_window_of_the_full_export(self):
        full = gdal.Open(self.full)
        transform = full.GetGeoTransform()
        wgs84 = osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        wgs84.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        to_mercator = osr.CoordinateTransformation(
            wgs84, osr.SpatialReference(wkt=full.GetProjection()))
        for n, box in enumerate( ((5.5, 43.25, 17.125, 50.75), (-180, -10, -170, 10), (-74.3, 40.4, -73.6, 41))):
            with self.subTest(box=box):
                out = self.export("--bbox", ",".join(str(v) for v in box),
                                  name="box%d.tif" % n)
                west, north, _ = to_mercator.TransformPoint(box[0], box[3])
                east, south, _ = to_mercator.TransformPoint(box[2], box[1])
                x0 = int(np.floor((west - transform[0]) / transform[1] + 1e-6))
                x1 = int(np.ceil((east - transform[0]) / transform[1] - 1e-6))
                y0 = int(np.floor((north - transform[3]) / transform[5] + 1e-6))
                y1 = int(np.ceil((south - transform[3]) / transform[5] - 1e-6))
                cut = gdal.Open(out)
                self.assertEqual((cut.RasterXSize, cut.RasterYSize), (x1 - x0, y1 - y0))
                got = cut.GetGeoTransform()
                self.assertAlmostEqual(got[0], transform[0] + x0 * transform[1], delta=1e-6)
                self.assertAlmostEqual(got[3], transform[3] + y0 * transform[5], delta=1e-6)
                window = full.GetRasterBand(1).ReadAsArray(x0, y0, x1 - x0, y1 - y0)
                np.testing.assert_array_equal(cut.GetRasterBand(1).ReadAsArray(), window)
                np.testing.assert_array_equal(
                    cut.GetRasterBand(1).GetMaskBand().ReadAsArray(),
                    full.GetRasterBand(1).GetMaskBand().ReadAsArray(x0, y0, x1 - x0, y1 - y0))
                self.assertValidCog(out)

    def test_bbox_in_the_services_crs_is_the_same_box_in_degrees(self):
        degrees = (5.5, 43.25, 17.125, 50.75)
        wgs84 = osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        wgs84.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        mercator = osr.SpatialReference()
        mercator.ImportFromEPSG(3857)
        to_mercator = osr.CoordinateTransformation(wgs84, mercator)
        west, south, _ = to_mercator.TransformPoint(degrees[0], degrees[1])
        east, north, _ = to_mercator.TransformPoint(degrees[2], degrees[3])
        in_degrees = self.export("--bbox", ",".join(map(repr, degrees)), name="degrees.tif")
        in_metres = self.export("--bbox", ",".join(map(repr, (west, south, east, north))),
                                "--bbox-crs", "EPSG:3857", name="metres.tif")
        with open(in_degrees, "rb") as a, open(in_metres, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_a_box_across_the_antimeridian_is_its_two_halves_side_by_side(self):
        # 45 degrees on each side: whole tiles, so that the overviews of the halves are the
        # halves of the overviews.
        across = gdal.Open(self.export("--bbox", "135,-40,-135,40", name="across.tif"))
        east = gdal.Open(self.export("--bbox", "135,-40,180,40", name="east.tif"))
        west = gdal.Open(self.export("--bbox", "-180,-40,-135,40", name="west.tif"))
        self.assertEqual((across.RasterXSize, across.RasterYSize),
                         (east.RasterXSize + west.RasterXSize, east.RasterYSize))
        self.assertEqual(across.GetGeoTransform(), east.GetGeoTransform())
        self.assertEqual(across.GetRasterBand(1).GetOverviewCount(), 1)
        for level in range(-1, across.GetRasterBand(1).GetOverviewCount()):
            with self.subTest(level=level):
                def band(ds):
                    b = ds.GetRasterBand(1)
                    return b if level < 0 else b.GetOverview(level)
                whole, right, left = band(across), band(east), band(west)
                for read in (lambda b: b.ReadAsArray(), lambda b: b.GetMaskBand().ReadAsArray()):
                    np.testing.assert_array_equal(read(whole),
                                                  np.hstack([read(right), read(left)]))
        self.assertValidCog(self.path("across.tif"))

    def test_level_compressions_and_nodata(self):
        source = gdal.Open(self.full)
        full = source.GetRasterBand(1).GetOverview(0).ReadAsArray()
        sizes = {}
        for compress, name in (("none", "NONE"), ("zstd", "ZSTD"), ("lzw", "LZW"),
                               ("deflate:1", "DEFLATE"), ("deflate:12", "DEFLATE"),
                               ("zstd:1", "ZSTD"), ("zstd:19", "ZSTD")):
            with self.subTest(compress=compress):
                out = self.export("--level", "1", "--compress", compress, "--nodata", "-500",
                                  name=compress.replace(":", "-") + ".tif")
                sizes[compress] = os.path.getsize(out)
                ds = gdal.Open(out)
                self.assertEqual((ds.RasterXSize, ds.RasterYSize), (1024, 1024))
                self.assertEqual(ds.GetMetadata("IMAGE_STRUCTURE").get("COMPRESSION", "NONE"),
                                 name)
                band = ds.GetRasterBand(1)
                self.assertEqual(band.GetNoDataValue(), -500)
                self.assertEqual(band.GetMaskFlags(), gdal.GMF_NODATA)
                self.assertEqual(band.GetOverviewCount(), 2)
                np.testing.assert_array_equal(band.ReadAsArray(), full)
                self.assertValidCog(out)
        # The level is the one asked for: the slowest level packs tighter than the fastest.
        self.assertLess(sizes["deflate:12"], sizes["deflate:1"])
        self.assertLess(sizes["zstd:19"], sizes["zstd:1"])


class ExportOfOtherServices(Scratch):
    def test_world_crs84_is_epsg_4326(self):
        tiles = self.path("crs84")
        subprocess.run([MAKE_TILES, "--out", tiles, "--descriptor", tiles + ".zts",
                        "--matrix-set", "WorldCRS84Quad", "--maxzoom", "1"],
                       check=True, capture_output=True)
        out = self.export(source=tiles + ".zts")
        ds = gdal.Open(out)
        self.assertEqual((ds.RasterXSize, ds.RasterYSize), (1024, 512))
        self.assertEqual(epsg(ds), "4326")
        for got, want in zip(ds.GetGeoTransform(), (-180, 360 / 1024, 0, 90, 0, -180 / 512)):
            self.assertAlmostEqual(got, want, delta=1e-9)
        self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), 1)
        self.assertValidCog(out)
        heights, _ = terrarium(os.path.join(tiles, "1", "3", "1.png"))
        np.testing.assert_array_equal(
            ds.GetRasterBand(1).ReadAsArray(768, 256, 256, 256), heights)

    def test_a_failing_block_leaves_nothing(self):
        tiles = self.path("world")
        shutil.copytree(os.path.join(EXAMPLES, "world"), tiles)
        shutil.copy(EXAMPLE, self.path("world.zts"))
        with open(os.path.join(tiles, "3", "5", "6.png"), "wb") as broken:
            broken.write(b"\x89PNG\r\n\x1a\n not a PNG any more")
        out = self.path("out.tif")
        result = run("export", self.path("world.zts"), out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("row 6, column 5", result.stderr)
        self.assertIn("6.png", result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["world", "world.zts"])


    def test_a_tile_the_service_lacks_is_masked(self):
        # Zoom 3 lacks the tile of column 5, row 6: its pixels are masked (or the no-data
        # value), the same whether the blocks are read in place (whole export) or through a
        # window that does not start on a tile edge (--bbox); its neighbours are intact.
        tiles = self.path("world")
        shutil.copytree(os.path.join(EXAMPLES, "world"), tiles)
        shutil.copy(EXAMPLE, self.path("world.zts"))
        os.remove(os.path.join(tiles, "3", "5", "6.png"))
        heights, _ = terrarium(os.path.join(tiles, "3", "4", "6.png"))
        hole = np.s_[6 * 256:7 * 256, 5 * 256:6 * 256]
        left = np.s_[6 * 256:7 * 256, 4 * 256:5 * 256]
        full = gdal.Open(self.export(source=self.path("world.zts")))
        band = full.GetRasterBand(1)
        values, mask = band.ReadAsArray(), band.GetMaskBand().ReadAsArray()
        self.assertTrue((mask[hole] == 0).all())
        np.testing.assert_array_equal(values[left], heights)
        self.assertTrue((mask[left] > 0).all())
        nodata = gdal.Open(self.export("--nodata", "-9999", source=self.path("world.zts"),
                                       name="nodata.tif"))
        self.assertTrue((nodata.GetRasterBand(1).ReadAsArray()[hole] == -9999).all())
        # A window from inside column 4 to inside column 6, rows 6 and 7.
        pixel = 2 * MERCATOR_HALF / 2048
        x0, y0 = 4 * 256 + 123, 6 * 256 + 64  # the hole starts inside a mask byte
        cut = gdal.Open(self.export("--bbox", ",".join(str(v) for v in self.box(
            full, x0, y0, 256 + 128, 256)), source=self.path("world.zts"), name="cut.tif"))
        transform = cut.GetGeoTransform()
        cx = int(round((transform[0] + MERCATOR_HALF) / pixel))
        cy = int(round((MERCATOR_HALF - transform[3]) / pixel))
        w, h = cut.RasterXSize, cut.RasterYSize
        np.testing.assert_array_equal(cut.GetRasterBand(1).ReadAsArray(),
                                      values[cy:cy + h, cx:cx + w])
        np.testing.assert_array_equal(cut.GetRasterBand(1).GetMaskBand().ReadAsArray(),
                                      mask[cy:cy + h, cx:cx + w])
        self.assertTrue((mask[cy:cy + h, cx:cx + w] == 0).any())

    @staticmethod
    def box(ds, x0, y0, width, height):
        """WEST,SOUTH,EAST,NORTH in degrees of a pixel window of a Web Mercator dataset."""
        transform = ds.GetGeoTransform()
        mercator = osr.SpatialReference(wkt=ds.GetProjection())
        wgs84 = osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        wgs84.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        to_degrees = osr.CoordinateTransformation(mercator, wgs84)
        # A little inside the window's corners, so that the box's pixels are the window's.
        west, north, _ = to_degrees.TransformPoint(transform[0] + (x0 + 0.5) * transform[1],
                                                   transform[3] + (y0 + 0.5) * transform[5])
        east, south, _ = to_degrees.TransformPoint(
            transform[0] + (x0 + width - 0.5) * transform[1],
            transform[3] + (y0 + height - 0.5) * transform[5])
        return west, south, east, north


class Signals(Scratch):
    """An export stopped by a signal removes what it wrote, also while a tile is fetched."""

    def serve(self, stalled):
        """The example over HTTP from the scripted server, with one tile that never comes."""
        exchanges = []
        for zoom in range(4):
            for x in range(2 ** zoom):
                for y in range(2 ** zoom):
                    path = "/%d/%d/%d.png" % (zoom, x, y)
                    exchange = {"path": path, "times": 0, "optional": True,
                                "body_file": os.path.join(EXAMPLES, "world", path[1:])}
                    if path == stalled:
                        exchange["delay"] = 120
                    exchanges.append(exchange)
        script = self.path("script.json")
        with open(script, "w") as f:
            json.dump(exchanges, f)
        port_file = self.path("port")
        server = subprocess.Popen([sys.executable, TILE_SERVER, "--script", script,
                                   "--report", self.path("report.json"),
                                   "--port-file", port_file])
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        while not os.path.exists(port_file):
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read())
        with open(EXAMPLE) as f:
            descriptor = json.load(f)
        descriptor["tiles"] = ["http://127.0.0.1:%d/{z}/{x}/{y}.png" % port]
        descriptor["timeout"] = 300
        path = self.path("http.zts")
        with open(path, "w") as f:
            json.dump(descriptor, f)
        return path

    def test_a_signal_while_a_tile_is_fetched_leaves_nothing(self):
        source = self.serve("/3/5/6.png")
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum):
                out = self.path("out.tif")
                export = subprocess.Popen([ZTS, "export", "--quiet", source, out],
                                          stderr=subprocess.PIPE, text=True)
                # The temporary is there once the export writes; the stalled tile holds it.
                while not any(n.startswith("out.tif.part-") for n in os.listdir(self.dir)):
                    self.assertIsNone(export.poll(), "the export ended before it was stopped")
                    time.sleep(0.02)
                time.sleep(0.3)
                export.send_signal(signum)
                try:
                    _, stderr = export.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    export.kill()
                    self.fail("the export waited for the stalled tile")
                self.assertEqual(export.returncode, 128 + signum, stderr)
                self.assertEqual(stderr, 'zts export: interrupted; "%s" is not written\n' % out)
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("out.tif")],
                                 [])

    def test_temporaries_of_gone_processes_are_removed(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale = ["out.tif.part-%d-1" % gone.pid, "out.tif.part-%d-1.mask" % gone.pid]
        kept = ["out.tif.part-%d-2" % os.getpid(), "other.tif.part-%d-1" % gone.pid]
        for name in stale + kept:
            with open(self.path(name), "w") as f:
                f.write("left by an export")
        self.export(name="out.tif")
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(kept + ["out.tif"]))


class Read(unittest.TestCase):
    def test_statistics_are_those_of_the_source_tile(self):
        for args, zoom in (((), 3), (("Elevation:_ss_4_",), 1)):
            result = run("read", EXAMPLE, *args, "1", "0")
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = dict(line.split(":", 1) for line in result.stdout.splitlines())
            rows = {k: v.strip() for k, v in rows.items()}
            tile = os.path.join(EXAMPLES, "world", str(zoom), "1", "0.png")
            heights, valid = terrarium(tile)
            self.assertEqual(rows["valid pixels"], "%d of 65536" % valid.sum())
            self.assertEqual(float(rows["minimum"]), heights[valid].min())
            self.assertEqual(float(rows["maximum"]), heights[valid].max())
            self.assertAlmostEqual(float(rows["mean"]), heights[valid].astype(float).mean(),
                                   delta=1e-3)
            self.assertTrue(rows["source"].endswith(tile), rows["source"])


class Preview(Scratch):
    def test_size_and_colours(self):
        for args, size in (((), (1024, 1024)), (("--size", "300"), (300, 300)),
                           (("--size", "400", "--bbox", "-20,30,60,60"), None)):
            with self.subTest(args=args):
                out = self.path("p.png")
                result = run("preview", *args, EXAMPLE, out)
                self.assertEqual(result.returncode, 0, result.stderr)
                ds = gdal.Open(out)
                if size:
                    self.assertEqual((ds.RasterXSize, ds.RasterYSize), size)
                else:
                    self.assertEqual(max(ds.RasterXSize, ds.RasterYSize), 400)
                rgb = np.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(3)])
                self.assertGreater(rgb.std(), 20)
                del ds
                os.remove(out)
        # The middle of the Pacific is blue, the Sahara is not.
        run("preview", EXAMPLE, self.path("p.png"))
        ds = gdal.Open(self.path("p.png"))
        rgb = np.dstack([ds.GetRasterBand(b + 1).ReadAsArray() for b in range(3)]).astype(int)
        sea = rgb[512, 20]    # 173 W on the equator
        land = rgb[440, 540]  # 10 E, 22 N
        self.assertGreater(sea[2], sea[0] + 40, sea)
        self.assertGreater(land[0], land[2], land)
        self.assertLess(sea.sum(), land.sum() + 200)


if __name__ == "__main__":
    unittest.main()
