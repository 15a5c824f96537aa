"""Starts the local storage service as a child process and drives it: the
control paths, plus a small client that calls the API the way skyhost does.

    svc = LocalStorageService(client_key="0123...", speed_check_word="...")
    svc.add_user("alice", "pw")
    file_id = svc.add_file("alice", "plan.doc", b"bytes")["id"]
    status, xml, cookies = svc.api("auth/login/", {"username": "alice", "password": "pw"}, ku="alice")
    svc.close()

Standard library only.
"""

import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "storage_service.py")


class LocalStorageService:
    def __init__(self, tls="on", client_key="", public_password="", speed_check_word="",
                 report_key_word=None, root=None, users=(), extra=()):
        self.own_dir = None
        args = [sys.executable, "-S", SCRIPT, "--exit-on-stdin-eof", "--tls", tls]
        if root:
            args += ["--root", root]
        else:
            self.own_dir = tempfile.mkdtemp(prefix="storage-service-test-")
            args += ["--dir", self.own_dir]
        for flag, value in (("--client-key", client_key), ("--public-password", public_password),
                            ("--speed-check-word", speed_check_word),
                            ("--report-key-word", report_key_word)):
            if value is not None:
                args += [flag, value]
        for user in users:
            args += ["--user", user]
        self.proc = subprocess.Popen(args + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("READY "):
            self.proc.kill()
            raise RuntimeError("storage service did not start: %r" % line)
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        self.port = int(fields["port"])
        self.data_port = int(fields["data_port"])
        self.scheme = fields["scheme"]
        self.ca = fields["ca"]
        self.client_key = client_key

    @property
    def api_url(self):
        return "%s://127.0.0.1:%d" % (self.scheme, self.port)

    @property
    def data_url(self):
        return "http://127.0.0.1:%d" % self.data_port

    @property
    def host(self):
        """The site and statistics host ("127.0.0.1:PORT")."""
        return "127.0.0.1:%d" % self.data_port

    def close(self):
        if self.proc is None:
            return
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc = None
        if self.own_dir:
            shutil.rmtree(self.own_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- control --------------------------------------------------------
    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.data_port, timeout=60)
        try:
            c.request(method, path, body=json.dumps(body) if body is not None else None)
            r = c.getresponse()
            data = r.read()
        finally:
            c.close()
        return r.status, json.loads(data or b"null")

    def storage(self, method, command, body=None):
        status, reply = self.control(method, "/__storage/" + command, body)
        if status != 200:
            raise RuntimeError("%s %s: %s" % (method, command, reply))
        return reply

    def add_user(self, name, password, quota=None, limits=None):
        body = {"name": name, "password": password}
        if quota is not None:
            body["quota"] = quota
        if limits is not None:
            body["limits"] = limits
        return self.storage("POST", "users", body)

    def add_folder(self, owner, name, parent="0"):
        return self.storage("POST", "folders", {"owner": owner, "name": name, "parent": parent})

    def add_file(self, owner, name, data, parent="0", modified=None):
        body = {"owner": owner, "name": name, "parent": parent,
                "data_b64": base64.b64encode(data).decode("ascii")}
        if modified is not None:
            body["modified"] = modified
        return self.storage("POST", "files", body)

    def file(self, file_id):
        f = self.storage("GET", "file?id=" + urllib.parse.quote(file_id))
        f["data"] = base64.b64decode(f.pop("data_b64"))
        return f

    def change_file(self, file_id, **changes):
        if "data" in changes:
            changes["data_b64"] = base64.b64encode(changes.pop("data")).decode("ascii")
        return self.storage("POST", "file?id=" + urllib.parse.quote(file_id), changes)

    def options(self, **values):
        return self.storage("POST", "options", values)

    def users(self):
        return self.storage("GET", "users")

    def files(self):
        return self.storage("GET", "files")

    def sessions(self):
        return self.storage("GET", "sessions")

    def reports(self, wait=0, timeout_ms=5000):
        return self.storage("GET", "reports?wait=%d&timeout_ms=%d" % (wait, timeout_ms))

    def reset(self):
        return self.storage("POST", "reset")

    def routes(self, table):
        """Per-path overrides (the fake server's route plans)."""
        status, reply = self.control("POST", "/__fake/routes", table)
        if status != 200:
            raise RuntimeError(reply)

    def requests(self, wait=0, timeout_ms=5000):
        return self.control("GET", "/__fake/requests?wait=%d&timeout_ms=%d" % (wait, timeout_ms))[1]

    def clear_requests(self):
        self.control("POST", "/__fake/clear")

    def release(self):
        self.control("POST", "/__fake/release")

    # -- a client like skyhost's ------------------------------------------
    def connection(self, tls=None, timeout=30):
        if tls is None:
            tls = self.scheme == "https"
        if tls:
            ctx = ssl.create_default_context(cafile=self.ca)
            return http.client.HTTPSConnection("127.0.0.1", self.port, context=ctx, timeout=timeout)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def api(self, action, fields, ku="", cookie=None, tls=None, headers=None, company=True, timeout=30):
        """POSTs one API request; answers (status, body bytes, Set-Cookie values)."""
        pairs = list(fields.items()) + ([("company", "tarnwell")] if company else [])
        body = "&".join("%s=%s" % (k, urllib.parse.quote(v, safe="")) for k, v in pairs)
        h = {"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "NRV",
             "Client-Key": "pc-" + self.client_key}
        if cookie:
            h["Cookie"] = cookie
        h.update(headers or {})
        c = self.connection(tls, timeout)
        try:
            c.request("POST", "/zh-cn/i/2.0/%s?ku=%s" % (action, urllib.parse.quote(ku, safe="")),
                      body=body.encode("utf-8"), headers=h)
            r = c.getresponse()
            return r.status, r.read(), r.msg.get_all("Set-Cookie") or []
        finally:
            c.close()

    def data(self, method, path, body=None, headers=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.data_port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()
