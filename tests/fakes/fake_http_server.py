#!/usr/bin/env python3
"""Scriptable HTTP(S) peer for tests on loopback.

Stands in for every remote server the programs talk to (storage API, upload
and download servers, statistics endpoint, maker site). Routes are scripted
by a JSON table, at start and at run time through the control paths under
"/__fake/"; every other request is recorded (method, path, query, headers,
body, form fields, multipart parts, cookies) and answered as its route says:
normally, slowly, late, partly, with a lying length, with garbage, not at
all, or by dropping the connection. See README.md beside this file.

Standard library only. TLS uses a throw-away CA made with the `openssl`
command at start; its certificate file is reported so that clients can
verify the peer with certificate checks on.
"""

import argparse
import base64
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PREFIX = "/__fake/"


def pattern_bytes(count, offset=0):
    """The bytes of a generated body: byte i is (i % 251)."""
    return bytes((i % 251) for i in range(offset, offset + count))


class State:
    """Routes and records shared by every listener of one fake server."""

    def __init__(self):
        self.lock = threading.Condition()
        self.routes = {}      # key -> {"plan": ..., "hits": n}
        self.requests = []
        self.release = threading.Event()   # ends every stall when set
        self.shutting_down = threading.Event()
        self.info = {}
        self.tls_failures = 0

    # -- routes ---------------------------------------------------------
    def set_routes(self, table, replace=False):
        if not isinstance(table, dict):
            raise ValueError("a route table is a JSON object")
        if "routes" in table and isinstance(table["routes"], dict):
            table = table["routes"]
        for key, plan in table.items():
            if plan is not None and not isinstance(plan, (dict, list)):
                raise ValueError("route %r: plan must be an object or a list" % key)
        with self.lock:
            if replace:
                self.routes = {}
            for key, plan in table.items():
                if plan is None:
                    self.routes.pop(key, None)
                else:
                    self.routes[key] = {"plan": plan, "hits": 0}

    def match(self, method, path):
        """Exact "METHOD /path", then exact "/path", then the longest
        prefix pattern ("/path*"), then "*". Answers (key, response plan)."""
        with self.lock:
            entry = None
            key = None
            for candidate in ("%s %s" % (method, path), path):
                if candidate in self.routes:
                    key, entry = candidate, self.routes[candidate]
                    break
            if entry is None:
                best = None
                for k in self.routes:
                    meth, pat = None, k
                    if " " in k and not k.startswith("/"):
                        meth, pat = k.split(" ", 1)
                    if meth is not None and meth != method:
                        continue
                    if pat.endswith("*") and path.startswith(pat[:-1]):
                        if best is None or len(pat) > len(best[1]):
                            best = (k, pat)
                if best is not None:
                    key, entry = best[0], self.routes[best[0]]
                elif "*" in self.routes:
                    key, entry = "*", self.routes["*"]
            if entry is None:
                return None, {"status": 404, "body": "no route"}
            plan = entry["plan"]
            hit = entry["hits"]
            entry["hits"] += 1
        if isinstance(plan, list):
            seq = plan
        elif "sequence" in plan:
            seq = plan["sequence"]
        else:
            return key, plan
        if not seq:
            return key, {"status": 404, "body": "empty sequence"}
        return key, seq[min(hit, len(seq) - 1)]

    # -- records --------------------------------------------------------
    def record(self, entry):
        with self.lock:
            entry["index"] = len(self.requests)
            self.requests.append(entry)
            self.lock.notify_all()

    def snapshot(self, wait_count=0, timeout=0.0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.requests) < wait_count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return list(self.requests)

    def clear(self):
        with self.lock:
            self.requests = []


def parse_cookies(header_values):
    cookies = {}
    for value in header_values:
        for item in value.split(";"):
            item = item.strip()
            if not item:
                continue
            name, _, val = item.partition("=")
            cookies[name.strip()] = val.strip()
    return cookies


def parse_multipart(content_type, body):
    boundary = None
    for param in content_type.split(";")[1:]:
        name, _, value = param.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip().strip('"')
    if not boundary:
        return []
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            continue
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = []
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if ":" in line:
                n, _, v = line.partition(":")
                headers.append([n.strip(), v.strip()])
        part = {"name": None, "filename": None, "content_type": None, "headers": headers}
        for n, v in headers:
            if n.lower() == "content-disposition":
                for param in v.split(";")[1:]:
                    pn, _, pv = param.strip().partition("=")
                    pv = pv.strip()
                    if len(pv) >= 2 and pv[0] == '"' and pv[-1] == '"':
                        pv = pv[1:-1]
                    if pn.lower() in ("name", "filename"):
                        part[pn.lower()] = pv
            elif n.lower() == "content-type":
                part["content_type"] = v
        part["size"] = len(data)
        part["data"] = data.decode("utf-8", "replace")
        part["data_b64"] = base64.b64encode(data).decode("ascii")
        parts.append(part)
    return parts


def response_body(plan):
    if "body_b64" in plan:
        return base64.b64decode(plan["body_b64"])
    if "body_file" in plan:
        with open(plan["body_file"], "rb") as f:
            return f.read()
    if "body_size" in plan:
        return pattern_bytes(int(plan["body_size"]))
    body = plan.get("body", "")
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeHttp/1"
    timeout = 60

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_http_server: " + (fmt % args) + "\n")

    # Every method goes through one dispatcher.
    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    @property
    def state(self):
        return self.server.state

    def read_body(self, rate=0):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers
                        trailer = self.rfile.readline(65537)
                        if trailer in (b"\r\n", b"\n", b""):
                            break
                    break
                out += self.read_exact(size, rate)
                self.rfile.readline(3)
            return bytes(out)
        length = int(self.headers.get("Content-Length") or 0)
        return self.read_exact(length, rate)

    def read_exact(self, length, rate=0):
        out = bytearray()
        step = max(1, int(rate) // 10) if rate else 65536
        while len(out) < length:
            piece = self.rfile.read(min(step, length - len(out)))
            if not piece:
                break
            out += piece
            if rate:
                time.sleep(0.1)
        return bytes(out)

    def dispatch(self):
        self.close_connection = True
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        if path.startswith(CONTROL_PREFIX):
            return self.control(path[len(CONTROL_PREFIX):], split.query)
        key, plan = self.state.match(self.command, path)
        action = plan.get("action", "respond")

        body = b""
        if action not in ("refuse", "reset") or plan.get("read_body", False):
            body = self.read_body(plan.get("recv_rate", 0))
        self.state.record(self.describe(split, path, key, body))
        return self.perform(plan, body)

    def perform(self, plan, body):
        """Carries out one scripted reply (the request body already read)."""
        action = plan.get("action", "respond")
        if action == "refuse":
            return self.drop(rst=False)
        if action == "reset":
            return self.drop(rst=True)
        if action == "stall":
            self.stall(plan)
            return self.drop(rst=False)
        if plan.get("delay_ms"):
            if self.state.release.wait(plan["delay_ms"] / 1000.0):
                return self.drop(rst=False)
        if action == "garbage":
            self.send_paced(response_body(plan), plan.get("rate", 0))
            return self.drop(rst=False)
        if action == "echo":
            plan = dict(plan)
            plan["body_b64"] = base64.b64encode(body).decode("ascii")
        return self.respond(plan)

    def describe(self, split, path, key, body):
        headers = [[k, v] for k, v in self.headers.items()]
        ctype = self.headers.get("Content-Type") or ""
        entry = {
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": split.query,
            "args": urllib.parse.parse_qs(split.query, keep_blank_values=True),
            "headers": headers,
            "cookies": parse_cookies(self.headers.get_all("Cookie") or []),
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body_size": len(body),
            "form": {},
            "parts": [],
            "route": key,
            # From the connection, not the listener: a listener built on this
            # one may take plain and TLS connections on the same port.
            "tls": isinstance(self.connection, ssl.SSLSocket),
            "time": time.time(),
        }
        if ctype.lower().startswith("application/x-www-form-urlencoded"):
            entry["form"] = urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                                  keep_blank_values=True)
        elif ctype.lower().startswith("multipart/"):
            entry["parts"] = parse_multipart(ctype, body)
        return entry

    def stall(self, plan):
        seconds = float(plan.get("stall_seconds", 3600))
        self.state.release.wait(seconds)

    def drop(self, rst):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        sock = self.connection
        try:
            if rst:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                bytes([1, 0, 0, 0, 0, 0, 0, 0]))
            else:
                sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            sock.close()
        except OSError:
            pass

    def respond(self, plan):
        status = int(plan.get("status", 302 if "redirect" in plan else 200))
        body = response_body(plan)
        reason = plan.get("reason") or self.responses.get(status, ("Status",))[0]
        lines = ["HTTP/1.1 %d %s" % (status, reason)]
        headers = []
        if "redirect" in plan:
            headers.append(["Location", plan["redirect"]])
        headers.append(["Content-Type", plan.get("content_type", "text/plain; charset=utf-8")])
        if not plan.get("no_content_length"):
            headers.append(["Content-Length", str(plan.get("content_length", len(body)))])
        for cookie in plan.get("set_cookies", []):
            headers.append(["Set-Cookie", cookie])
        extra = plan.get("headers", [])
        if isinstance(extra, dict):
            extra = list(extra.items())
        headers.extend([list(h) for h in extra])
        headers.append(["Connection", "close"])
        lines += ["%s: %s" % (k, v) for k, v in headers]
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
        try:
            self.wfile.write(head)
            if self.command == "HEAD":
                return self.drop(rst=False)
            rate = plan.get("rate", 0)
            if "close_after" in plan:
                self.send_paced(body[:int(plan["close_after"])], rate)
                return self.drop(rst=bool(plan.get("close_rst")))
            if "stall_after" in plan:
                self.send_paced(body[:int(plan["stall_after"])], rate)
                self.stall(plan)
                return self.drop(rst=False)
            self.send_paced(body, rate)
            self.wfile.flush()
        except OSError:
            pass
        self.drop(rst=False)

    def send_paced(self, data, rate):
        if not rate:
            self.wfile.write(data)
            self.wfile.flush()
            return
        rate = max(1, int(rate))
        step = max(1, rate // 20)
        start = time.monotonic()
        sent = 0
        while sent < len(data):
            if self.state.release.is_set():
                raise OSError("released")
            piece = data[sent:sent + step]
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            due = start + sent / rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    # -- control paths --------------------------------------------------
    def control(self, command, query):
        args = urllib.parse.parse_qs(query)
        body = self.read_body()
        status, reply = 200, {"ok": True}
        try:
            if command == "ping":
                pass
            elif command == "info":
                reply = dict(self.state.info)
                reply["tls_failures"] = self.state.tls_failures
            elif command == "routes":
                if self.command == "GET":
                    with self.state.lock:
                        reply = {k: v["plan"] for k, v in self.state.routes.items()}
                else:
                    table = json.loads(body.decode("utf-8") or "{}")
                    self.state.set_routes(table, replace="replace" in args)
            elif command == "requests":
                wait = int(args.get("wait", ["0"])[0])
                timeout = float(args.get("timeout_ms", ["5000"])[0]) / 1000.0
                reply = self.state.snapshot(wait, timeout)
            elif command == "clear":
                self.state.clear()
            elif command == "release":
                self.state.release.set()
            elif command == "rearm":
                self.state.release.clear()
            elif command == "reset":
                self.state.set_routes({}, replace=True)
                self.state.clear()
                self.state.release.clear()
            elif command == "shutdown":
                threading.Thread(target=self.server.owner.stop, daemon=True).start()
            else:
                status, reply = 404, {"ok": False, "error": "unknown control command"}
        except (ValueError, KeyError, TypeError) as e:
            status, reply = 400, {"ok": False, "error": str(e)}
        data = json.dumps(reply).encode("utf-8")
        self.wfile.write(("HTTP/1.1 %d X\r\nContent-Type: application/json\r\n"
                          "Content-Length: %d\r\nConnection: close\r\n\r\n"
                          % (status, len(data))).encode("ascii") + data)
        self.wfile.flush()


class Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    handler_class = Handler

    def __init__(self, owner, port, tls_context=None):
        self.owner = owner
        self.state = owner.state
        self.verbose = owner.verbose
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", port), self.handler_class)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread so that a
        # client that never finishes it cannot block the accept loop.
        if self.tls_context is not None:
            try:
                request.settimeout(10)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                with self.state.lock:
                    self.state.tls_failures += 1
                try:
                    request.close()
                except OSError:
                    pass
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def run_openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder, mode):
    """A test CA (ca.pem) and a server certificate signed by it for
    127.0.0.1 and localhost. Modes: "good"; "wrong_host" (the certificate
    names only other.invalid); "untrusted" (signed by a second CA that is
    not in ca.pem)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_openssl(["req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                                         "-subj", "/CN=Skyharbor Test CA",
                                         "-addext", "basicConstraints=critical,CA:TRUE",
                                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    signer = "ca"
    if mode == "untrusted":
        run_openssl(["req", "-x509"] + ec + ["-keyout", "other.key", "-out", "other.pem",
                                             "-days", "2", "-subj", "/CN=Other Test CA",
                                             "-addext", "basicConstraints=critical,CA:TRUE",
                                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                    folder)
        signer = "other"
    san = "DNS:other.invalid" if mode == "wrong_host" else "DNS:localhost,IP:127.0.0.1,IP:::1"
    cn = "other.invalid" if mode == "wrong_host" else "127.0.0.1"
    run_openssl(["req"] + ec + ["-keyout", "server.key", "-out", "server.csr",
                                "-subj", "/CN=" + cn], folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n" % san)
    run_openssl(["x509", "-req", "-in", "server.csr", "-CA", signer + ".pem",
                 "-CAkey", signer + ".key", "-CAcreateserial", "-out", "server.pem",
                 "-days", "2", "-extfile", "server.ext"], folder)
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"), \
        os.path.join(folder, "server.key")


def tls_context(folder, mode):
    """The test CA's file and a server context holding a certificate made
    as make_certificates() does."""
    ca, cert, key = make_certificates(folder, mode)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return ca, context


class FakeServer:
    def __init__(self, args):
        self.verbose = args.verbose
        self.state = State()
        self.listeners = []
        self.stopped = threading.Event()
        folder = args.dir or tempfile.mkdtemp(prefix="fakehttp-")
        os.makedirs(folder, exist_ok=True)
        context = None
        ca = ""
        if args.tls:
            ca, context = tls_context(folder, args.cert_mode)
        main = Listener(self, args.port, context)
        self.listeners.append(main)
        control = main
        if args.tls:
            control = Listener(self, args.control_port, None)
            self.listeners.append(control)
        port = main.server_address[1]
        scheme = "https" if args.tls else "http"
        self.state.info = {
            "port": port,
            "control_port": control.server_address[1],
            "scheme": scheme,
            "url": "%s://127.0.0.1:%d" % (scheme, port),
            "ca": ca,
            "dir": folder,
            "pid": os.getpid(),
        }
        if args.routes:
            with open(args.routes, "r", encoding="utf-8") as f:
                self.state.set_routes(json.load(f))

    def serve(self):
        for listener in self.listeners:
            threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.1},
                             daemon=True).start()

    def stop(self):
        if self.stopped.is_set():
            return
        self.state.shutting_down.set()
        self.state.release.set()
        for listener in self.listeners:
            listener.shutdown()
            listener.server_close()
        self.stopped.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="port (0: any free one)")
    parser.add_argument("--control-port", type=int, default=0,
                        help="plain control port beside a TLS port (0: any free one)")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a test CA")
    parser.add_argument("--cert-mode", default="good", choices=["good", "wrong_host", "untrusted"])
    parser.add_argument("--dir", help="work folder for certificates (default: a new temp folder)")
    parser.add_argument("--routes", help="JSON route table to load at start")
    parser.add_argument("--port-file", help="write the start information here as JSON")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the parent died or let go)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    server = FakeServer(args)
    info = server.state.info
    run_until_stopped(server, args, "READY port=%d control_port=%d scheme=%s ca=%s" %
                      (info["port"], info["control_port"], info["scheme"], info["ca"]))


def run_until_stopped(server, args, ready_line):
    """Serves until SIGTERM, SIGINT, the control path "shutdown" or (with
    --exit-on-stdin-eof) the end of standard input; reports the start on
    standard output and in --port-file first. Never returns."""
    server.serve()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(server.state.info, f)
        os.replace(tmp, args.port_file)
    print(ready_line, flush=True)

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.stop).start())
    signal.signal(signal.SIGINT, lambda *_: threading.Thread(target=server.stop).start())
    if args.exit_on_stdin_eof:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            server.stop()
        threading.Thread(target=watch, daemon=True).start()
    server.stopped.wait()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
