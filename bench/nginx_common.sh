# What the benchmarks that serve tiles with nginx on 127.0.0.1 share (bench/http_bench.sh,
# bench/pmtiles_bench.sh): free ports, nginx's configuration around each one's servers, nginx
# started and stopped with the script, and the best of several reads. Sourced; it needs WORK
# (the benchmark's folder), READER (the one-thread reader) and RUNS.

free_ports() {  # count: that many free ports of 127.0.0.1, on one line
    /usr/bin/python3 -c '
import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))' "$1"
}

nginx_conf() {  # the lines inside http { }: writes $WORK/nginx.conf around them
    cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
events { worker_connections 256; }
http {
    client_body_temp_path $WORK/tmp;
    proxy_temp_path $WORK/tmp;
    fastcgi_temp_path $WORK/tmp;
    uwsgi_temp_path $WORK/tmp;
    scgi_temp_path $WORK/tmp;
    keepalive_requests 100000;
    root $WORK;
$1
}
CONF
}

nginx_start() {  # curl's arguments for a request that answers once nginx serves
    /usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
    NGINX=$!
    trap 'kill $NGINX 2>/dev/null; wait $NGINX 2>/dev/null || true' EXIT
    for _ in $(seq 100); do
        curl -s -o /dev/null "$@" && break
        sleep 0.05
    done
}

best() {  # descriptor name: the best of RUNS reads, each in a process of its own
    local best=""
    for _ in $(seq "$RUNS"); do
        local t
        t=$(no_proxy=127.0.0.1 "$READER" "$WORK/$1.zts")
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    done
    echo "$best"
}

ratio() { awk "BEGIN{printf \"%.2f\", $1 / $2}"; }
