#!/usr/bin/python3
"""zts info --json against GDAL's reading of zts export of the same descriptor.

What info says of the layer (its origin at the outer corner of the upper-left pixel, the pixel
size, the size of each level and its zoom, the CRS, the bounds in degrees) is what GDAL reads
from the exported GeoTIFF: its geotransform, its overviews and their sizes, its EPSG code and
its extent taken back into degrees.

    info_json_test.py ZTS EXAMPLES_DIR
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from osgeo import gdal, osr

gdal.UseExceptions()

ZTS, EXAMPLES = sys.argv[1:3]
del sys.argv[1:3]
EXAMPLE = os.path.join(EXAMPLES, "world.zts")


def zts(*args):
    result = subprocess.run([ZTS, *args], capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"zts {' '.join(args)}: {result.stderr}")
    return result.stdout


class InfoAgainstGdal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zts-info-")
        self.info = json.loads(zts("info", "--json", EXAMPLE))
        self.layer = self.info["layers"][0]

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def exported(self, level):
        out = os.path.join(self.dir, f"level{level}.tif")
        zts("export", "--quiet", "--level", str(level), EXAMPLE, out)
        return gdal.Open(out)

    def test_each_level_is_the_export_of_that_level(self):
        levels = self.layer["levels"]
        info = self.layer["mapInformation"]
        self.assertEqual([lv["zoom"] for lv in levels],
                         [self.info["maxzoom"] - k for k in range(len(levels))])
        self.assertEqual(levels[-1]["zoom"], self.info["minzoom"])
        for k in (0, 1):
            with self.subTest(level=k):
                ds = self.exported(k)
                band = ds.GetRasterBand(1)
                self.assertEqual((ds.RasterXSize, ds.RasterYSize),
                                 (levels[k]["width"], levels[k]["height"]))
                # The same corner at every level; the pixel twice as large a level down.
                x0, dx, _, y0, _, dy = ds.GetGeoTransform()
                scale = 2 ** k
                self.assertAlmostEqual(x0, info["originX"], delta=1e-6)
                self.assertAlmostEqual(y0, info["originY"], delta=1e-6)
                self.assertAlmostEqual(dx, info["pixelWidth"] * scale, delta=1e-9)
                self.assertAlmostEqual(-dy, info["pixelHeight"] * scale, delta=1e-9)
                if k == 0:
                    # The pixel centre info labels as such is half a pixel in from the corner.
                    self.assertAlmostEqual(x0 + dx / 2, info["upperLeftPixelCentreX"], delta=1e-6)
                    self.assertAlmostEqual(y0 + dy / 2, info["upperLeftPixelCentreY"], delta=1e-6)
                # The overviews are the coarser levels, each a zoom less.
                overviews = [band.GetOverview(i) for i in range(band.GetOverviewCount())]
                self.assertEqual([(o.XSize, o.YSize) for o in overviews],
                                 [(lv["width"], lv["height"]) for lv in levels[k + 1:]])
                self.assertEqual(
                    [levels[k]["zoom"] - round(math.log2(ds.RasterXSize / o.XSize))
                     for o in overviews],
                    [lv["zoom"] for lv in levels[k + 1:]])
                srs = osr.SpatialReference(wkt=ds.GetProjection())
                srs.AutoIdentifyEPSG()
                self.assertEqual(int(srs.GetAuthorityCode(None)),
                                 self.layer["mapProjection"]["epsg"])

    def test_bounds_are_the_exports_extent_in_degrees(self):
        ds = self.exported(0)
        x0, dx, _, y0, _, dy = ds.GetGeoTransform()
        srs = osr.SpatialReference(wkt=ds.GetProjection())
        wgs84 = osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        wgs84.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        to_degrees = osr.CoordinateTransformation(srs, wgs84)
        west, north, _ = to_degrees.TransformPoint(x0, y0)
        east, south, _ = to_degrees.TransformPoint(x0 + dx * ds.RasterXSize,
                                                   y0 + dy * ds.RasterYSize)
        for got, want in zip((west, south, east, north), self.info["bounds"]):
            self.assertAlmostEqual(got, want, delta=1e-9)


if __name__ == "__main__":
    unittest.main()
