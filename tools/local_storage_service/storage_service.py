#!/usr/bin/env python3
"""Local storage service: a small, stateful online storage on loopback.

It speaks the remote protocol that skyhost's storage add-in uses (the API
under "/zh-cn/i/2.0/" with "Ro2dav" XML replies, the upload servers'
"/uploadex/", download addresses, the maker site's speed query and the
statistics endpoint) and keeps users, sessions, folders, files and quotas.
It is the peer of the storage tests and the default service that
scripts/run starts when no storage server is configured. See README.md
beside this file.

Built on tests/fakes/fake_http_server.py: the same recording, control paths
("/__fake/..."), test CA and scripted misbehaviour. A route scripted there
overrides the service for its path; a plan {"result": WORD} answers the
path's normal reply shape with another "Result" word, and a plan
{"action": "service"} lets the service answer (useful in sequences).
Standard library only.
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "fakes"))
sys.path.insert(0, os.path.join(REPO, "tests", "reportcodec"))
import fake_http_server as fake  # noqa: E402

try:
    import reference_encoder as report_codec  # noqa: E402
except ImportError:  # a copy of the service without the test tree
    report_codec = None

API_PREFIX = "/zh-cn/i/2.0/"
STORAGE_CONTROL = "/__storage/"
ROOT_FOLDER = "0"
XML_HEAD = '<?xml version="1.0" encoding="utf-8"?>\n'
DEFAULT_QUOTA = 1 << 30
DEFAULT_LIMITS = {"maxspeedtotalsend": 262144, "maxspeedsinglesend": 131072,
                  "maxspeedtotalrecv": 262144, "maxspeedsinglerecv": 131072}
MAX_FORM_BYTES = 1 << 20
DL_PATH = re.compile(r"^/(m\d+|dead\d+)/dl/([A-Za-z0-9_-]+)$")
UPLOAD_PATH = re.compile(r"^/(s\d+|dead\d+)/uploadex/$")


class Refusal(Exception):
    """A request the service turns down: HTTP status and "Result" word."""

    def __init__(self, word, status=200):
        super().__init__(word)
        self.word = word
        self.status = status


def xml_reply(word, inner=""):
    return (XML_HEAD + "<Ro2dav><Result>%s</Result>%s</Ro2dav>" % (escape(word), inner)).encode("utf-8")


def el(name, value):
    return "<%s>%s</%s>" % (name, escape(str(value)), name)


def speed_token_ok(token, check_word):
    """The user name in a speed-query token when its checksum holds."""
    try:
        text = base64.b64decode(token, validate=True).decode("latin-1")
    except (binascii.Error, ValueError):
        return None
    m = re.fullmatch(r"GUID=(.*)&c=([0-9a-f]{1,8})", text, re.S)
    if not m:
        return None
    user, crc = m.group(1), m.group(2)
    want = binascii.crc32(("GUID=%s&c=%s" % (user, check_word)).encode("latin-1")) & 0xFFFFFFFF
    if crc != "%x" % want:
        return None
    return user.encode("latin-1").decode("utf-8", "replace")


class Store:
    """Users, sessions, folders, files and pending uploads. Bytes live in
    files under `folder`/blobs; with `persist` the rest is kept in
    `folder`/state.json, written atomically after every change."""

    def __init__(self, folder, persist):
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.folder = folder
        self.persist = persist
        self.blobs = os.path.join(folder, "blobs")
        os.makedirs(self.blobs, exist_ok=True)
        self.clear(keep_blobs=persist)
        if persist:
            self.load()

    def clear(self, keep_blobs=False):
        with self.lock:
            self.users = {}
            self.sessions = {}
            self.folders = {}
            self.files = {}
            self.uploads = {}
            self.reports = []
            self.next_id = 100001
            self.last_stamp = 0
            for name in [] if keep_blobs else os.listdir(self.blobs):
                os.unlink(os.path.join(self.blobs, name))

    # -- persistence ----------------------------------------------------
    def state_path(self):
        return os.path.join(self.folder, "state.json")

    def load(self):
        try:
            with open(self.state_path(), "r", encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return
        self.users = data.get("users", {})
        self.folders = data.get("folders", {})
        self.files = data.get("files", {})
        self.next_id = data.get("next_id", self.next_id)
        self.last_stamp = data.get("last_stamp", 0)

    def save(self):
        if not self.persist:
            return
        data = {"users": self.users, "folders": self.folders, "files": self.files,
                "next_id": self.next_id, "last_stamp": self.last_stamp}
        tmp = self.state_path() + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.state_path())

    # -- helpers --------------------------------------------------------
    def new_id(self):
        value = str(self.next_id)
        self.next_id += 1
        return value

    def stamp(self):
        # Every write gets a later stamp than the one before, so two saves
        # within one second still differ.
        now = max(int(time.time()), self.last_stamp + 1)
        self.last_stamp = now
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(now))

    def blob_path(self, name):
        return os.path.join(self.blobs, name)

    def write_blob(self, name, data):
        path = self.blob_path(name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)

    def add_user(self, name, password, quota=DEFAULT_QUOTA, limits=None):
        with self.lock:
            if not name or name in self.users:
                raise Refusal("EXISTS" if name else "BADPARAM")
            self.users[name] = {"password": password, "quota": int(quota), "limits": limits}
            self.save()

    def used(self, owner):
        return sum(f["size"] for f in self.files.values() if f["owner"] == owner)

    def folder_of(self, owner, folder_id):
        if folder_id in ("", ROOT_FOLDER):
            return ROOT_FOLDER
        f = self.folders.get(folder_id)
        if f is None or f["owner"] != owner:
            raise Refusal("NOTFOUND")
        return folder_id

    def file_of(self, owner, file_id):
        f = self.files.get(file_id)
        if f is None or (owner is not None and f["owner"] != owner):
            raise Refusal("NOTFOUND")
        return f

    def put_file(self, owner, name, parent, data, modified=None, file_id=None):
        """Stores bytes as a file; the same owner, folder and name replace
        the earlier file and keep its id."""
        with self.lock:
            parent = self.folder_of(owner, parent)
            if file_id is None:
                for f in self.files.values():
                    if f["owner"] == owner and f["parent"] == parent and f["name"] == name:
                        file_id = f["id"]
                        break
            old = self.files.get(file_id) if file_id else None
            if file_id is None:
                file_id = self.new_id()
            if isinstance(data, str):  # a blob file already written
                os.replace(data, self.blob_path(file_id))
                size = os.path.getsize(self.blob_path(file_id))
                md5 = file_md5(self.blob_path(file_id))
            else:
                self.write_blob(file_id, data)
                size, md5 = len(data), hashlib.md5(data).hexdigest()
            entry = dict(old or {})
            entry.update({"id": file_id, "owner": owner, "name": name, "parent": parent,
                          "modified": modified or self.stamp(), "size": size, "md5": md5})
            entry.setdefault("tags", "")
            entry.setdefault("description", "")
            self.files[file_id] = entry
            self.save()
            return entry

    def delete_folder(self, owner, folder_id):
        for f in [f for f in self.files.values() if f["parent"] == folder_id]:
            self.delete_file(f["id"])
        for sub in [d for d in self.folders.values() if d["parent"] == folder_id]:
            self.delete_folder(owner, sub["id"])
        self.folders.pop(folder_id, None)

    def delete_file(self, file_id):
        self.files.pop(file_id, None)
        try:
            os.unlink(self.blob_path(file_id))
        except FileNotFoundError:
            pass

    def add_report(self, entry):
        with self.lock:
            self.reports.append(entry)
            self.changed.notify_all()

    def wait_reports(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.reports) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            return list(self.reports)


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class StorageHandler(fake.Handler):
    server_version = "LocalStorage/1"

    def describe(self, split, path, key, body):
        entry = super().describe(split, path, key, body)
        entry["port_kind"] = self.server.kind
        return entry

    @property
    def service(self):
        return self.server.owner

    def dispatch(self):
        self.close_connection = True
        split = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(split.path)
        if path.startswith(fake.CONTROL_PREFIX):
            return self.control(path[len(fake.CONTROL_PREFIX):], split.query)
        if path.startswith(STORAGE_CONTROL):
            return self.storage_control(path[len(STORAGE_CONTROL):], split.query)
        key, plan = self.state.match(self.command, path)
        scripted = key is not None and plan.get("action", "respond") != "service" and "result" not in plan
        action = plan.get("action", "respond") if scripted else "service"
        body = b""
        if action not in ("refuse", "reset") or plan.get("read_body", False):
            limit = MAX_FORM_BYTES if path.startswith(API_PREFIX) else self.service.max_upload
            length = int(self.headers.get("Content-Length") or 0)
            if length > limit:
                self.state.record(self.describe(split, path, key, b""))
                return self.reply(413, "text/plain", b"request body too large")
            body = self.read_body(plan.get("recv_rate", 0) if scripted else 0)
        entry = self.describe(split, path, key, body)
        self.state.record(entry)
        if scripted:
            return self.perform(plan, body)
        if key is not None and plan.get("delay_ms"):
            if self.state.release.wait(plan["delay_ms"] / 1000.0):
                return self.drop(rst=False)
        word = plan.get("result") if key is not None else None
        try:
            return self.serve(path, split.query, body, entry["parts"], word)
        except Refusal as r:
            return self.reply(r.status, "text/xml; charset=utf-8", xml_reply(r.word))

    def reply(self, status, content_type, body, cookies=()):
        return self.respond({"status": status, "content_type": content_type,
                             "body_b64": base64.b64encode(body).decode("ascii"),
                             "set_cookies": list(cookies)})

    # -- request checks ------------------------------------------------
    def query_args(self, query):
        return urllib.parse.parse_qs(query, keep_blank_values=True)

    def check_client(self):
        svc = self.service
        if svc.client_key and self.headers.get("Client-Key") != "pc-" + svc.client_key:
            raise Refusal("BADCLIENTKEY", 403)
        if self.headers.get("User-Agent") != "NRV":
            raise Refusal("BADAGENT", 403)

    def form_of(self, body):
        ctype = (self.headers.get("Content-Type") or "").lower()
        if not ctype.startswith("application/x-www-form-urlencoded"):
            raise Refusal("BADPARAM", 400)
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise Refusal("BADPARAM", 400)
        form = urllib.parse.parse_qs(text, keep_blank_values=True)
        if form.get("company") != ["tarnwell"]:
            raise Refusal("BADCOMPANY", 400)
        return {k: v[0] for k, v in form.items()}

    def session_user(self):
        cookie = self.headers.get("Cookie") or ""
        sid = fake.parse_cookies([cookie]).get("sid")
        with self.service.store.lock:
            return self.service.store.sessions.get(sid) if sid else None

    # -- the service ----------------------------------------------------
    def serve(self, path, query, body, parts, word):
        """`parts` are the multipart parts as the record already parsed them:
        an upload's body is not parsed a second time."""
        if self.server.kind == "api":
            if not path.startswith(API_PREFIX):
                raise Refusal("NOTFOUND", 404)
            return self.serve_api(path[len(API_PREFIX):], query, body, word)
        if path == "/index.php":
            return self.serve_site(query)
        if path == "/nrvv6internet/infos.ads":
            return self.serve_stats(query)
        m = UPLOAD_PATH.match(path)
        if m:
            if m.group(1).startswith("dead"):
                return self.drop(rst=True)
            return self.serve_uploadex(query, parts, word)
        m = DL_PATH.match(path)
        if m:
            if m.group(1).startswith("dead"):
                return self.drop(rst=True)
            return self.serve_download(m.group(2), query)
        raise Refusal("NOTFOUND", 404)

    def serve_api(self, action, query, body, word):
        if self.command != "POST":
            raise Refusal("BADMETHOD", 405)
        self.check_client()
        form = self.form_of(body)
        args = self.query_args(query)
        if "ku" not in args:
            raise Refusal("BADPARAM", 400)
        ku = args["ku"][0]
        svc = self.service
        store = svc.store
        cookies = []
        if action == "auth/login/":
            if svc.login_needs_tls and not isinstance(self.connection, ssl.SSLSocket):
                raise Refusal("NEEDHTTPS", 403)
        elif action != "auth/register/":
            user = self.session_user()
            if user is None:
                raise Refusal("NOTLOGIN")
            if action != "auth/logout/" and ku != user:
                raise Refusal("BADUSER")
        if word is not None:
            return self.reply(200, "text/xml; charset=utf-8", xml_reply(word))
        handler = API_ACTIONS.get(action)
        if handler is None:
            raise Refusal("NOTFOUND", 404)
        with store.lock:
            inner, cookies = handler(self, store, form, ku)
            if action not in READ_ONLY_ACTIONS:
                store.save()
        return self.reply(200, "text/xml; charset=utf-8", xml_reply("OK", inner), cookies)

    def serve_uploadex(self, query, recorded_parts, word):
        self.check_client()
        ctype = self.headers.get("Content-Type") or ""
        if not ctype.lower().startswith("multipart/form-data"):
            raise Refusal("BADPARAM", 400)
        parts = {}
        for part in recorded_parts:
            parts.setdefault(part["name"], part)
        fields = {k: p["data"] for k, p in parts.items() if p["filename"] is None}
        ku = self.query_args(query).get("ku", [None])[0]
        if fields.get("company") != "tarnwell":
            raise Refusal("BADCOMPANY", 400)
        user = fields.get("username")
        if ku is None or ku != user:
            raise Refusal("BADUSER")
        if "file" not in parts:
            raise Refusal("BADPARAM")
        data = base64.b64decode(parts["file"]["data_b64"])
        if word is not None:
            return self.reply(200, "text/xml; charset=utf-8", xml_reply(word))
        if str(len(data)) != fields.get("filesize"):
            raise Refusal("BADSIZE")
        md5 = hashlib.md5(data).hexdigest()
        if md5 != (fields.get("md5") or "").lower():
            raise Refusal("BADMD5")
        store = self.service.store
        with store.lock:
            if user not in store.users:
                raise Refusal("NOUSER")
            signature = secrets.token_hex(16)
            storage = "store%d" % (len(store.uploads) + 1)
            store.write_blob("up-" + signature, data)
            store.uploads[signature] = {"owner": user, "filename": fields.get("filename", ""),
                                        "size": len(data), "md5": md5,
                                        "storage": storage}
        inner = el("Signature", signature) + el("Storage", storage)
        return self.reply(200, "text/xml; charset=utf-8", xml_reply("OK", inner))

    def serve_download(self, file_id, query):
        owner = self.query_args(query).get("ku", [None])[0]
        store = self.service.store
        with store.lock:
            f = store.files.get(file_id)
            if f is None or f["owner"] != owner:
                return self.reply(404, "text/plain", b"no such file")
            path = store.blob_path(file_id)
            try:
                handle = open(path, "rb")
            except OSError:
                return self.reply(404, "text/plain", b"no such file")
        with handle:
            size = os.fstat(handle.fileno()).st_size
            head = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
            try:
                self.wfile.write(head.encode("ascii"))
                for chunk in iter(lambda: handle.read(1 << 20), b""):
                    self.wfile.write(chunk)
                self.wfile.flush()
            except OSError:
                pass
        return self.drop(rst=False)

    def serve_site(self, query):
        # The token is sent as it is, not URL-encoded: read the raw value.
        raw = dict(item.partition("=")[::2] for item in query.split("&") if item)
        if raw.get("mod") != "webspace" or raw.get("act") != "maxSpeed":
            return self.reply(404, "text/html", b"<html><body>404 Not Found</body></html>")
        user = speed_token_ok(raw.get("c", ""), self.service.speed_check_word)
        if user is None:
            return self.reply(403, "text/html", b"<html><body>bad token</body></html>")
        store = self.service.store
        with store.lock:
            limits = dict(self.service.default_limits)
            rec = store.users.get(user)
            if rec and rec.get("limits"):
                limits = dict(rec["limits"])
        text = "&".join("%s=%s" % (k, v) for k, v in limits.items())
        return self.reply(200, "text/plain", text.encode("utf-8"))

    def serve_stats(self, query):
        args = self.query_args(query)
        entry = {"v": args.get("v", [""])[0], "d": args.get("d", [""])[0], "time": time.time(),
                 "fields": None}
        if report_codec is not None and entry["v"] == "D1S1E2":
            entry["fields"] = report_codec.decode_report(entry["d"], self.service.report_key_word)
        self.service.store.add_report(entry)
        return self.reply(200, "text/plain", b"ok")

    # -- control --------------------------------------------------------
    def storage_control(self, command, query):
        args = self.query_args(query)
        body = self.read_body()
        svc = self.service
        store = svc.store
        status, reply = 200, {"ok": True}
        try:
            payload = json.loads(body.decode("utf-8") or "{}") if body else {}
            with store.lock:
                if command == "info":
                    reply = svc.info()
                elif command == "options":
                    if self.command == "POST":
                        svc.set_options(payload)
                    reply = svc.options()
                elif command == "users" and self.command == "POST":
                    rec = store.users.get(payload["name"])
                    if rec is None:
                        store.add_user(payload["name"], payload.get("password", ""),
                                       payload.get("quota", DEFAULT_QUOTA), payload.get("limits"))
                    else:
                        for key in ("password", "quota", "limits"):
                            if key in payload:
                                rec[key] = payload[key]
                        store.save()
                elif command == "users":
                    reply = {k: dict(v, used=store.used(k)) for k, v in store.users.items()}
                elif command == "folders" and self.command == "POST":
                    reply = new_folder(store, payload["owner"], payload["name"],
                                       payload.get("parent", ROOT_FOLDER))
                elif command == "files" and self.command == "POST":
                    reply = store.put_file(payload["owner"], payload["name"],
                                           payload.get("parent", ROOT_FOLDER),
                                           control_bytes(payload), payload.get("modified"))
                elif command == "files":
                    reply = {"files": list(store.files.values()),
                             "folders": list(store.folders.values())}
                elif command == "file" and self.command == "POST":
                    reply = change_file(store, args["id"][0], payload)
                elif command == "file":
                    f = store.file_of(None, args["id"][0])
                    with open(store.blob_path(f["id"]), "rb") as blob:
                        reply = dict(f, data_b64=base64.b64encode(blob.read()).decode("ascii"))
                elif command == "sessions":
                    reply = dict(store.sessions)
                elif command == "reports":
                    wait = int(args.get("wait", ["0"])[0])
                    timeout = float(args.get("timeout_ms", ["5000"])[0]) / 1000.0
                    reply = None
                elif command == "reset":
                    store.clear()
                    svc.add_start_accounts()
                    store.save()
                    svc.set_options(None)
                    self.state.set_routes({}, replace=True)
                    self.state.clear()
                    self.state.release.clear()
                else:
                    status, reply = 404, {"ok": False, "error": "unknown storage command"}
            if command == "reports" and status == 200:
                reply = store.wait_reports(wait, timeout)
        except Refusal as r:
            status, reply = 400, {"ok": False, "error": r.word}
        except (ValueError, KeyError, TypeError, OSError) as e:
            status, reply = 400, {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        data = json.dumps(reply).encode("utf-8")
        return self.reply(status, "application/json", data)


def control_bytes(payload):
    if "data_b64" in payload:
        return base64.b64decode(payload["data_b64"])
    if "size" in payload:
        return fake.pattern_bytes(int(payload["size"]))
    return payload.get("data", "").encode("utf-8")


def change_file(store, file_id, payload):
    f = store.file_of(None, file_id)
    if "data_b64" in payload or "data" in payload or "size" in payload:
        f = store.put_file(f["owner"], f["name"], f["parent"], control_bytes(payload),
                           payload.get("modified"), file_id)
    for key in ("modified", "mirrors", "dead_mirrors", "tags", "description", "name"):
        if key in payload:
            f[key] = payload[key]
    if payload.get("touch"):
        f["modified"] = store.stamp()
    store.save()
    return f


# -- API actions: (handler, store, form, ku) -> (inner XML, cookies) ------

def need(form, name):
    value = form.get(name)
    if value is None or value == "":
        raise Refusal("BADPARAM")
    return value


def number(text, default=None):
    if text in (None, "") and default is not None:
        return default
    try:
        value = int(text)
    except (TypeError, ValueError):
        raise Refusal("BADPARAM")
    if value < 0:
        raise Refusal("BADPARAM")
    return value


def own_user(store, form, ku):
    name = need(form, "username")
    if name != ku or name not in store.users:
        raise Refusal("BADUSER")
    return name


def folder_xml(d):
    return "<Folder>%s%s%s</Folder>" % (el("Id", d["id"]), el("Name", d["name"]), el("Parent", d["parent"]))


def file_xml(h, f, downloads=False):
    inner = "".join(el(k.capitalize() if k != "md5" else "Md5", f[k])
                    for k in ("id", "name", "parent", "modified", "size", "md5", "tags", "description"))
    if downloads:
        svc = h.service
        mirrors = int(f.get("mirrors", svc.mirrors))
        dead = int(f.get("dead_mirrors", svc.dead_mirrors))
        base = svc.data_url()
        for i in range(1, dead + 1):
            inner += el("Download", "%s/dead%d/dl/%s" % (base, i, f["id"]))
        for i in range(1, mirrors + 1):
            inner += el("Download", "%s/m%d/dl/%s" % (base, i, f["id"]))
    return "<File>%s</File>" % inner


def new_folder(store, owner, name, parent):
    if not name:
        raise Refusal("BADPARAM")
    parent = store.folder_of(owner, parent)
    for d in store.folders.values():
        if d["owner"] == owner and d["parent"] == parent and d["name"] == name:
            raise Refusal("EXISTS")
    d = {"id": store.new_id(), "owner": owner, "name": name, "parent": parent}
    store.folders[d["id"]] = d
    return d


def act_login(h, store, form, ku):
    name, password = need(form, "username"), form.get("password", "")
    rec = store.users.get(name)
    if rec is None:
        raise Refusal("NOUSER")
    if rec["password"] != password:
        raise Refusal("BADPASSWORD")
    sid = secrets.token_hex(16)
    store.sessions[sid] = name
    inner = "<User>%s%s%s</User>" % (el("Name", name), el("Space", rec["quota"]),
                                      el("Used", store.used(name)))
    return inner, ["sid=%s; Path=/; HttpOnly" % sid]


def act_logout(h, store, form, ku):
    sid = fake.parse_cookies([h.headers.get("Cookie") or ""]).get("sid")
    store.sessions.pop(sid, None)
    return "", ["sid=; Path=/; Max-Age=0"]


def act_register(h, store, form, ku):
    name = need(form, "username")
    quota = number(form.get("maxspace"), DEFAULT_QUOTA)
    store.add_user(name, form.get("password", ""), quota)
    return el("Username", name), []


def act_get_space(h, store, form, ku):
    name = own_user(store, form, ku)
    return "<Space>%s%s</Space>" % (el("Total", store.users[name]["quota"]), el("Used", store.used(name))), []


def act_max_space(h, store, form, ku):
    name = own_user(store, form, ku)
    store.users[name]["quota"] = number(need(form, "maxspace"))
    return "", []


def act_dir(h, store, form, ku):
    folder = store.folder_of(ku, form.get("folder", ""))
    offset = number(form.get("offset"), 0)
    length = number(form.get("length"), 1 << 30)
    folders = sorted((d for d in store.folders.values() if d["owner"] == ku and d["parent"] == folder),
                     key=lambda d: int(d["id"]))
    files = sorted((f for f in store.files.values() if f["owner"] == ku and f["parent"] == folder),
                   key=lambda f: int(f["id"]))
    items = [("d", d) for d in folders] + [("f", f) for f in files]
    page = items[offset:offset + length]
    return ("<Folders>%s</Folders><Files>%s</Files>%s" %
            ("".join(folder_xml(d) for k, d in page if k == "d"),
             "".join(file_xml(h, f) for k, f in page if k == "f"),
             el("Total", len(items)))), []


def act_folder_new(h, store, form, ku):
    d = new_folder(store, ku, need(form, "name"), form.get("parent", ""))
    return "<Folders>%s</Folders>" % folder_xml(d), []


def own_folder(store, ku, form):
    folder_id = need(form, "id")
    d = store.folders.get(folder_id)
    if d is None or d["owner"] != ku:
        raise Refusal("NOTFOUND")
    return d


def act_folder_move(h, store, form, ku):
    d = own_folder(store, ku, form)
    parent = store.folder_of(ku, form.get("parent", ""))
    walk = parent
    while walk != ROOT_FOLDER:  # no folder may move into itself
        if walk == d["id"]:
            raise Refusal("BADPARAM")
        walk = store.folders[walk]["parent"]
    d["parent"] = parent
    return "<Folders>%s</Folders>" % folder_xml(d), []


def act_folder_edit(h, store, form, ku):
    d = own_folder(store, ku, form)
    if form.get("name"):
        d["name"] = form["name"]
    return "<Folders>%s</Folders>" % folder_xml(d), []


def act_folder_delete(h, store, form, ku):
    d = own_folder(store, ku, form)
    store.delete_folder(ku, d["id"])
    return "", []


def act_file_get(h, store, form, ku):
    f = store.file_of(ku, need(form, "id"))
    return "<Files>%s</Files>" % file_xml(h, f, downloads=True), []


def act_file_move(h, store, form, ku):
    f = store.file_of(ku, need(form, "id"))
    f["parent"] = store.folder_of(ku, form.get("parent", ""))
    return "<Files>%s</Files>" % file_xml(h, f), []


def check_public_password(h, form):
    want = h.service.public_password
    if want and form.get("publicpassword") != want:
        raise Refusal("BADPUBLICPASSWORD")


def act_file_edit(h, store, form, ku):
    f = store.file_of(ku, need(form, "id"))
    check_public_password(h, form)
    for key in ("name", "tags", "description"):
        if key in form and (key != "name" or form[key]):
            f[key] = form[key]
    return "<Files>%s</Files>" % file_xml(h, f), []


def act_file_delete(h, store, form, ku):
    f = store.file_of(ku, need(form, "id"))
    store.delete_file(f["id"])
    return "", []


def act_file_init(h, store, form, ku):
    name = need(form, "username")
    if name not in store.users:
        raise Refusal("NOUSER")
    store.folder_of(name, form.get("parent", ""))
    size = number(need(form, "filesize"))
    need(form, "filename")
    if not re.fullmatch(r"[0-9a-fA-F]{32}", form.get("md5", "")):
        raise Refusal("BADPARAM")
    if store.used(name) + size > store.users[name]["quota"]:
        raise Refusal("NOSPACE")
    svc = h.service
    base = svc.data_url()
    servers = ["%s/dead%d" % (base, i) for i in range(1, svc.dead_upload_servers + 1)]
    servers += ["%s/s%d" % (base, i) for i in range(1, svc.upload_servers + 1)]
    return "<FServers>%s</FServers>" % "".join(el("FServer", s) for s in servers), []


def act_file_upload(h, store, form, ku):
    name = need(form, "username")
    if name not in store.users:
        raise Refusal("NOUSER")
    check_public_password(h, form)
    up = store.uploads.get(need(form, "signature"))
    if up is None or up["owner"] != name or up["storage"] != form.get("storage"):
        raise Refusal("BADSIGNATURE")
    if str(up["size"]) != form.get("filesize") or up["md5"] != (form.get("md5") or "").lower():
        raise Refusal("BADMD5")
    if not form.get("fileserver", "").startswith(h.service.data_url()):
        raise Refusal("BADPARAM")
    filename = need(form, "filename")
    parent = store.folder_of(name, form.get("parent", ""))
    replaced = next((f for f in store.files.values() if f["owner"] == name and
                     f["parent"] == parent and f["name"] == filename), None)
    before = replaced["size"] if replaced else 0
    if store.used(name) - before + up["size"] > store.users[name]["quota"]:
        raise Refusal("NOSPACE")
    del store.uploads[form["signature"]]
    f = store.put_file(name, filename, parent, store.blob_path("up-" + form["signature"]))
    for key in ("tags", "description"):
        f[key] = form.get(key, "")
    f["originalsize"] = number(form.get("originalsize"), 0)
    return "<Files>%s</Files>" % file_xml(h, f), []


API_ACTIONS = {
    "auth/login/": act_login,
    "auth/logout/": act_logout,
    "auth/register/": act_register,
    "auth/get_space/": act_get_space,
    "auth/max_space_change/": act_max_space,
    "dir/": act_dir,
    "folders/new/": act_folder_new,
    "folders/move/": act_folder_move,
    "folders/edit/": act_folder_edit,
    "folders/delete/": act_folder_delete,
    "files/get/": act_file_get,
    "files/move/": act_file_move,
    "files/edit/": act_file_edit,
    "files/delete/": act_file_delete,
    "files/init/": act_file_init,
    "files/upload/": act_file_upload,
}

# Actions that change nothing kept in state.json (sessions are not kept): with
# --root, saving after them would rewrite and fsync the whole state on every
# listing and login.
READ_ONLY_ACTIONS = frozenset({"auth/login/", "auth/logout/", "auth/get_space/", "dir/", "files/get/",
                               "files/init/"})


class ServiceListener(fake.Listener):
    handler_class = StorageHandler

    def __init__(self, owner, port, kind, tls_context=None, sniff=False):
        self.kind = kind
        self.sniff = sniff
        super().__init__(owner, port, tls_context)

    def finish_request(self, request, client_address):
        # With `sniff` the port speaks both: a TLS handshake begins with the
        # record type 0x16, a plain HTTP request with a letter.
        if self.sniff and self.tls_context is not None:
            try:
                request.settimeout(10)
                first = request.recv(1, socket.MSG_PEEK)
                request.settimeout(None)
            except OSError:
                first = b""
            if first and first != b"\x16":
                return ThreadingHTTPServer.finish_request(self, request, client_address)
        return super().finish_request(request, client_address)


class StorageService(fake.FakeServer):
    """The owner of both listeners, the store and the options; serves and
    stops as the fake server does."""

    def __init__(self, args):  # pylint: disable=super-init-not-called
        self.verbose = args.verbose
        self.state = fake.State()
        self.stopped = threading.Event()
        self.listeners = []
        self.temp = None
        if args.root or args.dir:
            folder = os.path.abspath(args.root or args.dir)
            os.makedirs(folder, mode=0o700, exist_ok=True)
        else:
            folder = self.temp = tempfile.mkdtemp(prefix="storage-service-")
        self.folder = folder
        self.store = Store(folder, persist=bool(args.root))
        self.client_key = args.client_key
        self.public_password = args.public_password
        self.speed_check_word = args.speed_check_word
        self.report_key_word = args.report_key_word.encode("utf-8")
        self.max_upload = args.max_upload_mb << 20
        # What a reset goes back to.
        self.start_login_needs_tls = args.tls != "off" and not args.allow_plain_login
        self.set_options(None)
        self.start_accounts = [a.partition(":")[::2] for a in args.user or []]
        self.add_start_accounts()

        context = None
        ca = ""
        if args.tls != "off":
            certs = os.path.join(folder, "certs")
            os.makedirs(certs, exist_ok=True)
            ca, context = fake.tls_context(certs, args.cert_mode)
        api = ServiceListener(self, args.port, "api", context, sniff=args.tls == "both")
        data = ServiceListener(self, args.data_port, "data")
        self.listeners = [api, data]
        scheme = "http" if args.tls == "off" else "https"
        self.api_port = api.server_address[1]
        self.data_port = data.server_address[1]
        self.state.info = {
            "port": self.api_port,
            "control_port": self.data_port,
            "data_port": self.data_port,
            "scheme": scheme,
            "tls": args.tls,
            "url": "%s://127.0.0.1:%d" % (scheme, self.api_port),
            "data_url": self.data_url(),
            "site_host": "127.0.0.1:%d" % self.data_port,
            "stats_host": "127.0.0.1:%d" % self.data_port,
            "ca": ca,
            "dir": folder,
            "pid": os.getpid(),
        }

    def add_start_accounts(self):
        for name, password in self.start_accounts:
            if name not in self.store.users:
                self.store.add_user(name, password)

    def data_url(self):
        return "http://127.0.0.1:%d" % self.data_port

    def info(self):
        return dict(self.state.info, options=self.options())

    def options(self):
        return {"mirrors": self.mirrors, "dead_mirrors": self.dead_mirrors,
                "upload_servers": self.upload_servers,
                "dead_upload_servers": self.dead_upload_servers,
                "default_limits": self.default_limits,
                "login_needs_tls": self.login_needs_tls}

    def set_options(self, values):
        if values is None:
            self.mirrors, self.dead_mirrors = 1, 0
            self.upload_servers, self.dead_upload_servers = 1, 0
            self.default_limits = dict(DEFAULT_LIMITS)
            self.login_needs_tls = self.start_login_needs_tls
            return
        for key in ("mirrors", "dead_mirrors", "upload_servers", "dead_upload_servers"):
            if key in values:
                value = int(values[key])
                if not 0 <= value <= 1000:
                    raise ValueError("%s out of range" % key)
                setattr(self, key, value)
        if "default_limits" in values:
            self.default_limits = dict(values["default_limits"])
        if "login_needs_tls" in values:
            self.login_needs_tls = bool(values["login_needs_tls"])

    def stop(self):
        super().stop()
        if self.temp:
            shutil.rmtree(self.temp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", help="data folder kept across runs (default: a throw-away folder)")
    parser.add_argument("--dir", help="throw-away work folder (default: a new temp folder)")
    parser.add_argument("--port", type=int, default=0, help="API port (0: any free one)")
    parser.add_argument("--data-port", type=int, default=0,
                        help="plain port for uploads, downloads, the speed query, statistics "
                             "and the control paths (0: any free one)")
    parser.add_argument("--tls", default="on", choices=["on", "off", "both"],
                        help="API port: HTTPS with a test CA (on), plain HTTP (off), or both on "
                             "the same port")
    parser.add_argument("--cert-mode", default="good", choices=["good", "wrong_host", "untrusted"])
    parser.add_argument("--allow-plain-login", action="store_true",
                        help="accept logins over plain HTTP even when TLS is on")
    parser.add_argument("--client-key", default=os.environ.get("SKYHARBOR_CLIENT_KEY", ""),
                        help="expected client key (the Client-Key item is 'pc-' and this); "
                             "empty: any")
    parser.add_argument("--public-password", default=os.environ.get("SKYHARBOR_PUBLIC_PASSWORD", ""),
                        help="expected public password of file edits and uploads; empty: any")
    parser.add_argument("--speed-check-word", default=os.environ.get("SKYHARBOR_SPEED_CHECK_WORD", ""),
                        help="check word of the speed-query token")
    parser.add_argument("--report-key-word", default=os.environ.get("SKYHARBOR_REPORT_KEY_WORD") or
                        (report_codec.DEFAULT_KEY_WORD.decode() if report_codec else "skh"),
                        help="key word for decoding usage reports")
    parser.add_argument("--user", action="append", metavar="NAME:PASSWORD",
                        help="create this user at start unless it exists (repeatable)")
    parser.add_argument("--max-upload-mb", type=int, default=1024)
    parser.add_argument("--port-file", help="write the start information here as JSON")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the parent died or let go)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    service = StorageService(args)
    info = service.state.info
    fake.run_until_stopped(service, args, "READY port=%d control_port=%d data_port=%d scheme=%s ca=%s" %
                           (info["port"], info["control_port"], info["data_port"], info["scheme"],
                            info["ca"]))


if __name__ == "__main__":
    main()
