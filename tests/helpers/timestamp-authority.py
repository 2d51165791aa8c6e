#!/usr/bin/env python3
"""An RFC 3161 timestamp authority on 127.0.0.1 for the signing checks:
each POSTed query is answered by `openssl ts -reply` with the test's TSA
key. It stops by itself after --seconds, whatever happens to whoever
started it.
  tests/helpers/timestamp-authority.py --config TSA.cnf --port-file FILE --seconds N
writes the port it listens on into FILE once it listens."""
import argparse
import http.server
import os
import subprocess
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("--config", required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--seconds", type=float, required=True)
args = parser.parse_args()
deadline = time.monotonic() + args.seconds


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory() as work:
            query_file = os.path.join(work, "query.tsq")
            reply_file = os.path.join(work, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            answered = subprocess.run(["openssl", "ts", "-reply", "-config", args.config,
                                       "-queryfile", query_file, "-out", reply_file],
                                      capture_output=True, timeout=60)
            if answered.returncode != 0:
                self.send_error(500, answered.stderr.decode(errors="replace")[:200])
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
# Woken at least once a second, to see the deadline.
server.timeout = 1
with open(args.port_file + ".new", "w") as f:
    f.write(f"{server.server_address[1]}\n")
os.rename(args.port_file + ".new", args.port_file)
while time.monotonic() < deadline:
    server.handle_request()
server.server_close()
