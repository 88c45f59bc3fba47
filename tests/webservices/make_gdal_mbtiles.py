"""Writes an MBTiles archive with GDAL's own MBTiles driver, as a user's tool would:
the world in Web Mercator at zoom 1 (512 x 512 pixels, 256-pixel PNG tiles) with a zoom-0
overview, in Terrarium RGB where the height of a pixel is its column (0 to 511 m).

    make_gdal_mbtiles.py OUTPUT.mbtiles
"""
import sys

import numpy as np
from osgeo import gdal, osr


def main():
    gdal.UseExceptions()
    out = sys.argv[1]
    size = 512
    edge = 20037508.342789244
    source = gdal.GetDriverByName("MEM").Create("", size, size, 3, gdal.GDT_Byte)
    source.SetGeoTransform([-edge, 2 * edge / size, 0, edge, 0, -2 * edge / size])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(3857)
    source.SetProjection(srs.ExportToWkt())
    value = np.tile(np.arange(size), (size, 1)) + 32768
    source.GetRasterBand(1).WriteArray((value >> 8).astype(np.uint8))
    source.GetRasterBand(2).WriteArray((value & 255).astype(np.uint8))
    source.GetRasterBand(3).WriteArray(np.zeros((size, size), np.uint8))
    gdal.Translate(out, source, format="MBTiles",
                   creationOptions=["TILE_FORMAT=PNG", "RESAMPLING=NEAREST"])
    archive = gdal.Open(out, gdal.GA_Update)
    archive.BuildOverviews("NEAREST", [2])
    archive = None


if __name__ == "__main__":
    main()
