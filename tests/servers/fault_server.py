#!/usr/bin/env python3
"""A scriptable HTTP(S) server for the failure paths of the launcher's client.

Listens on 127.0.0.1 with ports chosen by the system:
  https  TLS with the given certificate, HTTP/1.1, every behaviour below
  http   the same without TLS (the target of an https-to-http redirect, control queries)
  stall  accepts TCP connections and never says a word (no TLS handshake)
and writes {"https": N, "http": N, "stall": N} to --port-file once all listen.

The path picks the behaviour; query parameters tune it. A target without "?" is
percent-decoded first, so that a download's file name can carry the query too. Bodies are the pattern of
tests/support/body_pattern.h: byte i is ((j * 7 + j // 251 + seed) & 255), j = i % 65521.

  /bytes?n=N&seed=S            200 with N pattern bytes
  /status?code=C               status C with its standard reason phrase
  /chain/K                     302 to chain/K-1 (relative, keeping the query); /chain/0
                               answers 200 "end"
  /to-http?n=N                 302 to http://127.0.0.1:<http>/bytes?n=N
  /short?n=N&send=K            Content-Length N, K bytes, then a clean close
  /reset?n=N&send=K            Content-Length N, K bytes, then a TCP reset
  /flip?n=N&at=I               N pattern bytes with byte I inverted
  /extra?n=N                   N pattern bytes announced as N + 1 GiB, then an endless
                               trickle of further bytes until the client goes
  /slow?n=N&chunk=C&delay=MS   N pattern bytes, C at a time, MS milliseconds apart
  /hang                        reads the request and never answers
  /headers                     the request line and headers as received, as the body
  /peer                        the client's port: tells connections apart
  /flaky?key=K&fail=F&n=N&mode=flip|short|500
                               the first F requests with key K fail that way, then N
                               correct pattern bytes
  /connections                 how many TLS connections are open now
  /count?target=T              how many requests had exactly the target T (path and
                               query, decoded as above); T percent-encoded

Files mode (with --root DIR): real files, and rules that make requests for them fail.
  /files/REL                   the file DIR/REL (decoded path; nothing outside DIR), 200 with
                               its bytes, or 404 when there is none. Before it is served the
                               rules are asked: the first rule whose suffix the decoded path
                               ends with and that has requests left decides the answer.
  /control/rule?match=SUFFIX&mode=MODE&times=K&skip=S&...
                               adds a rule: the next K requests for /files/ paths ending with
                               SUFFIX fail with MODE (times=0 or absent: all of them), after
                               S matching requests let through (default 0). Answers "ok" (400
                               for an unknown mode). Rules are asked in the order they were
                               added.
  /control/clear               removes every rule and opens every gate; with counts=1 also
                               forgets the requests and the events
  /control/requests?match=SUFFIX
                               how many /files/ requests ended with SUFFIX (every one, failed
                               or not; the hops of a redirect chain are not /files/ requests)
  /control/events              what happened to /files/ requests, in order, one line each:
                               "request PATH" when one came in, "gone PATH" when the client
                               left a request of mode hang
  /control/open?gate=G         opens the gate G (see gate= below)
  Every rule takes gate=G: its answer waits until the gate G has been opened (at most 60 s).
  MODE and its parameters (n is the file's size):
    file                       the file, as without a rule (with gate=, once the gate is open)
    hang                       reads the request and never answers until the client goes
                               (at most 60 s)
    reset    at=B              Content-Length n, the first B bytes (default n / 2), TCP reset
    short    send=K            Content-Length n, the first K bytes (default n / 2), clean close
    flip     at=I              the file with byte I (default n / 2) inverted
    html                       200 with an HTML error page (Content-Type text/html)
    norange                    the whole file with 200, whatever Range asks for (without a
                               rule, "Range: bytes=N-" gets 206 and the file from byte N on)
    range    answer=A          "Range: bytes=N-" answered in a way no client can use; any other
                               request gets the whole file. A: start (206 with the bytes from
                               N - 1 on), total (206 with the rest, its total one more than
                               n), unknown (206 with the rest, total "*"), 416, or short
                               (206 announcing the rest, of which all but the last missing=K
                               bytes are sent (default all), then a clean close)
    extra    extra=E           the file and E more bytes (default 1024), announced as n + E
    endless                    no Content-Length: the file, then filler bytes until the
                               client goes (at most 60 s), then a close
    stall    send=K            the headers with Content-Length n and the first K bytes
                               (default 0), then nothing until the client goes (at most 60 s)
    trickle  delay=MS bytes=K  Content-Length n, one byte every MS milliseconds (default
                               1000) for the first K bytes (default all), then the rest at once
    status   code=C            status C with a short body (default 500)
    to-http                    302 to the same file over plain http (/hop/0/REL)
    chain    hops=N            N redirects (302, absolute paths /hop/N-1/REL ... /hop/0/REL),
                               then the file
    loop                       302 to /loop/REL, which redirects to itself
    redirect to=URL            302 to URL (percent-encoded where it holds "&" or "=")
    gzip     size=S            Content-Encoding: gzip, a gzip stream of S zero bytes (default
                               64 MiB): small on the wire, S bytes decoded

Standard library only.
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

PERIOD = 65521
_blocks = {}
_lock = threading.Lock()
_counts = {}
_flaky = {}
_open_tls = 0
_rules = []
_file_requests = []
_events = []
_gates = {}
_gzip_bodies = {}


def pattern_block(seed):
    with _lock:
        block = _blocks.get(seed)
        if block is None:
            block = bytes(((j * 7 + j // 251 + seed) & 255) for j in range(PERIOD))
            _blocks[seed] = block
    return block


def pattern(n, seed=0):
    block = pattern_block(seed)
    reps = n // PERIOD + 1
    return (block * reps)[:n]


def gzip_zeros(size):
    """A gzip stream that decodes to `size` zero bytes, made in pieces and kept."""
    with _lock:
        body = _gzip_bodies.get(size)
    if body is not None:
        return body
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    parts = []
    left = size
    while left > 0:
        step = min(left, len(zeros))
        parts.append(packer.compress(zeros[:step]))
        left -= step
    parts.append(packer.flush())
    body = b"".join(parts)
    with _lock:
        _gzip_bodies[size] = body
    return body


MODES = {"reset", "short", "flip", "html", "norange", "range", "extra", "endless", "stall", "trickle", "status",
         "to-http", "chain", "loop", "redirect", "gzip", "file", "hang"}


class Rule:
    def __init__(self, q):
        self.match = q.get("match", "")
        self.mode = q["mode"]
        self.left = int(q.get("times", "0")) or None  # None: every matching request
        self.skip = int(q.get("skip", "0"))
        self.params = q


def gate(name):
    with _lock:
        return _gates.setdefault(name, threading.Event())


def take_rule(path):
    """The rule that decides a request for `path`, using up one of its requests."""
    with _lock:
        _file_requests.append(path)
        _events.append("request " + path)
        for rule in _rules:
            if not path.endswith(rule.match) or rule.left == 0:
                continue
            if rule.skip > 0:
                rule.skip -= 1
                continue
            if rule.left is not None:
                rule.left -= 1
            return rule
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LumFault/1.0"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        context = self.server.tls_context
        if context is not None:
            # The handshake runs here, in the connection's own thread, so a client that
            # stalls or refuses the certificate never blocks the others.
            self.request.settimeout(30)
            self.request = context.wrap_socket(self.request, server_side=True)
            global _open_tls
            with _lock:
                _open_tls += 1
            self.counted = True
        super().setup()

    def finish(self):
        try:
            super().finish()
        except (OSError, ssl.SSLError):
            pass
        finally:
            if getattr(self, "counted", False):
                global _open_tls
                with _lock:
                    _open_tls -= 1

    # --- helpers ---

    def target(self):
        # A download names its file as a path: "?" and "=" arrive percent-encoded.
        return self.path if "?" in self.path else unquote(self.path)

    def raw_path(self):
        # A file's name is its path alone, decoded once: a query never names a file.
        return unquote(urlsplit(self.path).path)

    def query(self):
        parts = urlsplit(self.target())
        return parts.path, {k: v[-1] for k, v in parse_qs(parts.query).items()}

    def head(self, code, length=None, headers=()):
        self.send_response(code)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def send_all(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def close_cleanly(self):
        """Ends the connection as a server that means to: close_notify, then the end of the
        stream, then the close once the client has gone too.

        The server does not wait for the client's close_notify, which not every TLS stack
        sends (Schannel under Wine does not); a client that has read the end closes the
        connection, and that is what is waited for. Closing before the client has read
        everything could reach it as a reset, which would drop what it had not read yet.
        """
        self.close_connection = True
        if isinstance(self.request, ssl.SSLSocket):
            self.request.setblocking(False)
            try:
                self.request.unwrap()  # sends close_notify, then would wait for the client's
            except (OSError, ssl.SSLError):
                pass
            self.request.setblocking(True)
        try:
            self.request.shutdown(socket.SHUT_WR)
            self.request.settimeout(30)
            # Past TLS now: whatever the client still sends is only read to see its end.
            while socket.socket.recv(self.request, 4096):
                pass
        except OSError:
            pass
        self.request.close()

    def reset(self):
        self.close_connection = True
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    def wait_for_close(self, limit):
        self.close_connection = True
        self.request.settimeout(0.2)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                if not self.request.recv(1):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                return

    # --- behaviours ---

    def do_GET(self):
        path, q = self.query()
        with _lock:
            _counts[self.target()] = _counts.get(self.target(), 0) + 1
        try:
            self.dispatch(path, q)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def dispatch(self, path, q):
        n = int(q.get("n", "0"))
        seed = int(q.get("seed", "0"))
        if path == "/bytes":
            self.head(200, n)
            self.send_all(pattern(n, seed))
        elif path == "/status":
            code = int(q.get("code", "500"))
            body = b"status page\n"
            self.head(code, len(body))
            self.send_all(body)
        elif path.startswith("/chain/"):
            hops = int(path[len("/chain/"):])
            query = urlsplit(self.target()).query
            if hops > 0:
                target = "%d%s" % (hops - 1, "?" + query if query else "")
                self.head(302, 0, [("Location", target)])
            else:
                self.head(200, 3)
                self.send_all(b"end")
        elif path == "/to-http":
            target = "http://127.0.0.1:%d/bytes?n=%d" % (self.server.ports["http"], n)
            self.head(302, 0, [("Location", target)])
        elif path == "/short":
            self.head(200, n)
            self.send_all(pattern(int(q["send"]), seed))
            self.close_cleanly()
        elif path == "/reset":
            self.head(200, n)
            self.send_all(pattern(int(q["send"]), seed))
            time.sleep(0.05)
            self.reset()
        elif path == "/flip":
            body = bytearray(pattern(n, seed))
            at = int(q["at"])
            body[at] ^= 0xFF
            self.head(200, n)
            self.send_all(bytes(body))
        elif path == "/extra":
            self.head(200, n + (1 << 30))
            self.send_all(pattern(n, seed))
            filler = b"\xAA" * 4096
            end = time.monotonic() + 60
            while time.monotonic() < end:
                self.send_all(filler)
                time.sleep(0.05)
        elif path == "/slow":
            chunk = int(q.get("chunk", "1024"))
            delay = int(q.get("delay", "100")) / 1000.0
            body = pattern(n, seed)
            self.head(200, n)
            for start in range(0, n, chunk):
                self.send_all(body[start:start + chunk])
                time.sleep(delay)
        elif path == "/hang":
            self.wait_for_close(60)
        elif path == "/headers":
            lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
            body = ("\n".join(lines) + "\n").encode()
            self.head(200, len(body))
            self.send_all(body)
        elif path == "/peer":
            body = str(self.client_address[1]).encode()
            self.head(200, len(body))
            self.send_all(body)
        elif path == "/flaky":
            key = q.get("key", "")
            with _lock:
                seen = _flaky.get(key, 0)
                _flaky[key] = seen + 1
            if seen < int(q.get("fail", "0")):
                mode = q.get("mode", "flip")
                if mode == "500":
                    self.head(500, 0)
                elif mode == "short":
                    self.head(200, n)
                    self.send_all(pattern(n // 2, seed))
                    self.close_cleanly()
                else:
                    body = bytearray(pattern(n, seed))
                    body[n // 2] ^= 0xFF
                    self.head(200, n)
                    self.send_all(bytes(body))
            else:
                self.head(200, n)
                self.send_all(pattern(n, seed))
        elif path == "/connections":
            with _lock:
                body = str(_open_tls).encode()
            self.head(200, len(body))
            self.send_all(body)
        elif path == "/count":
            target = q.get("target", "")
            with _lock:
                body = str(_counts.get(target, 0)).encode()
            self.head(200, len(body))
            self.send_all(body)
        elif path.startswith("/files/"):
            self.serve_file(self.raw_path()[len("/files/"):])
        elif path.startswith("/hop/"):
            hops, _, rel = self.raw_path()[len("/hop/"):].partition("/")
            if int(hops) > 0:
                self.redirect("/hop/%d/%s" % (int(hops) - 1, rel))
            else:
                self.send_file(rel)
        elif path.startswith("/loop/"):
            self.redirect(path)
        elif path == "/control/rule":
            if q.get("mode") not in MODES:
                self.answer(b"unknown mode\n", 400)
                return
            with _lock:
                _rules.append(Rule(q))
            self.answer(b"ok")
        elif path == "/control/clear":
            with _lock:
                _rules.clear()
                if q.get("counts") == "1":
                    _file_requests.clear()
                    _events.clear()
                for held in _gates.values():
                    held.set()  # nothing waits for a gate of rules that are gone
                _gates.clear()
            self.answer(b"ok")
        elif path == "/control/open":
            gate(q.get("gate", "")).set()
            self.answer(b"ok")
        elif path == "/control/events":
            with _lock:
                body = "".join(e + "\n" for e in _events).encode()
            self.answer(body)
        elif path == "/control/requests":
            match = q.get("match", "")
            with _lock:
                count = sum(1 for p in _file_requests if p.endswith(match))
            self.answer(str(count).encode())
        else:
            self.head(404, 0)

    # --- files mode ---

    def answer(self, body, code=200, headers=()):
        self.head(code, len(body), headers)
        self.send_all(body)

    def redirect(self, location):
        self.head(302, 0, [("Location", location)])

    def file_bytes(self, rel):
        root = self.server.root
        if root is None:
            return None
        full = os.path.realpath(os.path.join(root, rel))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def range_start(self, n):
        """N of "Range: bytes=N-" inside a file of n bytes, as a download that broke off
        asks for the rest; None for anything else, which gets the whole file, as the
        standard allows."""
        asked = self.headers.get("Range", "")
        if asked.startswith("bytes=") and asked.endswith("-"):
            start = asked[len("bytes="):-1]
            if start.isdigit() and 0 < int(start) < n:
                return int(start)
        return None

    def send_file(self, rel, honour_range=True):
        data = self.file_bytes(rel)
        if data is None:
            self.answer(b"not found\n", 404)
            return
        n = len(data)
        first = self.range_start(n) if honour_range else None
        if first is not None:
            self.answer(data[first:], 206, [("Content-Range", "bytes %d-%d/%d" % (first, n - 1, n))])
            return
        self.answer(data)

    def send_bad_range(self, data, answer, missing):
        n = len(data)
        first = self.range_start(n)
        if first is None:
            self.answer(data)
        elif answer == "416":
            self.answer(b"", 416, [("Content-Range", "bytes */%d" % n)])
        elif answer == "start":
            self.answer(data[first - 1:], 206,
                        [("Content-Range", "bytes %d-%d/%d" % (first - 1, n - 1, n))])
        elif answer == "total":
            self.answer(data[first:], 206, [("Content-Range", "bytes %d-%d/%d" % (first, n - 1, n + 1))])
        elif answer == "unknown":
            self.answer(data[first:], 206, [("Content-Range", "bytes %d-%d/*" % (first, n - 1))])
        else:  # short
            self.head(206, n - first, [("Content-Range", "bytes %d-%d/%d" % (first, n - 1, n))])
            self.send_all(data[first:max(first, n - missing)])
            self.close_cleanly()

    def serve_file(self, rel):
        rule = take_rule("/files/" + rel)
        if rule is None:
            self.send_file(rel)
            return
        mode, p = rule.mode, rule.params
        if "gate" in p:
            gate(p["gate"]).wait(60)
        if mode == "file":
            self.send_file(rel)
            return
        if mode == "hang":
            self.wait_for_close(60)
            with _lock:
                _events.append("gone /files/" + rel)
            return
        if mode == "status":
            self.answer(b"status page\n", int(p.get("code", "500")))
            return
        if mode == "to-http":
            # Through a hop, so that the rules do not see the plain request.
            self.redirect("http://127.0.0.1:%d/hop/0/%s" % (self.server.ports["http"], rel))
            return
        if mode == "chain":
            hops = int(p.get("hops", "1"))
            if hops > 0:
                self.redirect("/hop/%d/%s" % (hops - 1, rel))
            else:
                self.send_file(rel)
            return
        if mode == "loop":
            self.redirect("/loop/" + rel)
            return
        if mode == "redirect":
            self.redirect(p["to"])
            return
        if mode == "norange":
            self.send_file(rel, honour_range=False)
            return
        if mode == "html":
            page = (b"<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>"
                    b"<body><h1>Wartungsarbeiten</h1><p>Bitte spaeter erneut.</p></body>"
                    b"</html>\n")
            self.answer(page, 200, [("Content-Type", "text/html")])
            return
        if mode == "gzip":
            body = gzip_zeros(int(p.get("size", str(64 << 20))))
            self.answer(body, 200, [("Content-Encoding", "gzip")])
            return
        data = self.file_bytes(rel)
        if data is None:
            self.answer(b"not found\n", 404)
            return
        n = len(data)
        if mode == "range":
            self.send_bad_range(data, p.get("answer", "start"), int(p.get("missing", str(n))))
        elif mode == "reset":
            self.head(200, n)
            self.send_all(data[:int(p.get("at", str(n // 2)))])
            time.sleep(0.05)
            self.reset()
        elif mode == "short":
            self.head(200, n)
            self.send_all(data[:int(p.get("send", str(n // 2)))])
            self.close_cleanly()
        elif mode == "flip":
            body = bytearray(data)
            if n:
                body[min(int(p.get("at", str(n // 2))), n - 1)] ^= 0xFF
            self.answer(bytes(body))
        elif mode == "extra":
            extra = int(p.get("extra", "1024"))
            self.answer(data + pattern(extra, 1))
        elif mode == "endless":
            self.close_connection = True
            self.head(200, None, [("Connection", "close")])
            self.send_all(data)
            filler = b"\xAA" * 65536
            end = time.monotonic() + 60
            while time.monotonic() < end:
                self.send_all(filler)
            self.close_cleanly()
        elif mode == "stall":
            self.head(200, n)
            self.send_all(data[:int(p.get("send", "0"))])
            self.wait_for_close(60)
        elif mode == "trickle":
            delay = int(p.get("delay", "1000")) / 1000.0
            slow = min(int(p.get("bytes", str(n))), n)
            self.head(200, n)
            for i in range(slow):
                self.send_all(data[i:i + 1])
                time.sleep(delay)
            self.send_all(data[slow:])
        else:
            self.answer(b"unknown mode\n", 400)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and vanished clients are what this server is for


def stall_loop(listener):
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--root", help="serve the files below this folder under /files/")
    args = parser.parse_args()
    root = os.path.realpath(args.root) if args.root else None

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    ports = {}
    https = Server(("127.0.0.1", 0), Handler)
    https.tls_context = context
    plain = Server(("127.0.0.1", 0), Handler)
    plain.tls_context = None
    stall = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stall.bind(("127.0.0.1", 0))
    stall.listen(16)
    ports["https"] = https.server_address[1]
    ports["http"] = plain.server_address[1]
    ports["stall"] = stall.getsockname()[1]
    https.ports = ports
    plain.ports = ports
    https.root = root
    plain.root = root

    for target in (https.serve_forever, plain.serve_forever):
        threading.Thread(target=target, daemon=True).start()
    threading.Thread(target=stall_loop, args=(stall,), daemon=True).start()

    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        json.dump(ports, f)
    os.replace(temporary, args.port_file)

    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
