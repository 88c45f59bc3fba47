#!/usr/bin/python3
"""The GDAL driver ZTS under the Python tools that read through GDAL: rasterio, QGIS (headless)
and Dask's distributed scheduler through rioxarray, each against GDAL's own reading.

    python_hosts_test.py ZTS MAKE_TILES EXAMPLES_DIR TILESERVER

A tool whose package is not installed is skipped with the package's name.
"""

import os
import sys
import unittest

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
# Dask's worker processes import this file again, without its arguments.
if __name__ == "__main__":
    os.environ["ZTS_TEST_EXAMPLES"] = sys.argv[3]
    del sys.argv[1:5]
EXAMPLES = os.environ["ZTS_TEST_EXAMPLES"]
EXAMPLE = os.path.join(EXAMPLES, "world.zts")


try:
    import rasterio
except ImportError:
    rasterio = None
qgis_core = None
try:
    from qgis import core as qgis_core
    from qgis.PyQt.QtCore import QSize
except ImportError:
    pass
try:
    import dask.distributed as distributed
    import rioxarray
except ImportError:
    distributed = rioxarray = None


class Reference:
    ds = gdal.Open(EXAMPLE)
    band = ds.GetRasterBand(1)


@unittest.skipIf(rasterio is None, "python3-rasterio is not installed")
class Rasterio(unittest.TestCase):
    def test_windows_masks_and_overviews_are_gdals_arrays(self):
        from rasterio.windows import Window
        with rasterio.open(EXAMPLE) as src:
            self.assertEqual(src.driver, "ZTS")
            self.assertEqual((src.width, src.height, src.dtypes), (2048, 2048, ("float32",)))
            self.assertEqual(src.crs.to_epsg(), 3857)
            self.assertEqual(src.block_shapes, [(256, 256)])
            self.assertEqual(src.overviews(1), [2, 4, 8])
            for window in ((0, 0, 256, 256), (300, 200, 517, 401), (1900, 1700, 148, 348)):
                with self.subTest(window=window):
                    np.testing.assert_array_equal(src.read(1, window=Window(*window)),
                                                  Reference.band.ReadAsArray(*window))
                    np.testing.assert_array_equal(
                        src.read_masks(1, window=Window(*window)),
                        Reference.band.GetMaskBand().ReadAsArray(*window))
        for level in range(3):
            with self.subTest(overview=level):
                with rasterio.open(EXAMPLE, overview_level=level) as src:
                    np.testing.assert_array_equal(
                        src.read(1), Reference.band.GetOverview(level).ReadAsArray())


@unittest.skipIf(qgis_core is None, "python3-qgis is not installed")
class Qgis(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
        cls.app = qgis_core.QgsApplication([], False)
        # Not left with exitQgis: that ends GDAL's driver manager for the other tests too.
        cls.app.initQgis()

    def test_layer_identify_and_render(self):
        layer = qgis_core.QgsRasterLayer(EXAMPLE, "world", "gdal")
        self.assertTrue(layer.isValid())
        self.assertEqual(layer.crs().authid(), "EPSG:3857")
        west, step, _, north, _, _ = Reference.ds.GetGeoTransform()
        extent = layer.extent()
        for got, want in ((extent.xMinimum(), west), (extent.yMaximum(), north),
                          (extent.xMaximum(), west + 2048 * step),
                          (extent.yMinimum(), north - 2048 * step)):
            self.assertAlmostEqual(got, want, delta=1e-3)
        # The height at the centre of pixel (1234, 567).
        x, y = 1234, 567
        point = qgis_core.QgsPointXY(west + (x + 0.5) * step, north - (y + 0.5) * step)
        answer = layer.dataProvider().identify(point, qgis_core.QgsRaster.IdentifyFormatValue)
        self.assertTrue(answer.isValid())
        self.assertEqual(answer.results()[1], float(Reference.band.ReadAsArray(x, y, 1, 1)[0, 0]))

        settings = qgis_core.QgsMapSettings()
        settings.setLayers([layer])
        settings.setDestinationCrs(layer.crs())
        settings.setExtent(layer.extent())
        settings.setOutputSize(QSize(256, 256))
        job = qgis_core.QgsMapRendererSequentialJob(settings)
        job.start()
        job.waitForFinished()
        image = job.renderedImage()
        # Not blank: the relief gives many shades.
        colours = {image.pixel(i, j) for i in range(0, 256, 2) for j in range(0, 256, 2)}
        self.assertGreater(len(colours), 5)


@unittest.skipIf(distributed is None, "python3-distributed or python3-rioxarray is not installed")
class Dask(unittest.TestCase):
    def test_four_worker_processes_compute_the_one_process_statistic(self):
        want = Reference.band.GetOverview(0).ReadAsArray().astype(np.float64)
        with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            self.assertEqual(len(client.scheduler_info()["workers"]), 4)
            data = rioxarray.open_rasterio(EXAMPLE, overview_level=0, chunks=(1, 256, 256),
                                           lock=False)
            total = float(data.astype("float64").sum().compute(timeout=120))
            largest = float(data.max().compute(timeout=120))
        self.assertEqual(total, want.sum())
        self.assertEqual(largest, want.max())


if __name__ == "__main__":
    unittest.main()
