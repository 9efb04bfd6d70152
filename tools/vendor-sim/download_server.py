#!/usr/bin/python3
"""The vendor's download server, simulated for tests: ranged GET of the files in a folder.

Usage:
    download_server.py --port 0 --root DIR [--record FILE] [--host 127.0.0.2]
                       [--rate-cap BYTES_PER_SECOND] [--tally FILE]
                       [--tls-cert PEM --tls-key PEM]

Binds 127.0.0.1 or the given loopback address (port 0: the kernel picks one) and
prints "listening on <address>:<port>" as its first line of output. With --tls-cert it
serves https only. Python 3 standard library only.

GET /<path>[?controls] serves ROOT/<path> (never anything outside ROOT):
  - The range comes from the "ktrange" header, else from "Range": "bytes=A-B" or
    "bytes=A-". A range is answered with 206, Content-Range and Content-Length; no
    range with 200 and the whole file. A start beyond the file gives 416.
  - Every answer closes the connection afterwards.

Test controls, as query parameters of the request URL (unknown ones are ignored, so
the client's own "offset" parameter passes through):
  gzip=1          serve the file gzip-packed with "Content-Encoding: gzip"; ranges
                  count in packed bytes
  status=N        answer with status N and an empty body
  rangestatus=N   answer a range with status N (e.g. 200) instead of 206
  ignoreend=1     serve from the range start to the end of the file, whatever end
                  was asked for
  whole=1         ignore any range: 200 and the whole file
  length=N        claim "Content-Length: N"; the real bytes follow (at most N)
  extra=N         send N bytes "x" more than Content-Length announces
  cut=N           close the connection after N body bytes
  cutcount=K      cut only the first K requests for this exact URL (default: all)
  throttle=B      send about B body bytes per second
  stall=MS        wait MS milliseconds before answering at all
  stallcount=K    ... only the first K requests for this file path, whatever their
                  range or other controls (default: all)
  msg=TEXT        add "msg: <Base64 of the UTF-8 TEXT>" to the response head
  msgunless=TAG   ... but only while the request's KTCustomTag differs from TAG
  badbyte=X       serve the byte at file offset X inverted, in answers whose range
                  starts at or after badfrom=S (default 0) and at or before X
  badcount=K      ... only in the first K such answers for this exact URL (default: all)

--rate-cap caps the body bytes of all answers together (the servers' total uplink):
answers in progress share it. --tally FILE keeps a JSON object {path: body bytes sent}
up to date after every answer (benchmarks read what the servers sent).

POST /<anything> answers 200 with the request body echoed back.

With --record FILE every request is appended to FILE as it arrived: the request
line, then each header line ("Name: value") in the order received, then an empty
line. Tests read it to check what the client sent, or that it sent nothing.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

# The tests run the server from the source tree: leave no bytecode caches there.
sys.dont_write_bytecode = True

import tls_option  # noqa: E402


class State:
    def __init__(self, root, record, rate_cap=0, tally=None):
        self.root = os.path.realpath(root)
        self.record = record
        self.rate_cap = rate_cap
        self.tally = tally
        self.sent_per_path = {}
        self.line_free_at = 0.0
        self.lock = threading.Lock()
        self.requests_per_url = {}
        self.bad_per_url = {}
        self.stalls_per_path = {}
        self.packed = {}

    def count_request(self, url):
        with self.lock:
            count = self.requests_per_url.get(url, 0) + 1
            self.requests_per_url[url] = count
            return count

    def count_stall(self, path):
        with self.lock:
            count = self.stalls_per_path.get(path, 0) + 1
            self.stalls_per_path[path] = count
            return count

    def count_bad(self, url):
        with self.lock:
            count = self.bad_per_url.get(url, 0) + 1
            self.bad_per_url[url] = count
            return count

    def take_line(self, count):
        """The time at which `count` more bytes have left within the total rate cap."""
        with self.lock:
            start = max(time.monotonic(), self.line_free_at)
            self.line_free_at = start + count / self.rate_cap
            return self.line_free_at

    def count_sent(self, path, count):
        if not self.tally:
            return
        with self.lock:
            self.sent_per_path[path] = self.sent_per_path.get(path, 0) + count
            with open(self.tally + ".new", "w", encoding="utf-8") as out:
                json.dump(self.sent_per_path, out)
            os.replace(self.tally + ".new", self.tally)

    def write_record(self, request_line, headers):
        if not self.record:
            return
        lines = [request_line] + ["%s: %s" % (name, value) for name, value in headers]
        with self.lock:
            with open(self.record, "a", encoding="utf-8", errors="replace") as out:
                out.write("\n".join(lines) + "\n\n")

    def packed_bytes(self, path, data):
        with self.lock:
            key = (path, len(data))
            if key not in self.packed:
                self.packed[key] = gzip.compress(data, mtime=0)
            return self.packed[key]


def parse_range(value, size):
    """(start, end) inclusive, or None when there is no usable range."""
    if not value or not value.strip().startswith("bytes="):
        return None
    wanted = value.strip()[len("bytes="):].split(",")[0].strip()
    first, _, last = wanted.partition("-")
    try:
        start = int(first)
    except ValueError:
        return None
    end = size - 1
    if last.strip():
        try:
            end = min(int(last), size - 1)
        except ValueError:
            return None
    return start, end


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VendorDownload/1.0"

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    @property
    def state(self):
        return self.server.state

    def record(self):
        self.state.write_record(self.requestline, list(self.headers.items()))

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.send_response(200)
        self.send_header("Content-Type", "application/json;charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        self.record()
        self.close_connection = True
        url = urllib.parse.urlsplit(self.path)
        controls = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
        request_number = self.state.count_request(self.path)
        if "stall" in controls:
            limit = controls.get("stallcount")
            if limit is None or self.state.count_stall(url.path) <= int(limit):
                time.sleep(int(controls["stall"]) / 1000.0)

        if "status" in controls:
            self.answer_empty(int(controls["status"]))
            return

        relative = urllib.parse.unquote(url.path).lstrip("/")
        path = os.path.realpath(os.path.join(self.state.root, relative))
        if not path.startswith(self.state.root + os.sep) or not os.path.isfile(path):
            self.answer_empty(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        packed = controls.get("gzip") == "1"
        if packed:
            data = self.state.packed_bytes(path, data)
        size = len(data)

        wanted = self.headers.get("ktrange") or self.headers.get("Range")
        span = None if controls.get("whole") == "1" else parse_range(wanted, size)
        if span is not None and span[0] >= size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if span is not None:
            start, end = span
            if controls.get("ignoreend") == "1":
                end = size - 1
            status = int(controls.get("rangestatus", "206"))
        else:
            start, end = 0, size - 1
            status = 200
        body = data[start:end + 1]
        if "badbyte" in controls:
            body = self.corrupt(body, start, int(controls["badbyte"]),
                                int(controls.get("badfrom", "0")), controls.get("badcount"))

        self.send_response(status)
        if span is not None and status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        claimed = int(controls["length"]) if "length" in controls else len(body)
        self.send_header("Content-Length", str(claimed))
        self.send_header("Content-Type", "application/octet-stream")
        if packed:
            self.send_header("Content-Encoding", "gzip")
        if "msg" in controls:
            tag = self.headers.get("KTCustomTag")
            if "msgunless" not in controls or tag != controls["msgunless"]:
                encoded = base64.b64encode(controls["msg"].encode("utf-8")).decode("ascii")
                self.send_header("msg", encoded)
        self.send_header("Connection", "close")
        self.end_headers()

        body = body[:claimed]
        cut = None
        if "cut" in controls:
            limit = controls.get("cutcount")
            if limit is None or request_number <= int(limit):
                cut = int(controls["cut"])
        if "extra" in controls:
            body += b"x" * int(controls["extra"])
        if cut is not None:
            body = body[:cut]
        sent = self.send_body(body, int(controls.get("throttle", "0")))
        self.state.count_sent(url.path, sent)
        if cut is not None:
            self.wfile.flush()
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def corrupt(self, body, start, bad, first, limit):
        if not first <= start <= bad or bad - start >= len(body):
            return body
        if limit is not None and self.state.count_bad(self.path) > int(limit):
            return body
        at = bad - start
        return body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]

    def answer_empty(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def send_body(self, body, throttle):
        """Writes the body; returns how many of its bytes were written."""
        sent = 0
        try:
            if throttle <= 0 and self.state.rate_cap <= 0:
                self.wfile.write(body)
                return len(body)
            step = max(1, throttle // 20) if throttle > 0 else 16384
            for at in range(0, len(body), step):
                piece = body[at:at + step]
                if self.state.rate_cap > 0:
                    # Sent at the end of its share of the total line.
                    time.sleep(max(0.0, self.state.take_line(len(piece)) - time.monotonic()))
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if throttle > 0:
                    time.sleep(len(piece) / throttle)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return sent


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description="Simulated vendor download server")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1",
                        help="loopback address to bind (127.0.0.2 stands for a second server)")
    parser.add_argument("--root", required=True)
    parser.add_argument("--record")
    parser.add_argument("--rate-cap", type=int, default=0,
                        help="body bytes per second of all answers together (0: none)")
    parser.add_argument("--tally", help="JSON file of the body bytes sent per path")
    tls_option.add_arguments(parser)
    args = parser.parse_args()

    server = Server((args.host, args.port), Handler)
    server.state = State(args.root, args.record, args.rate_cap, args.tally)
    tls_option.enable(server, args)
    print("listening on %s:%d" % (args.host, server.server_address[1]), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
