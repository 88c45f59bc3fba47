#!/usr/bin/env bash
# The PMTiles benchmark: the world Terrarium pyramid at zoom 5 (32 x 32 tiles of 256 pixels)
# packed as it is into one PMTiles archive; every block of level 0 read through the plug-in's
# exports with one thread in row order (bench/read_level_bench.cpp) from the archive against
# the same read of the tile folder, and from the archive served by nginx on 127.0.0.1 (Range
# requests) with and without 20 ms added before every answer. Prints each time (the best of
# RUNS runs), the ratios and the requests of one read over HTTP against its tiles.
#
#   scripts/build && bench/pmtiles_bench.sh
#
# The tiles are those of the HTTP benchmark ($BUILD_DIR/http-bench/world, made once with
# scripts/make_tiles.py; ZTS_BENCH_TILES may name a folder that already holds them).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
WORK="$(realpath -m "$BUILD_DIR/pmtiles-bench")"
TILES="$(realpath -m "${ZTS_BENCH_TILES:-$BUILD_DIR/http-bench/world}")"
READER="$BUILD_DIR/bin/zts_read_level"
RUNS="${RUNS:-3}"
mkdir -p "$WORK/tmp"
. bench/nginx_common.sh

if [ ! -d "$TILES/5" ]; then
    /usr/bin/python3 scripts/make_tiles.py --out "$TILES" --minzoom 0 --maxzoom 5 \
        --tile-size 256 --encoding terrarium
fi
if [ ! -f "$WORK/world.pmtiles" ]; then
    /usr/bin/python3 scripts/make_tiles.py --pack "$TILES" --out "$WORK/world.pmtiles" --pmtiles
fi

read -r P1 P2 < <(free_ports 2)

nginx_conf "    default_type application/octet-stream;
    server { listen 127.0.0.1:$P1; access_log $WORK/access-none.log; }
    server { listen 127.0.0.1:$P2; access_log $WORK/access-20ms.log;
             location / { access_by_lua_block { ngx.sleep(0.02) } } }"

nginx_start -r 0-9 "http://127.0.0.1:$P1/world.pmtiles"

descriptor() {  # name, tiles entry
    cat > "$WORK/$1.zts" <<ZTS
{"tiles": ["$2"], "minzoom": 0, "maxzoom": 5, "tileSize": 256, "encoding": "terrarium"}
ZTS
}
descriptor folder "$TILES/{z}/{x}/{y}.png"
descriptor archive "world.pmtiles"
descriptor http "http://127.0.0.1:$P1/world.pmtiles"
descriptor http20 "http://127.0.0.1:$P2/world.pmtiles"

declare -A T
for name in folder archive http http20; do
    T[$name]=$(best $name)
    printf '%-28s %8.3f s\n' "$name" "${T[$name]}"
done
# One more read over HTTP with 20 ms, its requests counted.
: > "$WORK/access-20ms.log"
kill -USR1 $NGINX
no_proxy=127.0.0.1 "$READER" "$WORK/http20.zts" > /dev/null
sleep 0.2
REQUESTS=$(wc -l < "$WORK/access-20ms.log")
echo
echo "local archive / local folder:                   $(ratio "${T[archive]}" "${T[folder]}")  (target <= 1.1)"
echo "HTTP, 20 ms added / HTTP, none added:           $(ratio "${T[http20]}" "${T[http]}")  (target <= 1.5)"
echo "requests of one HTTP read / its 1024 tiles:     $(ratio "$REQUESTS" 1024)  ($REQUESTS requests; target <= 0.5)"
