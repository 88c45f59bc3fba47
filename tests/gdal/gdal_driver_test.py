#!/usr/bin/python3
"""The GDAL driver ZTS through GDAL's own Python bindings, against the command-line host.

Every service (the shipped tile folder, an MBTiles archive, the tile folder over HTTP from the
scripted server) is described by GDAL as `zts info --json` describes it, and every pixel of
every level and of its mask equals `zts export` of the same level.

    gdal_driver_test.py ZTS MAKE_TILES EXAMPLES_DIR TILESERVER

GDAL_DRIVER_PATH names the driver's folder, KALDO_RASTER_FORMATS_PATH the module's.
"""

import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
sys.path.insert(0, "/usr/lib/python3/dist-packages/osgeo_utils/samples")
import validate_cloud_optimized_geotiff as cog  # noqa: E402

ZTS, MAKE_TILES, EXAMPLES, TILESERVER = sys.argv[1:5]
del sys.argv[1:5]
EXAMPLE = os.path.join(EXAMPLES, "world.zts")


def zts(*args):
    return subprocess.run([ZTS, *args], capture_output=True, text=True)


def zts_info(path):
    result = zts("info", "--json", path)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def gdal_error(call):
    """The message of the GDAL error a call raises."""
    try:
        call()
    except RuntimeError as e:
        return str(e)
    raise AssertionError("no GDAL error")


class TileServer:
    """The scripted server answering every tile of a folder, any number of times."""

    def __init__(self, folder, scratch):
        exchanges = []
        for root, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                exchanges.append({"path": "/" + os.path.relpath(path, os.path.dirname(folder)),
                                  "body_file": path, "times": 0, "optional": True,
                                  "headers": {"Content-Type": "image/png"}})
        script = os.path.join(scratch, "script.json")
        with open(script, "w") as f:
            json.dump(exchanges, f)
        self.port_file = os.path.join(scratch, "port")
        self.process = subprocess.Popen(
            [sys.executable, TILESERVER, "--script", script, "--report",
             os.path.join(scratch, "report.json"), "--port-file", self.port_file])
        deadline = time.time() + 20
        while not os.path.exists(self.port_file):
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("the tile server did not start")
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)


def descriptor(path, tiles, maxzoom=3):
    with open(EXAMPLE) as f:
        text = json.load(f)
    text["tiles"] = [tiles]
    text["maxzoom"] = maxzoom
    with open(path, "w") as f:
        json.dump(text, f)
    return path


class Services(unittest.TestCase):
    """The example from its folder, from an MBTiles archive and over HTTP."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zts-gdal-")
        archive = os.path.join(cls.dir, "world.mbtiles")
        subprocess.run([sys.executable, MAKE_TILES, "--out", archive, "--mbtiles", "--maxzoom",
                        "2", "--descriptor", os.path.join(cls.dir, "mbtiles.zts")], check=True,
                       capture_output=True)
        cls.server = TileServer(os.path.join(EXAMPLES, "world"), cls.dir)
        cls.services = {
            "folder": EXAMPLE,
            "mbtiles": os.path.join(cls.dir, "mbtiles.zts"),
            "http": descriptor(os.path.join(cls.dir, "http.zts"),
                               "http://127.0.0.1:%d/world/{z}/{x}/{y}.png" % cls.server.port),
        }

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_info_is_what_zts_info_says(self):
        for kind, path in self.services.items():
            with self.subTest(service=kind):
                want = zts_info(path)
                layer = want["layers"][0]
                info = gdal.Info(path, format="json")
                band = info["bands"][0]
                self.assertEqual(info["driverShortName"], "ZTS")
                self.assertEqual(info["size"], [layer["width"], layer["height"]])
                self.assertEqual(band["block"], [layer["blockWidth"], layer["blockHeight"]])
                self.assertEqual(band["type"], layer["pixelType"])
                self.assertEqual(band["type"], "Float32")
                self.assertEqual(band["unit"], "m")
                self.assertEqual(want["elevationInformation"]["units"], "meters")
                self.assertEqual([o["size"] for o in band["overviews"]],
                                 [[lv["width"], lv["height"]] for lv in layer["levels"][1:]])
                self.assertEqual(band["mask"]["flags"], ["PER_DATASET"])
                self.assertEqual([o["size"] for o in band["mask"]["overviews"]],
                                 [o["size"] for o in band["overviews"]])
                self.assertNotIn("noDataValue", band)
                # The module's map information gives the centre of the upper-left pixel.
                m = layer["mapInformation"]
                expected = [m["originX"], m["pixelWidth"], 0, m["originY"], 0, -m["pixelHeight"]]
                self.assertAlmostEqual(m["upperLeftPixelCentreX"] - m["pixelWidth"] / 2,
                                       m["originX"], delta=1e-6)
                for got, value in zip(info["geoTransform"], expected):
                    self.assertAlmostEqual(got, value, delta=1e-6)
                srs = osr.SpatialReference(wkt=info["coordinateSystem"]["wkt"])
                self.assertEqual(srs.GetAuthorityName(None), "EPSG")
                self.assertEqual(int(srs.GetAuthorityCode(None)), layer["mapProjection"]["epsg"])
                self.assertEqual(info["metadata"][""], {"NAME": want["name"],
                                                        "ATTRIBUTION": want["attribution"],
                                                        "ENCODING": "terrarium"})

    def test_every_pixel_of_every_level_is_zts_export(self):
        for kind, path in self.services.items():
            ds = gdal.Open(path)
            band = ds.GetRasterBand(1)
            for level in range(band.GetOverviewCount() + 1):
                with self.subTest(service=kind, level=level):
                    out = os.path.join(self.dir, "%s-%d.tif" % (kind, level))
                    result = zts("export", "--quiet", "--overwrite", "--level", str(level),
                                 "--compress", "none", path, out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    exported = gdal.Open(out)
                    want = exported.GetRasterBand(1)
                    got = band if level == 0 else band.GetOverview(level - 1)
                    np.testing.assert_array_equal(got.ReadAsArray(), want.ReadAsArray())
                    np.testing.assert_array_equal(got.GetMaskBand().ReadAsArray(),
                                                  want.GetMaskBand().ReadAsArray())
                    # The same level opened as the dataset.
                    alone = gdal.OpenEx(path, open_options=["LEVEL=%d" % level])  # noqa
                    self.assertEqual(alone.RasterXSize, got.XSize)
                    self.assertEqual(alone.GetRasterBand(1).GetOverviewCount(),
                                     band.GetOverviewCount() - level)
                    np.testing.assert_array_equal(alone.GetRasterBand(1).ReadAsArray(),
                                                  want.ReadAsArray())
                    self.assertEqual(alone.GetGeoTransform()[1],
                                     ds.GetGeoTransform()[1] * 2 ** level)

    def test_windows_read_the_same_pixels_in_any_buffer_layout(self):
        # Windows of whole blocks are read past GDAL's block cache, block after block into the
        # caller's buffer; other windows through the cache. Both give the pixels of the level.
        ds = gdal.Open(EXAMPLE)
        band = ds.GetRasterBand(1)
        whole = zts("export", "--quiet", "--overwrite", "--compress", "none", EXAMPLE,
                    os.path.join(self.dir, "whole.tif"))
        self.assertEqual(whole.returncode, 0, whole.stderr)
        exported = gdal.Open(os.path.join(self.dir, "whole.tif"))
        values = exported.GetRasterBand(1).ReadAsArray()
        mask = exported.GetRasterBand(1).GetMaskBand().ReadAsArray()
        for x, y, w, h in ((0, 0, 256, 256), (256, 512, 768, 256), (0, 0, 2048, 1024),
                           (100, 37, 300, 500), (1792, 1792, 256, 256)):
            for buf_type, dtype in ((gdal.GDT_Float32, np.float32), (gdal.GDT_Float64, np.float64),
                                    (gdal.GDT_Int32, np.int32)):
                with self.subTest(window=(x, y, w, h), type=dtype.__name__):
                    want = values[y:y + h, x:x + w]
                    np.testing.assert_array_equal(
                        band.ReadAsArray(x, y, w, h, buf_type=buf_type), want.astype(dtype))
                    # Every other element of the buffer: a pixel spacing of two (GDAL's buffer
                    # ends with the last pixel, not with the space after it).
                    size = np.dtype(dtype).itemsize
                    raw = band.ReadRaster(x, y, w, h, buf_type=buf_type,
                                          buf_pixel_space=2 * size)
                    spaced = np.frombuffer(raw + bytes(size), dtype).reshape(h, -1)[:, ::2]
                    np.testing.assert_array_equal(spaced, want.astype(dtype))
            np.testing.assert_array_equal(band.GetMaskBand().ReadAsArray(x, y, w, h),
                                          mask[y:y + h, x:x + w])


class Faults(unittest.TestCase):
    """A copy of the example with one tile that does not decode and one that is missing."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zts-gdal-")
        shutil.copytree(os.path.join(EXAMPLES, "world"), os.path.join(cls.dir, "world"))
        cls.broken_tile = os.path.join(cls.dir, "world", "3", "2", "5.png")
        with open(cls.broken_tile, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n not a tile")
        os.remove(os.path.join(cls.dir, "world", "3", "6", "1.png"))
        # Tile x 4, y 3: pixels of the no-data value (Terrarium black) in a corner and a line.
        tile = os.path.join(cls.dir, "world", "3", "4", "3.png")
        rgb = gdal.Open(tile).ReadAsArray()
        rgb[:, :100, :37] = 0
        rgb[:, 200, :] = 0
        mem = gdal.GetDriverByName("MEM").Create("", 256, 256, 3, gdal.GDT_Byte)
        mem.WriteArray(rgb)
        gdal.GetDriverByName("PNG").CreateCopy(tile, mem)
        cls.partial = np.full((256, 256), 255, np.uint8)
        cls.partial[:100, :37] = 0
        cls.partial[200, :] = 0
        cls.path = descriptor(os.path.join(cls.dir, "faults.zts"), "world/{z}/{x}/{y}.png")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_failing_tile_fails_the_read_and_names_the_tile(self):
        ds = gdal.Open(self.path)
        band = ds.GetRasterBand(1)
        # Block row 5, column 2 is the tile x 2, y 5 of zoom 3.
        message = gdal_error(lambda: band.ReadAsArray(2 * 256, 5 * 256, 256, 256))
        self.assertIn("ZTS: \"%s\": block at level 0, row 5, column 2" % self.path, message)
        self.assertIn(self.broken_tile, message)
        self.assertEqual(message.count("\n"), 0)
        message = gdal_error(lambda: band.ReadAsArray())
        self.assertIn(self.broken_tile, message)
        # The other blocks read.
        self.assertEqual(band.ReadAsArray(0, 0, 256, 256).shape, (256, 256))

    def test_the_mask_read_after_the_values_is_the_mask_read_alone(self):
        window = (4 * 256, 3 * 256, 256, 256)
        first = gdal.Open(self.path)
        np.testing.assert_array_equal(first.GetRasterBand(1).GetMaskBand().ReadAsArray(*window),
                                      self.partial)
        second = gdal.Open(self.path)
        # Block rows 0 to 3 (the tile that does not decode is in row 5).
        values = second.GetRasterBand(1).ReadAsArray(0, 0, 2048, 1024)
        mask = second.GetRasterBand(1).GetMaskBand().ReadAsArray(0, 0, 2048, 1024)
        np.testing.assert_array_equal(mask[768:1024, 1024:1280], self.partial)
        self.assertEqual(mask[:256, :256].min(), 255)
        self.assertEqual(mask[256:512, 1536:1792].max(), 0)
        self.assertGreater(values[768:1024, 1024:1280][self.partial == 255].min(), -32768)

    def test_a_missing_tile_is_masked_or_the_no_data_value(self):
        window = (6 * 256, 1 * 256, 256, 256)
        ds = gdal.Open(self.path)
        band = ds.GetRasterBand(1)
        self.assertEqual(band.GetMaskBand().ReadAsArray(*window).max(), 0)
        self.assertEqual(band.GetMaskBand().ReadAsArray(0, 0, 256, 256).min(), 255)
        filled_ds = gdal.OpenEx(self.path, open_options=["NODATA=-999"])
        filled = filled_ds.GetRasterBand(1)
        self.assertEqual(filled.GetNoDataValue(), -999)
        self.assertEqual(filled.GetMaskFlags(), gdal.GMF_NODATA)
        self.assertTrue((filled.ReadAsArray(*window) == -999).all())
        np.testing.assert_array_equal(filled.ReadAsArray(0, 0, 256, 256),
                                      band.ReadAsArray(0, 0, 256, 256))

    def test_files_and_options_that_do_not_open(self):
        broken = os.path.join(self.dir, "broken.zts")
        with open(broken, "w") as f:
            f.write("{\"tiles\": 3}")
        result = zts("info", broken)
        self.assertEqual(gdal_error(lambda: gdal.Open(broken)),
                         result.stderr.strip().replace("zts info: ", "ZTS: "))
        for option, text in (("LEVEL=4", "LEVEL=4 names no level"), ("LEVEL=-1", "not a level"),
                             ("LEVEL=x", "not a level"), ("NODATA=abc", "not a number")):
            with self.subTest(option=option):
                self.assertIn(text, gdal_error(
                    lambda: gdal.OpenEx(self.path, open_options=[option])))
        self.assertIn("read-only", gdal_error(lambda: gdal.Open(self.path, gdal.GA_Update)))
        # What is not a descriptor is not claimed, without a message of the driver.
        png = gdal.IdentifyDriver(os.path.join(EXAMPLES, "world", "0", "0", "0.png"))
        self.assertEqual(png.ShortName, "PNG")
        self.assertIsNone(gdal.IdentifyDriver(broken))
        self.assertEqual(gdal.IdentifyDriver(self.path).ShortName, "ZTS")


class Tools(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zts-gdal-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_translate_to_cog_and_warp_give_valid_rasters(self):
        source = gdal.Open(EXAMPLE)
        out = os.path.join(self.dir, "world.tif")
        gdal.Translate(out, source, format="COG")
        errors, warnings, _ = cog.validate(out, full_check=True)
        self.assertEqual((errors, warnings), ([], []))
        copy = gdal.Open(out)
        np.testing.assert_array_equal(copy.GetRasterBand(1).ReadAsArray(),
                                      source.GetRasterBand(1).ReadAsArray())
        self.assertEqual(copy.GetRasterBand(1).GetOverviewCount(), 3)

        warped = os.path.join(self.dir, "world-4326.tif")
        gdal.Warp(warped, source, dstSRS="EPSG:4326", format="GTiff")
        ds = gdal.Open(warped)
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        srs.AutoIdentifyEPSG()
        self.assertEqual(srs.GetAuthorityCode(None), "4326")
        west, step, _, north, _, _ = ds.GetGeoTransform()
        self.assertAlmostEqual(west, -180, delta=step)
        self.assertAlmostEqual(north, 85.0511287798066, delta=0.5)
        values = ds.GetRasterBand(1).ReadAsArray()
        # Mount Everest's neighbourhood is high, the Mariana trench deep.
        self.assertGreater(values.max(), 5000)
        self.assertLess(values.min(), -8000)
        self.assertTrue(ds.GetRasterBand(1).ComputeStatistics(False))

    def test_eight_threads_read_what_one_thread_reads(self):
        path = EXAMPLE
        one = gdal.Open(path).ReadAsArray()
        shared = gdal.Open(path)
        blocks = [(r, c) for r in range(8) for c in range(8)] * 3
        random.Random(5).shuffle(blocks)
        barrier = threading.Barrier(8)
        # A cache of a few blocks: the threads read most blocks through the driver again.
        cache = gdal.GetCacheMax()
        gdal.SetCacheMax(1 << 20)
        self.addCleanup(gdal.SetCacheMax, cache)

        def read(part):
            barrier.wait()
            got = []
            for r, c in part:
                got.append((r, c, shared.GetRasterBand(1).ReadAsArray(c * 256, r * 256, 256, 256),
                            shared.GetRasterBand(1).GetMaskBand().ReadAsArray(
                                c * 256, r * 256, 256, 256)))
            return got

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            parts = list(pool.map(read, [blocks[i::8] for i in range(8)]))
        for part in parts:
            for r, c, values, mask in part:
                np.testing.assert_array_equal(
                    values, one[r * 256:(r + 1) * 256, c * 256:(c + 1) * 256], str((r, c)))
                self.assertEqual(mask.min(), 255)


if __name__ == "__main__":
    unittest.main()
