#!/bin/sh
# Makes the world pyramid (zooms 0 and 1) in every encoding and store for
# encodings_test.cpp, and an MBTiles archive written by GDAL's own driver:
# make_encoding_fixtures.sh <python> <make_tiles.py> <output folder>
set -e
PY="$1"
MAKE="$2"
OUT="$3"
rm -rf "$OUT"
mkdir -p "$OUT"
run() { "$PY" "$MAKE" --maxzoom 1 "$@"; }
run --out "$OUT/terrarium" --descriptor "$OUT/terrarium.zts"
run --out "$OUT/mapbox-webp" --descriptor "$OUT/mapbox-webp.zts" --encoding mapbox --image-format webp
run --out "$OUT/geotiff" --descriptor "$OUT/geotiff.zts" --encoding geotiff --tile-size 512
run --out "$OUT/f32be" --descriptor "$OUT/f32be.zts" --encoding float32be --tms
run --out "$OUT/i16.mbtiles" --descriptor "$OUT/i16.zts" --encoding int16le --mbtiles
run --out "$OUT/crs84" --descriptor "$OUT/crs84.zts" --matrix-set WorldCRS84Quad
"$PY" "$(dirname "$0")/make_gdal_mbtiles.py" "$OUT/gdal.mbtiles"
touch "$OUT/complete"
