#!/usr/bin/python3
"""Checks a zts export of examples/world.zts made elsewhere (the Windows build under Wine).

Read with GDAL, the file must be the example as a Cloud Optimized GeoTIFF: 2048 x 2048 float32
in EPSG:3857 over the whole Web Mercator square, three overviews, a per-dataset mask, and at
every level the elevations and validity of a Terrarium decoding of the example's tiles. Given a
reference export (the native build's), every level's pixels and mask, the CRS, the geotransform
and the tags must also be the reference's.

    check_example_export.py EXPORT.tif EXAMPLES_DIR [REFERENCE.tif]
"""

import os
import sys

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
sys.path.insert(0, "/usr/lib/python3/dist-packages/osgeo_utils/samples")
import validate_cloud_optimized_geotiff as cog  # noqa: E402
from terrarium_tile import terrarium  # noqa: E402  (beside this script)

MERCATOR_HALF = 20037508.342789244


def fail(message):
    print("check_example_export: " + message, file=sys.stderr)
    sys.exit(1)


def levels(ds):
    band = ds.GetRasterBand(1)
    return [band] + [band.GetOverview(i) for i in range(band.GetOverviewCount())]


def main(path, examples, reference=None):
    ds = gdal.Open(path)
    if (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) != (2048, 2048, 1):
        fail("%s is %d x %d x %d" % (path, ds.RasterXSize, ds.RasterYSize, ds.RasterCount))
    srs = osr.SpatialReference(wkt=ds.GetProjection())
    if srs.GetAuthorityName(None) != "EPSG" or srs.GetAuthorityCode(None) != "3857":
        fail("the CRS is not EPSG:3857: " + ds.GetProjection())
    if ds.GetMetadataItem("AREA_OR_POINT") != "Area":
        fail("the raster type is not PixelIsArea")
    pixel = 2 * MERCATOR_HALF / 2048
    want = (-MERCATOR_HALF, pixel, 0, MERCATOR_HALF, 0, -pixel)
    if any(abs(a - b) > 1e-6 for a, b in zip(ds.GetGeoTransform(), want)):
        fail("the geotransform is %s" % (ds.GetGeoTransform(),))
    band = ds.GetRasterBand(1)
    if band.DataType != gdal.GDT_Float32 or band.GetMaskFlags() != gdal.GMF_PER_DATASET:
        fail("the band is not float32 with a per-dataset mask")
    sizes = [(level.XSize, level.YSize) for level in levels(ds)]
    if sizes != [(2048, 2048), (1024, 1024), (512, 512), (256, 256)]:
        fail("the levels are %s" % sizes)
    errors, warnings, _ = cog.validate(path, full_check=True)
    if errors or warnings:
        fail("not a valid COG: %s %s" % (errors, warnings))

    for index, zoom in enumerate((3, 2, 1, 0)):
        level = levels(ds)[index]
        values = level.ReadAsArray()
        mask = level.GetMaskBand().ReadAsArray() > 0
        for tx in range(level.XSize // 256):
            for ty in range(level.YSize // 256):
                tile = os.path.join(examples, "world", str(zoom), str(tx), "%d.png" % ty)
                heights, valid = terrarium(tile)
                window = np.s_[ty * 256:(ty + 1) * 256, tx * 256:(tx + 1) * 256]
                if not np.array_equal(mask[window], valid):
                    fail("the mask of tile %d/%d/%d differs from the tile's" % (zoom, tx, ty))
                if not np.array_equal(values[window][valid], heights[valid]):
                    fail("the elevations of tile %d/%d/%d differ" % (zoom, tx, ty))
    print("check_example_export: %s: size, EPSG:3857, geotransform, overviews, mask and "
          "elevations of every level as the example's tiles" % os.path.basename(path))

    if reference is None:
        return
    ref = gdal.Open(reference)
    if ds.GetGeoTransform() != ref.GetGeoTransform():
        fail("the geotransform differs from the reference's")
    if not srs.IsSame(osr.SpatialReference(wkt=ref.GetProjection())):
        fail("the CRS differs from the reference's")
    if ds.GetMetadata() != ref.GetMetadata():
        fail("the metadata differs from the reference's")
    for index, (a, b) in enumerate(zip(levels(ds), levels(ref))):
        if not np.array_equal(a.ReadAsArray(), b.ReadAsArray()) or not np.array_equal(
                a.GetMaskBand().ReadAsArray(), b.GetMaskBand().ReadAsArray()):
            fail("level %d differs from the reference's" % index)
    print("check_example_export: every level as the reference's")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        fail("usage: check_example_export.py EXPORT.tif EXAMPLES_DIR [REFERENCE.tif]")
    main(*sys.argv[1:])
