#!/usr/bin/env python3
"""The main job's short-link service: listens on a free port of 127.0.0.1,
prints the port, and answers /promo with a redirect to a rated page (any
other path: 404)."""
import http.server

LINKS = {"/promo": "http://www.dangerous.example/download"}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        target = LINKS.get(self.path)
        self.send_response(301 if target else 404)
        if target:
            self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
