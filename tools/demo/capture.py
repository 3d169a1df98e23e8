#!/usr/bin/env python3
"""Capture server of the demo: keeps every request it gets (business
intelligence, web analytics, telemetry) as one JSON line with its body in
Base64, and answers the geo-IP look-up with a region.

usage: capture.py --port N --out FILE [--region US]
"""
import argparse
import base64
import http.server
import json
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "capture"
    timeout = 15  # an idle kept-alive connection is closed

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = self._read_chunked()
        record = {
            "t": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": base64.b64encode(body).decode("ascii"),
        }
        with self.server.lock:
            with open(self.server.out, "a", encoding="utf-8") as out:
                out.write(json.dumps(record) + "\n")
        if self.path.split("?")[0] == "/geoip":
            self.send_response(204)
            self.send_header("X-Geoip-Country", self.server.region)
            self.send_header("X-Geoip-Region", self.server.region)
        else:
            self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def _read_chunked(self):
        data = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                self.rfile.readline()
                return data
            data += self.rfile.read(size)
            self.rfile.readline()

    do_GET = do_POST = do_PUT = _handle

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--out", required=True)
    parser.add_argument("--region", default="US")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.address, args.port), Handler)
    server.daemon_threads = True
    server.out = args.out
    server.region = args.region
    server.lock = threading.Lock()
    open(args.out, "a").close()
    print("listening", flush=True)
    try:
        server.serve_forever(poll_interval=0.5)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
