#!/usr/bin/python3
"""A scripted tile server for tests, on 127.0.0.1.

    tileserver.py --script SCRIPT.json --report REPORT.json --port-file PORT
                  [--cert CERT.pem --key KEY.pem] [--control-port CONTROL]

The server answers the requests of a script, writes the port it listens on into the port
file, and writes its report when it is told to stop (SIGTERM or SIGINT), then exits.

With --control-port, the server first connects to that port of 127.0.0.1 and stops as well
when the other end closes that connection, which it closes in turn by exiting once its report
is written: a test that cannot send signals to it (a Windows program under Wine) holds the
connection for as long as the server is to run, and a test that ends in a crash stops it too.

The script is a JSON list of exchanges, each a request and the answer to give:

    [{"path": "/5/3/2.png", "status": 200, "body_file": "tile.png",
      "headers": {"Content-Type": "image/png"}},
     {"path": "/5/3/3.png", "status": 429, "headers": {"Retry-After": "1"}},
     {"path": "/5/3/3.png", "status": 200, "body": "text", "optional": true}]

Keys of an exchange:
    method        the request's method, default "GET"
    path          the request's path with its query, as sent ("/t/1/0/0.png?key=v")
    status        the answer's status, default 200
    headers       the answer's headers; Content-Length is added unless given
    body          the answer's body as text, or body_file: a file whose bytes are sent
                  (a path relative to the script's folder)
    delay         seconds to wait before answering (an answer slower than a time-out)
    http10        true: answer as an HTTP/1.0 server does, closing the connection after it
    cut           send only this many bytes of the body, then close the connection
    endless       send bytes without end (until the client goes)
    times         how often the exchange may be used, default 1; 0: any number of times
    optional      true: the final check does not ask that the exchange was used
    expect_header {"Name": "value"}: the request must carry these headers (else 500); a
                  value of null: it must not carry that header
    ranges        true: a "Range: bytes=A-B" request gets 206 with those bytes of the body
                  (416 beyond its end), and an "If-Match" that is not the answer's ETag
                  header gets 412

A request is answered by the first unused exchange with its method and path, so that the
exchanges of one path are used in their order (500, then 200). A request that no exchange
answers gets status 500 and is listed in the report.

The report is a JSON object:
    requests      every request, in the order they came: method, path, headers, status
    unexpected    the requests no exchange answered
    unused        the exchanges that were not used as often as scripted (and not optional)
    connections   the number of connections accepted
    most_at_once  the most requests that were being answered at the same time
"""

import argparse
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Script:
    def __init__(self, exchanges):
        self.lock = threading.Lock()
        self.exchanges = exchanges
        self.used = [0] * len(exchanges)
        self.requests = []
        self.unexpected = []
        self.connections = 0
        self.at_once = 0
        self.most_at_once = 0

    def match(self, method, path):
        with self.lock:
            for k, ex in enumerate(self.exchanges):
                if ex.get("method", "GET") != method or ex.get("path") != path:
                    continue
                times = ex.get("times", 1)
                if times != 0 and self.used[k] >= times:
                    continue
                self.used[k] += 1
                return ex
            return None

    def record(self, entry, unexpected):
        with self.lock:
            self.requests.append(entry)
            if unexpected:
                self.unexpected.append(entry)

    def report(self):
        with self.lock:
            unused = []
            for k, ex in enumerate(self.exchanges):
                times = ex.get("times", 1)
                wanted = 1 if times == 0 else times
                if not ex.get("optional") and self.used[k] < wanted:
                    unused.append({"method": ex.get("method", "GET"), "path": ex.get("path"),
                                   "used": self.used[k]})
            return {"requests": self.requests, "unexpected": self.unexpected,
                    "unused": unused, "connections": self.connections,
                    "most_at_once": self.most_at_once}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ScriptedTileServer"
    # The head and the body of an answer are two writes; with Nagle's algorithm the body waits
    # for the client's delayed acknowledgement of the head (40 ms an answer on Linux).
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.script.lock:
            self.server.script.connections += 1

    def handle_any(self):
        script = self.server.script
        with script.lock:
            script.at_once += 1
            script.most_at_once = max(script.most_at_once, script.at_once)
        try:
            self.answer()
        finally:
            with script.lock:
                script.at_once -= 1

    def answer(self):
        script = self.server.script
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > 0:
            self.rfile.read(length)
        ex = script.match(self.command, self.path)
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}}
        missing = []
        if ex is not None:
            for name, value in ex.get("expect_header", {}).items():
                if self.headers.get(name) != value:
                    missing.append(name)
        if ex is None or missing:
            entry["status"] = 500
            if missing:
                entry["missing_headers"] = missing
            script.record(entry, True)
            body = b"not scripted\n"
            self.send_response(500)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        entry["status"] = ex.get("status", 200)
        script.record(entry, False)
        if ex.get("delay"):
            time.sleep(float(ex["delay"]))
        if "body_file" in ex:
            with open(ex["body_file"], "rb") as f:
                body = f.read()
        else:
            body = ex.get("body", "").encode("utf-8")
        if ex.get("http10"):
            self.protocol_version = "HTTP/1.0"
            self.close_connection = True
        status = ex.get("status", 200)
        headers = dict(ex.get("headers", {}))
        if ex.get("ranges"):
            status, body = self.answer_range(body, headers)
            entry["status"] = status
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if ex.get("endless"):
            self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if not any(n.lower() == "content-length" for n in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if "cut" in ex:
            self.wfile.write(body[:int(ex["cut"])])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(body)

    def answer_range(self, body, headers):
        """The status and body of a ranged answer; adds its Content-Range to headers."""
        etag = headers.get("ETag")
        if_match = self.headers.get("If-Match")
        if if_match is not None and if_match != etag:
            return 412, b""
        wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if wanted is None:
            return 200, body
        first, last = int(wanted.group(1)), int(wanted.group(2))
        if first >= len(body) or last < first:
            headers["Content-Range"] = "bytes */%d" % len(body)
            return 416, b""
        part = body[first:last + 1]
        headers["Content-Range"] = "bytes %d-%d/%d" % (first, first + len(part) - 1, len(body))
        return 206, part

    do_GET = handle_any
    do_HEAD = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Read-ahead opens many connections at once; with the default backlog of 5 the kernel drops
    # the connections beyond it, and each dropped one waits for its SYN to be sent again
    # (1 s, 3 s, 7 s, ...).
    request_queue_size = 128

    def __init__(self, script, context):
        self.script = script
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.context is not None:
            # The handshake runs in the request's own thread, so that a client that refuses
            # the certificate does not stall the others.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if self.context is not None:
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser(description="scripted tile server for tests")
    parser.add_argument("--script", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--control-port", type=int)
    args = parser.parse_args()
    control = None
    if args.control_port:
        control = socket.create_connection(("127.0.0.1", args.control_port))

    with open(args.script, "r", encoding="utf-8") as f:
        exchanges = json.load(f)
    folder = os.path.dirname(os.path.abspath(args.script))
    for ex in exchanges:
        if "body_file" in ex:
            ex["body_file"] = os.path.join(folder, ex["body_file"])
    script = Script(exchanges)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server(script, context)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if control is not None:
        def watch():
            try:
                while control.recv(4096):
                    pass
            except OSError:
                pass
            stop(None, None)

        threading.Thread(target=watch, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever(poll_interval=0.05)
    server.server_close()
    tmp = args.report + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(script.report(), f, indent=1)
    os.replace(tmp, args.report)
    if control is not None:
        # Last: its end tells the test that the report is there and the port is free.
        control.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
