#!/usr/bin/env python3
"""Checks of the fake HTTP server itself, with the standard library's own
HTTP client as the independent peer."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "fake_http_server.py")


class Fake:
    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="fakehttp-test-")
        self.proc = subprocess.Popen(
            [sys.executable, SCRIPT, "--exit-on-stdin-eof", "--dir", self.dir] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("READY "), line
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        self.port = int(fields["port"])
        self.control_port = int(fields["control_port"])
        self.ca = fields["ca"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        subprocess.run(["rm", "-rf", self.dir])

    def control(self, method, command, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=30)
        c.request(method, "/__fake/" + command, body=json.dumps(body) if body is not None else None)
        r = c.getresponse()
        data = json.loads(r.read() or b"null")
        c.close()
        return r.status, data

    def routes(self, table):
        status, _ = self.control("POST", "routes", table)
        assert status == 200

    def requests(self, wait=0):
        return self.control("GET", "requests?wait=%d&timeout_ms=5000" % wait)[1]

    def get(self, path, method="GET", body=None, headers=None, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r, r.read()
        finally:
            c.close()


class PlainServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = Fake()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def setUp(self):
        self.fake.control("POST", "reset")

    def test_routes_answer_and_record(self):
        self.fake.routes({
            "/a": {"status": 201, "body": "héllo", "headers": {"X-One": "1"},
                   "set_cookies": ["sid=abc; Path=/", "k=v"]},
            "POST /m": {"body": "posted"},
            "/pre*": {"body": "prefix"},
            "/seq": [{"status": 500}, {"body": "second"}],
            "*": {"status": 418, "body": "fallback"},
        })
        r, body = self.fake.get("/a?x=1&x=2&e=", headers={"Cookie": "c1=v1; c2=v2"})
        self.assertEqual((r.status, body), (201, "héllo".encode()))
        self.assertEqual(r.getheader("X-One"), "1")
        self.assertEqual(r.msg.get_all("Set-Cookie"), ["sid=abc; Path=/", "k=v"])
        self.assertEqual(self.fake.get("/m", "POST", b"q=1", {"Content-Type": "application/x-www-form-urlencoded"})[1], b"posted")
        self.assertEqual(self.fake.get("/m")[0].status, 418)  # method-bound route
        self.assertEqual(self.fake.get("/prefix/x")[1], b"prefix")
        self.assertEqual([self.fake.get("/seq")[0].status for _ in range(3)], [500, 200, 200])

        reqs = self.fake.requests()
        self.assertEqual(len(reqs), 7)
        first = reqs[0]
        self.assertEqual((first["method"], first["path"], first["query"]), ("GET", "/a", "x=1&x=2&e="))
        self.assertEqual(first["args"], {"x": ["1", "2"], "e": [""]})
        self.assertEqual(first["cookies"], {"c1": "v1", "c2": "v2"})
        self.assertEqual(reqs[1]["form"], {"q": ["1"]})
        self.assertEqual(reqs[2]["route"], "*")

    def test_multipart_parts(self):
        self.fake.routes({"/up": {"body": "ok"}})
        boundary = "XyZ"
        body = ("--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n"
                "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode() + bytes(range(256)) + \
            b"\r\n--XyZ--\r\n"
        self.fake.get("/up", "POST", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
        parts = self.fake.requests()[0]["parts"]
        self.assertEqual([(p["name"], p["filename"]) for p in parts], [("f", None), ("file", "a.bin")])
        self.assertEqual(parts[0]["data"], "v")
        self.assertEqual(parts[1]["size"], 256)
        self.assertEqual(parts[1]["content_type"], "application/octet-stream")

    def test_broken_peers(self):
        self.fake.routes({
            "/refuse": {"action": "refuse"},
            "/short": {"body_size": 1000, "close_after": 100},
            "/lie": {"body": "abc", "content_length": 10},
            "/garbage": {"action": "garbage", "body": "NOT HTTP\r\n\r\n"},
            "/slow": {"body_size": 300, "rate": 1000},
            "/redir": {"redirect": "/target"},
        })
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.fake.get("/refuse")
        for path in ("/short", "/lie"):
            with self.assertRaises(http.client.IncompleteRead):
                self.fake.get(path)
        with self.assertRaises(http.client.BadStatusLine):
            self.fake.get("/garbage")
        start = time.monotonic()
        r, body = self.fake.get("/slow")
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual(body, bytes(i % 251 for i in range(300)))
        r, _ = self.fake.get("/redir")
        self.assertEqual((r.status, r.getheader("Location")), (302, "/target"))

    def test_stall_until_release(self):
        self.fake.routes({"/stall": {"action": "stall"}})
        with self.assertRaises(socket.timeout):
            self.fake.get("/stall", timeout=0.5)
        self.assertEqual(len(self.fake.requests(wait=1)), 1)
        self.fake.control("POST", "release")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.fake.get("/stall", timeout=5)

    def test_bad_control_input(self):
        self.assertEqual(self.fake.control("POST", "routes", ["not", "a", "table"])[0], 400)
        self.assertEqual(self.fake.control("POST", "nonsense")[0], 404)


class TlsServerTest(unittest.TestCase):
    def test_verified_with_test_ca_only(self):
        fake = Fake("--tls")
        try:
            self.assertNotEqual(fake.port, fake.control_port)
            fake.routes({"/s": {"body": "secure"}})
            ctx = ssl.create_default_context(cafile=fake.ca)
            c = http.client.HTTPSConnection("127.0.0.1", fake.port, context=ctx, timeout=10)
            c.request("GET", "/s")
            self.assertEqual(c.getresponse().read(), b"secure")
            c.close()
            c = http.client.HTTPSConnection("127.0.0.1", fake.port,
                                            context=ssl.create_default_context(), timeout=10)
            with self.assertRaises(ssl.SSLCertVerificationError):
                c.request("GET", "/s")
            c.close()
            self.assertTrue(fake.requests()[0]["tls"])
        finally:
            fake.close()

    def test_wrong_host_fails_verification(self):
        fake = Fake("--tls", "--cert-mode", "wrong_host")
        try:
            ctx = ssl.create_default_context(cafile=fake.ca)
            c = http.client.HTTPSConnection("127.0.0.1", fake.port, context=ctx, timeout=10)
            with self.assertRaises(ssl.SSLCertVerificationError):
                c.request("GET", "/")
            c.close()
        finally:
            fake.close()


if __name__ == "__main__":
    unittest.main()
