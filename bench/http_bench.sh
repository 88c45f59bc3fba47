#!/usr/bin/env bash
# The HTTP benchmark: the world Terrarium pyramid at zoom 5 (32 x 32 tiles of 256 pixels)
# served by nginx on 127.0.0.1, over HTTP/1.1 and over HTTPS with HTTP/2, once as it is and
# once with 20 ms added before every answer; every block of level 0 read through the plug-in's
# exports with one thread in row order (bench/read_level_bench.cpp), against the same read of
# the local tile folder. Prints each time (the best of three runs) and the ratios.
#
# Then eight host threads (bench/hostread.cpp, each thread with its own file handle, taking the
# next block in turn) read the same level from the local folder and from the servers with 20 ms
# added, in alternated rounds (the median of THREAD_ROUNDS, default 5), the HTTP descriptors
# allowing MAX_CONNECTIONS connections (default 6, as a descriptor that says none), and over
# HTTP/1.1 once more allowing WIDE_CONNECTIONS (default 64, the most a descriptor may allow):
# 1024 answers of 20 ms on 6 connections take 3.4 s whatever the client does. nginx logs the
# connection of every answer, so that the connections each read opened are counted.
#
#   scripts/build && bench/http_bench.sh
#
# The tiles are made once into $BUILD_DIR/http-bench with scripts/make_tiles.py (a few
# minutes); ZTS_BENCH_TILES may name a folder that already holds them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
WORK="$(realpath -m "$BUILD_DIR/http-bench")"
READER="$BUILD_DIR/bin/zts_read_level"
HOSTREAD="$BUILD_DIR/bin/zts_hostread"
RUNS="${RUNS:-3}"
THREAD_ROUNDS="${THREAD_ROUNDS:-5}"
MAX_CONNECTIONS="${MAX_CONNECTIONS:-6}"
WIDE_CONNECTIONS="${WIDE_CONNECTIONS:-64}"
mkdir -p "$WORK/tmp"
. bench/nginx_common.sh

if [ -n "${ZTS_BENCH_TILES:-}" ]; then
    rm -rf "$WORK/world"
    ln -s "$(realpath "$ZTS_BENCH_TILES")" "$WORK/world"
elif [ ! -d "$WORK/world/5" ]; then
    /usr/bin/python3 scripts/make_tiles.py --out "$WORK/world" --minzoom 0 --maxzoom 5 \
        --tile-size 256 --encoding terrarium
fi

if [ ! -f "$WORK/server.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$WORK/server.key" -out "$WORK/server.pem" -batch 2>/dev/null
fi

read -r P1 P2 P3 P4 < <(free_ports 4)

DELAY='location / { access_by_lua_block { ngx.sleep(0.02) } }'
TLS="ssl_certificate $WORK/server.pem; ssl_certificate_key $WORK/server.key;"
nginx_conf "    access_log off;
    log_format connection '\$connection';
    default_type image/png;
    server { listen 127.0.0.1:$P1; }
    server { listen 127.0.0.1:$P2; access_log $WORK/connections-http20.log connection; $DELAY }
    server { listen 127.0.0.1:$P3 ssl http2; $TLS }
    server { listen 127.0.0.1:$P4 ssl http2; access_log $WORK/connections-https20.log connection; $TLS $DELAY }"

nginx_start "http://127.0.0.1:$P1/world/0/0/0.png"

descriptor() {  # name, tiles entry[, more keys]
    cat > "$WORK/$1.zts" <<ZTS
{"tiles": ["$2"], "minzoom": 0, "maxzoom": 5, "tileSize": 256, "encoding": "terrarium",
 "caFile": "$WORK/server.pem"${3:-}}
ZTS
}
descriptor local "world/{z}/{x}/{y}.png"
descriptor http "http://127.0.0.1:$P1/world/{z}/{x}/{y}.png"
descriptor http20 "http://127.0.0.1:$P2/world/{z}/{x}/{y}.png"
descriptor https "https://127.0.0.1:$P3/world/{z}/{x}/{y}.png"
descriptor https20 "https://127.0.0.1:$P4/world/{z}/{x}/{y}.png"

declare -A T
for name in local http http20 https https20; do
    T[$name]=$(best $name)
    printf '%-28s %8.3f s\n' "$name" "${T[$name]}"
done
echo
echo "HTTP, no added latency / local folder:          $(ratio "${T[http]}" "${T[local]}")  (target <= 1.3)"
echo "HTTP, 20 ms added / HTTP, none added:           $(ratio "${T[http20]}" "${T[http]}")  (target <= 1.5)"
echo "HTTPS/2, no added latency / local folder:       $(ratio "${T[https]}" "${T[local]}")"
echo "HTTPS/2, 20 ms added / HTTPS/2, none added:     $(ratio "${T[https20]}" "${T[https]}")  (target <= 1.5)"
echo "HTTPS/2 / HTTP, no added latency:               $(ratio "${T[https]}" "${T[http]}")  (target <= 1.15)"
echo "HTTPS/2 / HTTP, 20 ms added:                    $(ratio "${T[https20]}" "${T[http20]}")  (target <= 1.15)"

# Eight host threads, alternated rounds.
descriptor http20-t8 "http://127.0.0.1:$P2/world/{z}/{x}/{y}.png" ", \"maxConnections\": $MAX_CONNECTIONS"
descriptor https20-t8 "https://127.0.0.1:$P4/world/{z}/{x}/{y}.png" ", \"maxConnections\": $MAX_CONNECTIONS"
descriptor http20-t8w "http://127.0.0.1:$P2/world/{z}/{x}/{y}.png" ", \"maxConnections\": $WIDE_CONNECTIONS"
THREAD_CASES="local http20-t8 http20-t8w https20-t8"
declare -A S C
for _ in $(seq "$THREAD_ROUNDS"); do
    for name in $THREAD_CASES; do
        log="$WORK/connections-${name%-t8*}.log"
        [ -f "$log" ] && : > "$log"
        t=$(no_proxy=127.0.0.1 "$HOSTREAD" read "$WORK/$name.zts" --threads 8 | awk '/^seconds/{print $2}')
        S[$name]+="$t "
        if [ "$name" != local ]; then C[$name]+="$(sort -u "$log" | wc -l) "; fi
    done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
echo
for name in $THREAD_CASES; do
    printf '%-28s %8.3f s  (rounds: %s)\n' "8 threads, $name" "$(median "${S[$name]}")" "${S[$name]}"
done
echo "Connections opened a read, HTTP/1.1 (allowed $MAX_CONNECTIONS): ${C[http20-t8]}"
echo "Connections opened a read, HTTP/1.1 (allowed $WIDE_CONNECTIONS): ${C[http20-t8w]}"
echo "Connections opened a read, HTTPS/2:                ${C[https20-t8]}"
echo "8 threads, HTTP/1.1, 20 ms added / local folder:  $(ratio "$(median "${S[http20-t8]}")" "$(median "${S[local]}")")  (target <= 2)"
echo "  the same allowing $WIDE_CONNECTIONS connections:          $(ratio "$(median "${S[http20-t8w]}")" "$(median "${S[local]}")")"
echo "8 threads, HTTPS/2, 20 ms added / local folder:   $(ratio "$(median "${S[https20-t8]}")" "$(median "${S[local]}")")  (target <= 2)"
