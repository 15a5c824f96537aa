#!/usr/bin/env python3
"""Checks of the local storage service, with the standard library's HTTP
client, hashlib, zlib and the report codec's reference as independent
peers."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "reportcodec"))
from storage_client import LocalStorageService  # noqa: E402
import reference_encoder  # noqa: E402

KEY = "0a7f3e51c4b896d2e07a1f5c3b9d4e86"
PUBLIC = "BrunHelm-QZX"
WORD = "Quillfeather"
USER = "ann+b &c"


def result(body):
    root = ET.fromstring(body)
    assert root.tag == "Ro2dav", body
    return root.findtext("Result"), root


def multipart(fields, data, boundary="b0undary"):
    out = b""
    for k, v in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                % (boundary, k, v)).encode()
    out += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + data
    out += ("\r\n--%s--\r\n" % boundary).encode()
    return out, "multipart/form-data; boundary=" + boundary


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = LocalStorageService(tls="both", client_key=KEY, public_password=PUBLIC,
                                      speed_check_word=WORD)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def setUp(self):
        self.svc.reset()
        self.svc.add_user(USER, "pw", quota=1000)

    def login(self):
        status, body, cookies = self.svc.api("auth/login/", {"username": USER, "password": "pw"}, ku=USER)
        self.assertEqual((status, result(body)[0]), (200, "OK"))
        return cookies[0].split(";")[0]

    def call(self, action, fields, cookie, **kw):
        status, body, _ = self.svc.api(action, fields, ku=USER, cookie=cookie, **kw)
        word, root = result(body)
        return status, word, root

    def test_checks_of_a_real_service(self):
        svc = self.svc
        # Login only over TLS; the same port also answers plain HTTP.
        status, body, _ = svc.api("auth/login/", {"username": USER, "password": "pw"}, ku=USER, tls=False)
        self.assertEqual((status, result(body)[0]), (403, "NEEDHTTPS"))
        self.assertEqual(result(svc.api("auth/login/", {"username": USER, "password": "no"}, ku=USER)[1])[0],
                         "BADPASSWORD")
        cookie = self.login()
        self.assertEqual(svc.requests()[-1]["tls"], True)
        cases = [
            ({}, {}, True, (403, "BADCLIENTKEY"), {"Client-Key": "pc-" + "0" * 32}),
            ({}, {}, True, (403, "BADAGENT"), {"User-Agent": "curl"}),
            ({}, {}, False, (400, "BADCOMPANY"), {}),
            ({"cookie": None}, {}, True, (200, "NOTLOGIN"), {}),
            ({"ku": "someone"}, {}, True, (200, "BADUSER"), {}),
            ({}, {}, True, (200, "OK"), {}),
        ]
        for over, fields, company, want, headers in cases:
            status, body, _ = svc.api("dir/", fields, ku=over.get("ku", USER),
                                      cookie=over.get("cookie", cookie), tls=False,
                                      headers=headers, company=company)
            self.assertEqual((status, result(body)[0]), want, (over, headers))
        # A session ends with the logout; the cookie no longer opens anything.
        self.assertEqual(result(svc.api("auth/logout/", {}, ku="", cookie=cookie)[1])[0], "OK")
        self.assertEqual(self.call("dir/", {}, cookie)[1], "NOTLOGIN")

    def test_upload_download_and_quota(self):
        svc = self.svc
        svc.options(mirrors=2, dead_mirrors=1, upload_servers=2)
        cookie = self.login()
        _, word, root = self.call("folders/new/", {"name": "docs", "sharing": "PRIVATE"}, cookie)
        folder = root.findtext("Folders/Folder/Id")
        data = os.urandom(600)
        md5 = hashlib.md5(data).hexdigest()
        init = {"username": USER, "parent": folder, "filename": "plan.doc", "filesize": str(len(data)), "md5": md5}
        _, word, root = self.call("files/init/", init, cookie)
        servers = [e.text for e in root.findall("FServers/FServer")]
        self.assertEqual((word, len(servers)), ("OK", 2))
        self.assertEqual(self.call("files/init/", dict(init, filesize="1001"), cookie)[1], "NOSPACE")

        def uploadex(payload, md5_text, size_text):
            fields = [("username", USER), ("filename", "plan.doc"), ("NOP", "na"),
                      ("filesize", size_text), ("md5", md5_text), ("company", "tarnwell")]
            body, ctype = multipart(fields, payload)
            path = servers[0][len(svc.data_url):] + "/uploadex/?ku=" + "ann%2Bb%20%26c"
            status, reply = svc.data("POST", path, body, {"Content-Type": ctype, "User-Agent": "NRV",
                                                          "Client-Key": "pc-" + KEY})
            return result(reply)

        self.assertEqual(uploadex(data, "0" * 32, str(len(data)))[0], "BADMD5")
        self.assertEqual(uploadex(data, md5, "599")[0], "BADSIZE")
        word, root = uploadex(data, md5, str(len(data)))
        self.assertEqual(word, "OK")
        done = {"username": USER, "filename": "plan.doc", "filesize": str(len(data)), "originalsize": "9",
                "md5": md5, "signature": root.findtext("Signature"), "storage": root.findtext("Storage"),
                "fileserver": servers[0], "parent": folder, "protection": "YES", "sharing": "PRIVATE",
                "publicpassword": PUBLIC, "domain": "NORMAL"}
        self.assertEqual(self.call("files/upload/", dict(done, publicpassword="x"), cookie)[1], "BADPUBLICPASSWORD")
        _, word, root = self.call("files/upload/", done, cookie)
        file_id = root.findtext("Files/File/Id")
        self.assertEqual(word, "OK")
        self.assertEqual(self.call("files/upload/", done, cookie)[1], "BADSIGNATURE")  # used once

        _, word, root = self.call("files/get/", {"id": file_id}, cookie)
        urls = [e.text for e in root.findall("Files/File/Download")]
        self.assertEqual((root.findtext("Files/File/Size"), root.findtext("Files/File/Md5")), (str(len(data)), md5))
        self.assertEqual(len(urls), 3)
        self.assertIn("/dead1/", urls[0])
        for url in urls[1:]:
            self.assertEqual(svc.data("GET", url[len(svc.data_url):] + "?ku=ann%2Bb%20%26c"), (200, data))
        with self.assertRaises((OSError, http.client.HTTPException)):
            svc.data("GET", urls[0][len(svc.data_url):] + "?ku=x")
        self.assertEqual(svc.data("GET", urls[1][len(svc.data_url):] + "?ku=other")[0], 404)
        self.assertEqual(svc.file(file_id)["data"], data)
        self.assertEqual(svc.users()[USER]["used"], 600)
        self.assertEqual(self.call("files/get/", {"id": "999"}, cookie)[1], "NOTFOUND")

    def test_overrides(self):
        svc = self.svc
        cookie = self.login()
        svc.routes({"/zh-cn/i/2.0/files/init/": {"result": "NOSPACE"},
                    "/zh-cn/i/2.0/dir/": [{"action": "reset"}, {"status": 500, "body": "oops"},
                                          {"action": "service"}],
                    "/zh-cn/i/2.0/folders/new/": {"action": "stall"}})
        self.assertEqual(self.call("files/init/", {}, cookie)[1], "NOSPACE")
        with self.assertRaises((OSError, http.client.HTTPException)):
            svc.api("dir/", {}, ku=USER, cookie=cookie)
        self.assertEqual(svc.api("dir/", {}, ku=USER, cookie=cookie)[:2], (500, b"oops"))
        self.assertEqual(self.call("dir/", {}, cookie)[1], "OK")
        with self.assertRaises(socket.timeout):
            svc.api("folders/new/", {"name": "x"}, ku=USER, cookie=cookie, timeout=0.5)
        svc.release()

    def test_speed_query_checks_the_token(self):
        svc = self.svc
        svc.add_user("b+c/", "pw", limits={"maxspeedtotalsend": 5, "maxspeedsinglesend": 6,
                                           "maxspeedtotalrecv": 7, "maxspeedsinglerecv": 8})

        def token(user, word):
            crc = zlib.crc32(("GUID=%s&c=%s" % (user, word)).encode()) & 0xFFFFFFFF
            return base64.b64encode(("GUID=%s&c=%x" % (user, crc)).encode()).decode()

        good = token("b+c/", WORD)
        status, body = svc.data("GET", "/index.php?mod=webspace&act=maxSpeed&c=" + good)
        self.assertEqual((status, body), (200, b"maxspeedtotalsend=5&maxspeedsinglesend=6&"
                                                b"maxspeedtotalrecv=7&maxspeedsinglerecv=8"))
        self.assertEqual(svc.data("GET", "/index.php?mod=webspace&act=maxSpeed&c=" + token("b+c/", "other"))[0], 403)
        self.assertEqual(svc.data("GET", "/index.php?mod=webspace&act=maxSpeed&c=" + token(USER, WORD))[1],
                         b"maxspeedtotalsend=262144&maxspeedsinglesend=131072&"
                         b"maxspeedtotalrecv=262144&maxspeedsinglerecv=131072")

    def test_statistics_reports_are_decoded(self):
        pairs = [("dm", "nrvonline/skyhost/login"), ("un", "ann"), ("hwid", "0" * 32)]
        text = reference_encoder.encrypt_c64(reference_encoder.serialize_v1(pairs), b"skh")
        self.assertEqual(self.svc.data("GET", "/nrvv6internet/infos.ads?v=D1S1E2&d=" + text)[0], 200)
        self.svc.data("GET", "/nrvv6internet/infos.ads?v=D1S1E2&d=" + text[:-2])
        reports = self.svc.reports(wait=2)
        self.assertEqual(reports[0]["fields"], dict(pairs))
        self.assertIsNone(reports[1]["fields"])


class StandaloneTest(unittest.TestCase):
    def test_root_folder_keeps_the_data(self):
        root = tempfile.mkdtemp(prefix="storage-root-")
        try:
            with LocalStorageService(tls="off", root=root, users=["amy:pw"]) as svc:
                file_id = svc.add_file("amy", "a.txt", b"kept")["id"]
            with LocalStorageService(tls="off", root=root, users=["amy:other"]) as svc:
                self.assertEqual(svc.file(file_id)["data"], b"kept")
                self.assertEqual(svc.users()["amy"]["password"], "pw")
                status, body, _ = svc.api("auth/login/", {"username": "amy", "password": "pw"}, ku="amy")
                self.assertEqual(result(body)[0], "OK")
            self.assertEqual(os.stat(root).st_mode & 0o777, 0o700)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_reset_goes_back_to_the_start(self):
        root = tempfile.mkdtemp(prefix="storage-root-")
        try:
            with LocalStorageService(tls="both", root=root, users=["amy:pw"]) as svc:
                svc.add_user("bob", "pw")
                svc.add_file("amy", "a.txt", b"gone")
                svc.options(login_needs_tls=False)
                svc.reset()
                self.assertEqual(sorted(svc.users()), ["amy"])
                self.assertEqual(svc.files()["files"], [])
                self.assertTrue(svc.storage("GET", "info")["options"]["login_needs_tls"])
            # The kept state is the reset one, not what came before it.
            with open(os.path.join(root, "state.json"), encoding="utf-8") as f:
                state = json.load(f)
            self.assertEqual((sorted(state["users"]), state["files"]), (["amy"], {}))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_wrong_host_certificate_is_refused(self):
        with LocalStorageService(tls="on", extra=["--cert-mode", "wrong_host"]) as svc:
            with self.assertRaises(ssl.SSLCertVerificationError):
                svc.api("auth/login/", {"username": "a", "password": "b"}, ku="a")


if __name__ == "__main__":
    unittest.main()
