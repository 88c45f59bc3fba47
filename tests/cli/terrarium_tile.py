"""One Terrarium tile decoded with GDAL's PNG driver, for the scripts that read exports back."""

import numpy as np
from osgeo import gdal


def terrarium(path):
    """Heights (float32) and validity of one Terrarium tile; an alpha band marks what is valid."""
    ds = gdal.Open(path)
    rgb = [ds.GetRasterBand(b + 1).ReadAsArray().astype(np.float64) for b in range(3)]
    heights = (rgb[0] * 256 + rgb[1] + rgb[2] / 256 - 32768).astype(np.float32)
    valid = np.ones(heights.shape, bool)
    if ds.RasterCount == 4:
        valid = ds.GetRasterBand(4).ReadAsArray() > 0
    return heights, valid
