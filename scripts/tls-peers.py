#!/usr/bin/env python3
"""The TLS peers that openssl s_server cannot play (scripts/tls-fixture.sh starts
them after making the certificates in DIR/certs):
  feedback     the site-rating service: checks POST /api/v1/submit, the Basic
               credentials, Content-Type and Content-Length; records the body
               to feedback.body and its verdict to feedback.check
  closing      completes the handshake, reads a request's headers, then closes
               without an answer
  hangup       reads the first bytes of the client's handshake, then closes
  proxy        an HTTP CONNECT proxy; each target is appended to proxy.log
  silent       accepts connections and never says a word
Usage: tls-peers.py DIR   prints "name=port" lines, then serves until killed.
"""
import base64, http.server, os, socket, socketserver, ssl, sys, threading

d = sys.argv[1]


def context(name):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(os.path.join(d, "certs", name + ".pem"), os.path.join(d, "certs", name + ".key"))
    return c


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class Ok(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def answer(self, code, text):
        body = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.answer(200, "ok")

    do_HEAD = do_GET


class Feedback(Ok):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        expected = "Basic " + base64.b64encode(b"plemno:kavo@lex").decode()
        faults = []
        if self.path != "/api/v1/submit":
            faults.append("path " + self.path)
        if self.headers.get("Authorization") != expected:
            faults.append("authorization %r" % self.headers.get("Authorization"))
        if self.headers.get("Content-Type") != "application/xml":
            faults.append("content-type %r" % self.headers.get("Content-Type"))
        if length != len(body):
            faults.append("content-length")
        with open(os.path.join(d, "feedback.body"), "wb") as f:
            f.write(body)
        with open(os.path.join(d, "feedback.check"), "w") as f:
            f.write("; ".join(faults) if faults else "ok")
        self.answer(200 if not faults else 400, "received" if not faults else "; ".join(faults))

    def do_GET(self):
        with open(os.path.join(d, "feedback.check"), "w") as f:
            f.write("method " + self.command)
        self.answer(405, "POST only")


def serve_http(name, handler, cert):
    s = Server(("127.0.0.1", 0), handler)
    s.socket = context(cert).wrap_socket(s.socket, server_side=True)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s.server_address[1]


def closing():
    ctx = context("valid-rsa")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def one(conn):
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
        except OSError:
            pass

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


def hangup():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def one(conn):
        try:
            conn.recv(5)
        except OSError:
            pass
        conn.close()

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def proxy():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    lock = threading.Lock()

    def one(conn):
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            data += chunk
        parts = data.split(b"\r\n", 1)[0].split()
        if len(parts) != 3 or parts[0] != b"CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        target = parts[1].decode()
        with lock, open(os.path.join(d, "proxy.log"), "a") as f:
            f.write(target + "\n")
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
            upstream.settimeout(None)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
        pipe(conn, upstream)

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


for stale in ("proxy.log", "feedback.body", "feedback.check"):
    if os.path.exists(os.path.join(d, stale)):
        os.remove(os.path.join(d, stale))
ports = {"feedback": serve_http("feedback", Feedback, "valid-rsa"), "closing": closing(), "hangup": hangup()}
ports["proxy"] = proxy()
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(64)  # connections complete in the backlog; nobody reads them
ports["silent"] = silent.getsockname()[1]
for name, port in ports.items():
    print("%s=%d" % (name, port))
sys.stdout.flush()
threading.Event().wait()
