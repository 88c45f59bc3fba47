#!/usr/bin/python3
"""Makes elevation tile pyramids from the ETOPO5 world relief grid.

The shipped example is made with the defaults:

    scripts/make_tiles.py --out examples/world --descriptor examples/world.zts

Larger pyramids and the other encodings are for tests and benchmarks, e.g.

    scripts/make_tiles.py --out /tmp/w5 --maxzoom 5 --encoding mapbox
    scripts/make_tiles.py --out /tmp/g --encoding geotiff --data-type int16 --tile-size 512
    scripts/make_tiles.py --out /tmp/a.mbtiles --mbtiles --maxzoom 4
    scripts/make_tiles.py --out /tmp/w5.pmtiles --pmtiles --maxzoom 5

The example's PMTiles archive packs the shipped tiles as they are:

    scripts/make_tiles.py --pack examples/world --out examples/world.pmtiles --pmtiles
    scripts/make_tiles.py --out /tmp/c --matrix-set WorldCRS84Quad --encoding float32le

ETOPO5 (Debian's ferret-datasets) holds whole metres on a 1/12 degree grid of cell centres
from longitude 0 and latitude 90 southwards. Its file states a longitude step slightly off
1/12 degree; the grid is placed with exactly 1/12 degree here. Near 81.2 S two of its rows are
damaged over a third of the world (a line of zeros across the ice, and a ridge two thousand
metres high and one row wide): such runs are mended from the rows on either side before any
tile is made. Every tile is resampled from the grid on its own, so that coarse levels are as
good as fine ones: interpolated bilinearly at a spacing finer than the grid, then averaged over
each pixel. (Averaging alone gives flat bands towards the poles, where a Web Mercator pixel
spans many cells of longitude but less than one of latitude.) Needs GDAL and NumPy for
/usr/bin/python3 (python3-gdal, python3-numpy).
"""

import argparse
import gzip
import json
import math
import os
import sqlite3
import struct
import sys

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()

ETOPO5 = 'NETCDF:"/usr/share/ferret-vis/data/etopo5.cdf":ROSE'
MERCATOR_HALF = 20037508.342789244
MERCATOR_MAX_LAT = 85.051128779806604

ENCODINGS = ("terrarium", "mapbox", "int16le", "int16be", "float32le", "float32be", "geotiff")
DATA_TYPES = {
    "int16": (gdal.GDT_Int16, np.int16),
    "float32": (gdal.GDT_Float32, np.float32),
}


# A damaged run: at least this many cells of one row, each above (or each below) both its
# neighbours in the rows above and below by more than SPIKE_METRES. Relief makes no ridge or
# trench one cell high and many degrees long along a parallel; the widest such run of ETOPO5
# outside its damaged rows is 31 cells.
DAMAGED_RUN_CELLS = 100
SPIKE_METRES = 200.0
# A damaged run goes on while its cells still stand this far from their neighbours' mean.
EDGE_METRES = 20.0


def runs(flags):
    """(start, end) of every run of True in a 1-D array, end exclusive."""
    edges = np.diff(np.concatenate([[0], flags.astype(np.int8), [0]]))
    return zip(np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0])


def mend_damaged_rows(grid):
    """Replaces every damaged run (see DAMAGED_RUN_CELLS) by the mean of the rows above and
    below it, until none is left; answers the rows mended."""
    mended = set()
    for _ in range(8):
        found = False
        for r in range(1, grid.shape[0] - 1):
            above, row, below = grid[r - 1], grid[r], grid[r + 1]
            mean = (above + below) / 2.0
            for sign in (1.0, -1.0):
                spike = (sign * (row - above) > SPIKE_METRES) & (sign * (row - below) > SPIKE_METRES)
                for start, end in runs(spike):
                    if end - start < DAMAGED_RUN_CELLS:
                        continue
                    while start > 0 and sign * (row[start - 1] - mean[start - 1]) > EDGE_METRES:
                        start -= 1
                    while end < row.size and sign * (row[end] - mean[end]) > EDGE_METRES:
                        end += 1
                    row[start:end] = np.round(mean[start:end])
                    mended.add(r)
                    found = True
        if not found:
            return sorted(mended)
    sys.exit("damaged rows of the relief grid are still there after mending")


def load_world(source, max_lat):
    """The relief grid as a GDAL dataset over longitudes -180 .. 180 (WGS 84 degrees), cut to
    the rows within max_lat (and one more) of the equator, its damaged rows mended."""
    ds = gdal.Open(source)
    grid = ds.GetRasterBand(1).ReadAsArray().astype(np.float32)
    mended = mend_damaged_rows(grid)
    if mended:
        print("mended damaged rows %s of the relief grid" % mended, file=sys.stderr)
    rows, cols = grid.shape
    step = 1.0 / 12.0
    if cols * step != 360.0 or (rows - 1) * step != 180.0:
        sys.exit("unexpected grid size %d x %d" % (cols, rows))
    # Row r is latitude 90 - r / 12; Web Mercator cannot take the rows near the poles.
    skip = max(0, int(math.floor((90.0 - max_lat) / step)) - 1)
    grid = grid[skip:rows - skip]
    rows = grid.shape[0]
    # Column 0 is longitude 0; roll so that the first column is -180, and repeat it at the end
    # so that the grid wraps across the antimeridian.
    half = cols // 2
    grid = np.concatenate([grid[:, half:], grid[:, :half], grid[:, half:half + 1]], axis=1)
    mem = gdal.GetDriverByName("MEM").Create("", grid.shape[1], rows, 1, gdal.GDT_Float32)
    mem.SetGeoTransform((-180.0 - step / 2, step, 0.0, 90.0 + step / 2 - skip * step, 0.0, -step))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    mem.SetProjection(srs.ExportToWkt())
    mem.GetRasterBand(1).WriteArray(grid)
    return mem, step


class MatrixSet:
    def __init__(self, name):
        self.name = name
        if name == "WebMercatorQuad":
            self.epsg = 3857
            self.origin = (-MERCATOR_HALF, MERCATOR_HALF)
            self.extent = (2 * MERCATOR_HALF, 2 * MERCATOR_HALF)
            self.matrix0 = (1, 1)
            self.max_lat = MERCATOR_MAX_LAT
        elif name == "WorldCRS84Quad":
            self.epsg = 4326
            self.origin = (-180.0, 90.0)
            self.extent = (360.0, 180.0)
            self.matrix0 = (2, 1)
            self.max_lat = 90.0
        else:
            raise ValueError(name)
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(self.epsg)
        self.wkt = srs.ExportToWkt()

    def tiles(self, zoom):
        return self.matrix0[0] << zoom, self.matrix0[1] << zoom

    def tile_bounds(self, zoom, x, y):
        cols, rows = self.tiles(zoom)
        w = self.extent[0] / cols
        h = self.extent[1] / rows
        west = self.origin[0] + x * w
        north = self.origin[1] - y * h
        return west, north - h, west + w, north

    def cell_degrees(self, zoom, tile_size):
        """Size of a cell in degrees of longitude (at the equator, its largest in latitude)."""
        cols, _ = self.tiles(zoom)
        return 360.0 / (cols * tile_size)


def warp_tile(world, step, ms, zoom, x, y, size):
    """A tile's heights: bilinear samples at most one grid step apart, averaged over each
    pixel. Sampled and averaged along both axes alike, a pixel shorter than a grid cell in
    latitude takes its height from the cells on both sides, not from the one it falls in."""
    west, south, east, north = ms.tile_bounds(zoom, x, y)
    k = max(1, int(math.ceil(ms.cell_degrees(zoom, size) / step)))
    out = gdal.Warp("", world, format="MEM", dstSRS=ms.wkt,
                    outputBounds=(west, south, east, north), width=size * k, height=size * k,
                    resampleAlg="bilinear", outputType=gdal.GDT_Float32,
                    warpOptions=["SAMPLE_GRID=YES"])
    samples = out.GetRasterBand(1).ReadAsArray().astype(np.float64)
    return samples.reshape(size, k, size, k).mean(axis=(1, 3))


def rgb_of(heights, encoding):
    if encoding == "terrarium":
        v = np.round((heights + 32768.0) * 256.0)
    else:
        v = np.round((heights + 10000.0) * 10.0)
    # Keep clear of (0, 0, 0): an all-black Terrarium pixel marks no data.
    v = np.clip(v, 1, (1 << 24) - 1).astype(np.uint32)
    return np.stack([(v >> 16) & 255, (v >> 8) & 255, v & 255]).astype(np.uint8)


def encode_image(bands, image_format):
    count, h, w = bands.shape
    mem = gdal.GetDriverByName("MEM").Create("", w, h, count, gdal.GDT_Byte)
    for k in range(count):
        mem.GetRasterBand(k + 1).WriteArray(bands[k])
    path = "/vsimem/tile." + image_format
    if image_format == "png":
        gdal.GetDriverByName("PNG").CreateCopy(path, mem, options=["ZLEVEL=9"])
    else:
        gdal.GetDriverByName("WEBP").CreateCopy(path, mem, options=["LOSSLESS=TRUE"])
    return read_vsimem(path)


def encode_geotiff(heights, data_type, nodata, ms, bounds):
    gdal_type, np_type = DATA_TYPES[data_type]
    h, w = heights.shape
    path = "/vsimem/tile.tif"
    ds = gdal.GetDriverByName("GTiff").Create(path, w, h, 1, gdal_type,
                                              options=["COMPRESS=DEFLATE", "PREDICTOR=2"
                                                       if data_type == "int16" else "PREDICTOR=3"])
    west, south, east, north = bounds
    ds.SetGeoTransform((west, (east - west) / w, 0.0, north, 0.0, -(north - south) / h))
    ds.SetProjection(ms.wkt)
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(nodata)
    band.WriteArray(np.round(heights).astype(np_type) if data_type == "int16"
                    else heights.astype(np_type))
    ds = None
    return read_vsimem(path)


def read_vsimem(path):
    f = gdal.VSIFOpenL(path, "rb")
    gdal.VSIFSeekL(f, 0, 2)
    size = gdal.VSIFTellL(f)
    gdal.VSIFSeekL(f, 0, 0)
    data = gdal.VSIFReadL(1, size, f)
    gdal.VSIFCloseL(f)
    gdal.Unlink(path)
    return bytes(data)


def encode(heights, args, ms, bounds):
    e = args.encoding
    if e in ("terrarium", "mapbox"):
        if args.whole_metres:
            heights = np.round(heights)
        return encode_image(rgb_of(heights, e), args.image_format)
    if e.startswith("int16"):
        v = np.clip(np.round(heights), -32767, 32767).astype("<i2" if e.endswith("le") else ">i2")
        return v.tobytes()
    if e.startswith("float32"):
        return heights.astype("<f4" if e.endswith("le") else ">f4").tobytes()
    return encode_geotiff(heights, args.data_type, args.nodata, ms, bounds)


def extension(args):
    if args.encoding in ("terrarium", "mapbox"):
        return args.image_format
    if args.encoding == "geotiff":
        return "tif"
    return "bin"


def pmtiles_tile_id(zoom, x, y):
    """The tile's ID on the Hilbert curve of the PMTiles format (version 3)."""
    before = ((1 << (2 * zoom)) - 1) // 3
    d = 0
    s = 1 << zoom >> 1
    while s > 0:
        rx = 1 if x & s else 0
        ry = 1 if y & s else 0
        d += s * s * ((3 * rx) ^ ry)
        x &= s - 1
        y &= s - 1
        if ry == 0:
            if rx == 1:
                x, y = s - 1 - x, s - 1 - y
            x, y = y, x
        s >>= 1
    return before + d


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def pmtiles_directory(entries):
    """Entries (tile ID, offset, length, run length), gzip-compressed as the format writes them."""
    out = bytearray(varint(len(entries)))
    last = 0
    for tile_id, _, _, _ in entries:
        out += varint(tile_id - last)
        last = tile_id
    for entry in entries:
        out += varint(entry[3])
    for entry in entries:
        out += varint(entry[2])
    for k, (_, offset, _, _) in enumerate(entries):
        follows = k > 0 and offset == entries[k - 1][1] + entries[k - 1][2]
        out += varint(0 if follows else offset + 1)
    return gzip.compress(bytes(out), mtime=0)


def write_pmtiles(path, tiles, metadata, tile_type, zooms, bounds):
    """A clustered PMTiles archive: tiles in tile-ID order, each content once, neighbours of one
    content as one run, leaf directories when the root would not fit its first 16 KiB."""
    data = bytearray()
    stored = {}
    entries = []
    for tile_id, content in sorted(tiles.items()):
        if content not in stored:
            stored[content] = len(data)
            data += content
        offset = stored[content]
        last = entries[-1] if entries else None
        if last and last[0] + last[3] == tile_id and last[1] == offset:
            entries[-1] = (last[0], last[1], last[2], last[3] + 1)
        else:
            entries.append((tile_id, offset, len(content), 1))
    root = pmtiles_directory(entries)
    leaves = bytearray()
    leaf_size = 4096
    while 127 + len(root) > 16384:
        pointers = []
        leaves = bytearray()
        for k in range(0, len(entries), leaf_size):
            part = pmtiles_directory(entries[k:k + leaf_size])
            pointers.append((entries[k][0], len(leaves), len(part), 0))
            leaves += part
        root = pmtiles_directory(pointers)
        leaf_size *= 2
    meta = gzip.compress(json.dumps(metadata).encode("utf-8"), mtime=0)
    at_meta = 127 + len(root)
    at_leaves = at_meta + len(meta)
    at_data = at_leaves + len(leaves)
    e7 = [int(round(v * 1e7)) for v in bounds]
    header = b"PMTiles" + struct.pack(
        "<B11Q6B4iB2i", 3, 127, len(root), at_meta, len(meta), at_leaves, len(leaves),
        at_data, len(data), len(tiles), len(entries), len(stored), 1, 2, 1, tile_type,
        zooms[0], zooms[1], e7[0], e7[1], e7[2], e7[3], zooms[0], 0, 0)
    assert len(header) == 127
    with open(path, "wb") as f:
        f.write(header + root + meta + leaves + data)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--out", required=True, help="tile folder, or archive with --mbtiles")
    p.add_argument("--descriptor", help="also write a descriptor (.zts) for the tiles")
    p.add_argument("--minzoom", type=int, default=0)
    p.add_argument("--maxzoom", type=int, default=3)
    p.add_argument("--tile-size", type=int, default=256)
    p.add_argument("--encoding", choices=ENCODINGS, default="terrarium")
    p.add_argument("--image-format", choices=("png", "webp"), default="png")
    p.add_argument("--data-type", choices=sorted(DATA_TYPES), default="int16",
                   help="sample type of GeoTIFF tiles")
    p.add_argument("--nodata", type=float, default=-32768.0)
    p.add_argument("--matrix-set", choices=("WebMercatorQuad", "WorldCRS84Quad"),
                   default="WebMercatorQuad")
    p.add_argument("--tms", action="store_true", help="number rows from the bottom in the folder")
    p.add_argument("--mbtiles", action="store_true", help="write one MBTiles archive")
    p.add_argument("--pmtiles", action="store_true",
                   help="write one PMTiles archive (its metadata names the encoding)")
    p.add_argument("--pack", metavar="FOLDER",
                   help="with --pmtiles: take the tiles of a folder ({z}/{x}/{y}) as they are")
    p.add_argument("--whole-metres", action="store_true", default=True,
                   help="round RGB-encoded heights to whole metres (the source's own step; "
                        "the default, as it keeps PNG tiles small)")
    p.add_argument("--fractional", dest="whole_metres", action="store_false",
                   help="keep the resampled fractions of a metre in RGB encodings")
    p.add_argument("--source", default=ETOPO5, help="GDAL name of the relief grid")
    args = p.parse_args()

    ms = MatrixSet(args.matrix_set)
    if args.pmtiles and ms.name != "WebMercatorQuad":
        sys.exit("a PMTiles archive holds WebMercatorQuad tiles only")
    if args.pmtiles and args.encoding not in ("terrarium", "mapbox"):
        sys.exit("a PMTiles archive of this script holds terrarium or mapbox images")
    pmtiles = {} if args.pmtiles else None
    if args.pack:
        if pmtiles is None:
            sys.exit("--pack needs --pmtiles")
        zooms = pack_folder(args.pack, args.image_format, pmtiles)
        args.minzoom, args.maxzoom = zooms
        finish_pmtiles(args, pmtiles)
        if args.descriptor:
            write_descriptor(args, ms)
        return
    world, step = load_world(args.source, ms.max_lat)
    db = None
    if args.mbtiles:
        if os.path.exists(args.out):
            os.remove(args.out)
        db = sqlite3.connect(args.out)
        db.execute("CREATE TABLE metadata (name TEXT, value TEXT)")
        db.execute("CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, "
                   "tile_row INTEGER, tile_data BLOB)")
        db.execute("CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)")
        meta = {"name": "ETOPO5 world relief", "format": extension(args),
                "minzoom": str(args.minzoom), "maxzoom": str(args.maxzoom),
                "bounds": "-180,-85.0511,180,85.0511", "type": "baselayer"}
        db.executemany("INSERT INTO metadata VALUES (?, ?)", meta.items())

    total = 0
    for zoom in range(args.minzoom, args.maxzoom + 1):
        cols, rows = ms.tiles(zoom)
        for x in range(cols):
            for y in range(rows):
                heights = warp_tile(world, step, ms, zoom, x, y, args.tile_size)
                data = encode(heights, args, ms, ms.tile_bounds(zoom, x, y))
                total += len(data)
                if db is not None:
                    db.execute("INSERT INTO tiles VALUES (?, ?, ?, ?)",
                               (zoom, x, rows - 1 - y, sqlite3.Binary(data)))
                    continue
                if pmtiles is not None:
                    pmtiles[pmtiles_tile_id(zoom, x, y)] = data
                    continue
                row = rows - 1 - y if args.tms else y
                folder = os.path.join(args.out, str(zoom), str(x))
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "%d.%s" % (row, extension(args))), "wb") as f:
                    f.write(data)
        print("zoom %d: %d x %d tiles" % (zoom, cols, rows), file=sys.stderr)
    if db is not None:
        db.commit()
        db.close()
    if pmtiles is not None:
        finish_pmtiles(args, pmtiles)
    print("%d bytes of tiles" % total, file=sys.stderr)

    if args.descriptor:
        write_descriptor(args, ms)


def pack_folder(folder, image_format, pmtiles):
    """The tiles of a folder tree {z}/{x}/{y}.EXT into pmtiles by tile ID; their zoom range."""
    zooms = []
    for z in sorted(int(n) for n in os.listdir(folder) if n.isdigit()):
        for x in sorted(int(n) for n in os.listdir(os.path.join(folder, str(z))) if n.isdigit()):
            column = os.path.join(folder, str(z), str(x))
            for name in os.listdir(column):
                stem, ext = os.path.splitext(name)
                if ext != "." + image_format or not stem.isdigit():
                    continue
                with open(os.path.join(column, name), "rb") as f:
                    pmtiles[pmtiles_tile_id(z, x, int(stem))] = f.read()
        zooms.append(z)
    if not zooms:
        sys.exit("no tiles in " + folder)
    return min(zooms), max(zooms)


def finish_pmtiles(args, pmtiles):
    metadata = {"name": "ETOPO5 world relief",
                "attribution": "ETOPO5, NOAA National Geophysical Data Center",
                "encoding": args.encoding, "type": "baselayer"}
    tile_type = 2 if args.image_format == "png" else 4
    write_pmtiles(args.out, pmtiles, metadata, tile_type, (args.minzoom, args.maxzoom),
                  (-180.0, -MERCATOR_MAX_LAT, 180.0, MERCATOR_MAX_LAT))


def write_descriptor(args, ms):
    folder = os.path.dirname(os.path.abspath(args.descriptor))
    target = os.path.relpath(os.path.abspath(args.out), folder)
    if args.mbtiles or args.pmtiles:
        tiles = target
    else:
        tiles = "%s/{z}/{x}/{y}.%s" % (target, extension(args))
    lat = MERCATOR_MAX_LAT if ms.name == "WebMercatorQuad" else 90.0
    d = {
        "tilejson": "3.0.0",
        "name": "ETOPO5 world relief",
        "attribution": "ETOPO5, NOAA National Geophysical Data Center",
        "tiles": [tiles],
        "minzoom": args.minzoom,
        "maxzoom": args.maxzoom,
        "bounds": [-180, -lat, 180, lat],
        "scheme": "tms" if args.tms and not args.mbtiles else "xyz",
        "tileSize": args.tile_size,
        "encoding": args.encoding,
    }
    if args.encoding == "geotiff":
        d["dataType"] = args.data_type
    if args.encoding not in ("terrarium", "mapbox") or args.nodata != -32768.0:
        d["nodata"] = args.nodata
    if ms.name != "WebMercatorQuad":
        d["tileMatrixSet"] = ms.name
    with open(args.descriptor, "w") as f:
        json.dump(d, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
