#!/usr/bin/env python3
"""Self-test of the local object store.

Starts kobstore.py on loopback with a private data directory and talks to
it with a small signing client of its own (written from the signing rules,
not shared with the store), checking the wire behaviour that the store's
clients and their tests rely on.
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sigcheck  # noqa: E402

SECRET_ID = "AKIDlocaltest"
SECRET_KEY = "local-secret-key"


# --- an independent client --------------------------------------------------

def _crc64_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xC96C5795D7870F42 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC_TABLE = _crc64_table()


def crc64(data):
    crc = 0xFFFFFFFFFFFFFFFF
    for byte in data:
        crc = _CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def _enc(data):
    return urllib.parse.quote(data, safe="")


def _canonical(pairs):
    """Sorted name=value text; names lower-cased, raw values sorted."""
    items = sorted((_enc(n).lower(), v.encode() if isinstance(v, str) else v)
                   for n, v in pairs)
    return "&".join("%s=%s" % (n, _enc(v)) for n, v in items), \
        [n for n, _ in items]


def authorization(method, path, query, headers, secret_id=SECRET_ID,
                  secret_key=SECRET_KEY, start=None, span=3600):
    """Authorization value for a request; `headers` are (name, value)."""
    start = int(time.time()) if start is None else start
    window = "%d;%d" % (start, start + span)
    params = [(urllib.parse.unquote_to_bytes(n.replace("+", " ")),
               urllib.parse.unquote_to_bytes(v.replace("+", " ")))
              for n, _, v in (p.partition("=") for p in query.split("&") if p)]
    signed = [(n, v) for n, v in headers
              if n.lower() in sigcheck.SIGNED_HEADER_NAMES or
              n.lower().startswith("x-kob-")]
    param_text, param_names = _canonical(params)
    header_text, header_names = _canonical(signed)
    formatted = "%s\n%s\n%s\n%s\n" % (
        method.lower(), urllib.parse.unquote(path), param_text, header_text)
    sign_key = hmac.new(secret_key.encode(), window.encode(),
                        hashlib.sha1).hexdigest()
    to_sign = "sha1\n%s\n%s\n" % (
        window, hashlib.sha1(formatted.encode()).hexdigest())
    sig = hmac.new(sign_key.encode(), to_sign.encode(),
                   hashlib.sha1).hexdigest()
    return "&".join([
        "q-sign-algorithm=sha1", "q-ak=" + secret_id, "q-sign-time=" + window,
        "q-key-time=" + window, "q-header-list=" + ";".join(header_names),
        "q-url-param-list=" + ";".join(param_names), "q-signature=" + sig])


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = response.headers
        self.body = body

    def xml(self):
        return ElementTree.fromstring(self.body)


class StoreProcess:
    """kobstore.py running on loopback for one test class."""

    def __init__(self, *extra, data_limit=None, key_in_file=False):
        self.dir = tempfile.mkdtemp(prefix="kobstore-test-")
        port_file = os.path.join(self.dir, "port")
        data_dir = os.path.join(self.dir, "data")
        key_args = ["--secret-key", SECRET_KEY]
        if key_in_file:
            key_args = ["--secret-key-file", os.path.join(self.dir, "key")]
            with open(key_args[1], "w") as out:
                out.write(SECRET_KEY + "\n")
        command = [sys.executable, os.path.join(HERE, "kobstore.py"),
                   "--port", "0", "--port-file", port_file,
                   "--data-dir", data_dir, "--secret-id", SECRET_ID,
                   "--log", os.path.join(self.dir, "store.log")] + \
            key_args + list(extra)
        if data_limit:
            # A small private tmpfs as the data directory: a full disk
            # without touching any real file system.
            os.mkdir(data_dir)
            command = ["unshare", "-m", "--propagation", "private", "sh",
                       "-c", 'mount -t tmpfs -o size=%s kobstore "$0" && '
                       'exec "$@"' % data_limit, data_dir] + command
        self.proc = subprocess.Popen(command)
        for _ in range(600):
            if os.path.exists(port_file) or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(port_file) as text:
            self.port = int(text.read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


class StoreTest(unittest.TestCase):
    extra_args = ()
    key_in_file = False

    @classmethod
    def setUpClass(cls):
        cls.store = StoreProcess(*cls.extra_args, key_in_file=cls.key_in_file)

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    def setUp(self):
        self.admin("POST", "reset")

    def connect(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.store.port,
                                          timeout=timeout)

    def call(self, method, path, query="", headers=(), body=b"",
             sign=True, chunked=False, conn=None, auth=None, host=None):
        """One request with exactly the headers given (plus Host and the
        body framing), signed unless told otherwise."""
        headers = [("Host", host or "127.0.0.1:%d" % self.store.port)] + \
            list(headers)
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif body:
            headers.append(("Content-Length", str(len(body))))
        if auth is not None:
            headers.append(("Authorization", auth))
        elif sign:
            headers.append(("Authorization",
                            authorization(method, path, query, headers)))
        own = conn is None
        conn = conn or self.connect()
        try:
            return self._exchange(conn, method, path, query, headers, body,
                                  chunked)
        finally:
            if own:
                conn.close()

    @staticmethod
    def _exchange(conn, method, path, query, headers, body, chunked):
        conn.putrequest(method, path + ("?" + query if query else ""),
                        skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders()
        if chunked:
            for start in range(0, len(body), 65536):
                piece = body[start:start + 65536]
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.send(b"0\r\n\r\n")
        elif body:
            conn.send(body)
        response = conn.getresponse()
        return Answer(response, response.read())

    def admin(self, method, name, value=None):
        conn = self.connect()
        body = json.dumps(value).encode() if value is not None else None
        try:
            conn.request(method, "/_admin/" + name, body=body)
            response = conn.getresponse()
            data = response.read()
        finally:
            conn.close()
        return response.status, (json.loads(data) if response.headers.get(
            "Content-Type") == "application/json" else data)

    def faults(self, rules):
        status, _ = self.admin("POST", "faults", rules)
        self.assertEqual(status, 200)

    def log(self):
        return self.admin("GET", "log")[1]

    def put(self, key_path, body, headers=(), **kw):
        return self.call("PUT", key_path, headers=headers, body=body, **kw)

    def assertError(self, answer, status, code):
        self.assertEqual(answer.status, status, answer.body)
        root = answer.xml()
        self.assertEqual(root.tag, "Error")
        self.assertEqual(root.findtext("Code"), code)
        self.assertEqual(root.findtext("RequestId"),
                         answer.headers["X-Kob-Request-Id"])


def initiate(test, path, **kw):
    answer = test.call("POST", path, "uploads", **kw)
    test.assertEqual(answer.status, 200, answer.body)
    return answer.xml().findtext("UploadId")


def complete_body(parts):
    return ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
        "<Part><ETag>%s</ETag><PartNumber>%d</PartNumber></Part>" %
        (etag.replace('"', "&quot;"), number) for number, etag in parts)
    ).encode()


# --- canonical strings ------------------------------------------------------

class CanonicalStringTest(unittest.TestCase):
    """The store's canonicalisation against the documented examples."""

    def test_put_example(self):
        headers = [("Content-Type", "text/plain"), ("Content-Length", "5"),
                   ("User-Agent", "kob-sdk-v5/0.7.49"), ("Host", "H")]
        signed = [(n, v) for n, v in headers
                  if sigcheck.is_sign_header(n.lower())]
        text = sigcheck.encode_pairs(signed)
        self.assertEqual(text, "content-length=5&content-type=text%2Fplain&"
                               "host=H")
        self.assertEqual(
            sigcheck.formatted_string("PUT", b"/a/b.txt", "", text),
            b"put\n/a/b.txt\n\ncontent-length=5&content-type=text%2Fplain&"
            b"host=H\n")

    def test_query_and_header_cases(self):
        cases = [
            ("part upload", "partNumber=3&uploadId=U",
             "partnumber=3&uploadid=U"),
            ("bare name", "uploads", "uploads="),
            ("form escapes", "a+b=c%2Fd+e", "a%20b=c%2Fd%20e"),
            ("malformed and ';' items left out", "x=%zz&y=1;2&z=%41",
             "z=A"),
            ("values sorted, case kept", "k=b&k=B&k=a", "k=B&k=a&k=b"),
        ]
        for name, query, want in cases:
            with self.subTest(name):
                self.assertEqual(
                    sigcheck.encode_pairs(sigcheck.query_pairs(query)), want)
        self.assertEqual(sigcheck.encode_pairs(
            [("X-Kob-Meta-A", "a/b c"), ("X-Kob-Meta-A", "Z")]),
            "x-kob-meta-a=Z&x-kob-meta-a=a%2Fb%20c")
        self.assertEqual(sigcheck.safe_url_encode("é!*'()~"),
                         "%C3%A9%21%2A%27%28%29~")

    def test_which_headers_are_signed(self):
        for name, signed in [("host", True), ("content-md5", True),
                             ("x-kob-meta-owner", True),
                             ("x-kob-anything", True),
                             ("user-agent", False), ("x-custom", False),
                             ("authorization", False)]:
            with self.subTest(name):
                self.assertEqual(sigcheck.is_sign_header(name), signed)


# --- signature check over the wire --------------------------------------------

class AuthTest(StoreTest):
    def test_refusals(self):
        now = int(time.time())
        path, body = "/obj", b"hello"
        base = [("Content-Type", "text/plain"),
                ("Content-Length", str(len(body)))]

        def signed(headers=base, query="", **kw):
            return authorization("PUT", path, query,
                                 [("Host", self.host())] + headers, **kw)

        cases = [
            # name, query sent, headers sent, Authorization, status, code
            ("valid", "", base, signed(), 200, None),
            ("session token is not signed", "",
             base + [("x-kob-security-token", "tok")], signed(), 200, None),
            ("custom header needs no signature", "",
             base + [("X-Custom", "1")], signed(), 200, None),
            ("no Authorization", "", base, "", 403, "AccessDenied"),
            ("unknown key id", "", base, signed(secret_id="other"), 403,
             "InvalidAccessKeyId"),
            ("wrong secret", "", base, signed(secret_key="wrong"), 403,
             "SignatureDoesNotMatch"),
            ("expired", "", base, signed(start=now - 7200), 403,
             "RequestTimeTooSkewed"),
            ("starts in the future", "", base, signed(start=now + 7200), 403,
             "RequestTimeTooSkewed"),
            ("header changed", "", [("Content-Type", "text/html"),
                                    base[1]], signed(), 403,
             "SignatureDoesNotMatch"),
            ("x-kob- header left unsigned", "",
             base + [("X-Kob-Meta-Owner", "me")], signed(), 403,
             "SignatureDoesNotMatch"),
            ("listed header not sent", "", base[1:], signed(), 403,
             "SignatureDoesNotMatch"),
            ("query added", "x=1", base, signed(), 403,
             "SignatureDoesNotMatch"),
            ("garbled", "", base, "q-sign-algorithm=md5", 403,
             "AccessDenied"),
        ]
        for name, query, headers, auth, status, code in cases:
            with self.subTest(name):
                answer = self.call("PUT", path, query, headers=[
                    h for h in headers if h[0] != "Content-Length"],
                    body=body, auth=auth)
                if code is None:
                    self.assertEqual(answer.status, status, answer.body)
                else:
                    self.assertError(answer, status, code)
        entries = self.log()
        self.assertEqual([e["auth_ok"] for e in entries],
                         [code is None for *_, code in cases])

    def host(self):
        return "127.0.0.1:%d" % self.store.port

    def test_signed_edge_cases_accepted(self):
        cases = [
            ("two values of one header",
             [("X-Kob-Meta-A", "b"), ("X-Kob-Meta-A", "a/b c")], ""),
            ("query of a part upload", [], "partNumber=3&uploadId=U"),
            ("escaped key path", [], ""),
        ]
        for name, headers, query in cases:
            with self.subTest(name):
                upload = query and initiate(self, "/%2Fa%2Fb")
                query = query.replace("=U", "=" + upload) if upload else query
                answer = self.put("/%2Fa%2Fb", b"xyz", headers, query=query)
                self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(self.log()[0]["header_map"]["x-kob-meta-a"],
                         ["b", "a/b c"])

    def test_store_clock_can_be_moved(self):
        self.assertEqual(self.admin("POST", "clock", {"offset_s": 7200})[0],
                         200)
        self.assertError(self.put("/k", b"x"), 403, "RequestTimeTooSkewed")
        self.admin("POST", "clock", {"offset_s": 0})
        self.assertEqual(self.put("/k", b"x").status, 200)

    def test_refused_body_keeps_connection_usable(self):
        conn = self.connect()
        self.addCleanup(conn.close)
        self.assertError(self.put("/k", b"x" * 300000, auth="", conn=conn),
                         403, "AccessDenied")
        self.assertEqual(self.put("/k", b"ok", conn=conn).status, 200)

    def test_expect_continue_only_when_accepted(self):
        for name, auth, first in [("accepted", None, b"HTTP/1.1 100"),
                                  ("refused", "", b"HTTP/1.1 403")]:
            with self.subTest(name):
                headers = [("Host", self.host()), ("Content-Length", "4"),
                           ("Expect", "100-continue")]
                value = authorization("PUT", "/e", "", headers) \
                    if auth is None else auth
                sock = socket.create_connection(("127.0.0.1",
                                                 self.store.port))
                sock.settimeout(60)
                head = "PUT /e HTTP/1.1\r\n" + "".join(
                    "%s: %s\r\n" % h for h in headers) + \
                    "Authorization: %s\r\n\r\n" % value
                sock.sendall(head.encode())
                reply = sock.recv(65536)
                self.assertTrue(reply.startswith(first), reply)
                if auth is None:
                    sock.sendall(b"body")
                    while b"\r\n\r\n" not in reply.split(b"\r\n\r\n", 1)[1]:
                        reply += sock.recv(65536)
                    self.assertIn(b"HTTP/1.1 200", reply)
                sock.close()


# --- put object ----------------------------------------------------------------

class PutObjectTest(StoreTest):
    def test_stored_with_digests(self):
        large = os.urandom((1 << 20) + 17)
        for name, body, chunked in [("empty", b"", False),
                                    ("check value", b"123456789", False),
                                    ("two reads", large, False),
                                    ("chunked", large, True)]:
            with self.subTest(name):
                answer = self.put("/k/" + name.replace(" ", "%20"), body,
                                  chunked=chunked)
                self.assertEqual(answer.status, 200, answer.body)
                self.assertEqual(answer.headers["ETag"],
                                 '"%s"' % hashlib.md5(body).hexdigest())
                self.assertEqual(answer.headers["x-kob-hash-crc64ecma"],
                                 str(crc64(body)))
                self.assertTrue(answer.headers["X-Kob-Request-Id"])
                self.assertTrue(answer.headers["X-Kob-Trace-Id"])
                status, data = self.admin(
                    "GET", "object?key=" + urllib.parse.quote("k/" + name))
                self.assertEqual((status, data), (200, body))
        self.assertEqual(crc64(b"123456789"), 0x995DC9BBDF1939FA)
        objects = {o["key"]: o for o in self.admin("GET", "objects")[1]}
        self.assertEqual(objects["k/check value"]["crc64"],
                         str(0x995DC9BBDF1939FA))
        self.assertEqual(objects["k/two reads"]["size"], len(large))

    def test_key_is_decoded_path(self):
        self.assertEqual(self.put("/%2Fos-migration%2Fa%20b", b"1").status,
                         200)
        self.assertEqual([o["key"] for o in self.admin("GET", "objects")[1]],
                         ["/os-migration/a b"])

    def test_content_md5(self):
        good = base64.b64encode(hashlib.md5(b"data").digest()).decode()
        bad = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        self.assertEqual(
            self.put("/m", b"data", [("Content-MD5", good)]).status, 200)
        self.admin("POST", "reset")
        self.assertError(self.put("/m", b"data", [("Content-MD5", bad)]),
                         400, "BadDigest")
        self.assertEqual(self.admin("GET", "objects")[1], [])

    def test_unknown_operation(self):
        self.assertError(self.call("DELETE", "/k"), 405, "MethodNotAllowed")


# --- multipart ------------------------------------------------------------------

class MultipartTest(StoreTest):
    def upload_parts(self, path, upload_id, bodies):
        etags = {}
        for number, body in bodies.items():
            answer = self.put(path, body,
                              query="partNumber=%d&uploadId=%s" %
                              (number, upload_id))
            self.assertEqual(answer.status, 200, answer.body)
            self.assertEqual(answer.headers["ETag"],
                             '"%s"' % hashlib.md5(body).hexdigest())
            self.assertEqual(answer.headers["x-kob-hash-crc64ecma"],
                             str(crc64(body)))
            etags[number] = answer.headers["ETag"]
        return etags

    def test_full_upload(self):
        path = "/%2Fdir%2Fobj"
        bucket_host = "mybucket-125.kob.region.example.test"
        upload_id = initiate(self, path, host=bucket_host)
        self.assertRegex(upload_id, r"^[a-z0-9]+$")
        bodies = {2: os.urandom(1000), 1: os.urandom((1 << 20) + 3),
                  3: b"tail"}
        etags = self.upload_parts(path, upload_id, bodies)

        refusals = [
            ("descending", [(2, etags[2]), (1, etags[1])], "InvalidPartOrder"),
            ("repeated", [(1, etags[1]), (1, etags[1])], "InvalidPartOrder"),
            ("wrong etag", [(1, etags[2])], "InvalidPart"),
            ("missing part", [(4, etags[3])], "InvalidPart"),
        ]
        for name, parts, code in refusals:
            with self.subTest(name):
                self.assertError(self.call(
                    "POST", path, "uploadId=" + upload_id,
                    body=complete_body(parts)), 400, code)
        self.assertError(self.call("POST", path, "uploadId=" + upload_id,
                                   body=b"<Complete"), 400, "MalformedXML")

        xml_body = complete_body(sorted(etags.items()))
        md5 = base64.b64encode(hashlib.md5(xml_body).digest()).decode()
        answer = self.call("POST", path, "uploadId=" + upload_id,
                           headers=[("Content-MD5", md5),
                                    ("Content-Type", "application/xml")],
                           body=xml_body, host=bucket_host)
        self.assertEqual(answer.status, 200, answer.body)
        whole = b"".join(bodies[n] for n in sorted(bodies))
        self.assertEqual(answer.headers["x-kob-hash-crc64ecma"],
                         str(crc64(whole)))
        root = answer.xml()
        self.assertEqual(root.tag, "CompleteMultipartUploadResult")
        self.assertEqual(root.findtext("Bucket"), "mybucket-125")
        self.assertEqual(root.findtext("Key"), "/dir/obj")
        self.assertEqual(root.findtext("Location"),
                         "http://%s%s" % (bucket_host, path))
        self.assertRegex(root.findtext("ETag"), r'^"[0-9a-f]{32}-3"$')
        self.assertEqual(self.admin("GET", "object?key=%2Fdir%2Fobj"),
                         (200, whole))
        self.assertError(self.call("GET", path, "uploadId=" + upload_id),
                         404, "NoSuchUpload")

    def test_part_refusals(self):
        upload_id = initiate(self, "/p")
        for name, path, query, code, status in [
                ("unknown upload", "/p", "partNumber=1&uploadId=nope",
                 "NoSuchUpload", 404),
                ("other key", "/q", "partNumber=1&uploadId=" + upload_id,
                 "NoSuchUpload", 404),
                ("number 0", "/p", "partNumber=0&uploadId=" + upload_id,
                 "InvalidArgument", 400),
                ("number 10001", "/p",
                 "partNumber=10001&uploadId=" + upload_id,
                 "InvalidArgument", 400)]:
            with self.subTest(name):
                self.assertError(self.put(path, b"abc", query=query), status,
                                 code)

    def test_list_parts_paged(self):
        path = "/dir%2Fa%20b%2Bc"
        upload_id = initiate(self, path)
        self.upload_parts(path, upload_id,
                          {n: b"x" * n for n in (3, 1, 2)})
        pages = []
        query = "uploadId=%s&encoding-type=url&max-parts=2" % upload_id
        for _ in range(5):  # bounded: a marker that never moves must fail
            root = self.call("GET", path, query).xml()
            self.assertEqual(root.tag, "ListPartsResult")
            self.assertEqual(root.findtext("Encoding-type"), "url")
            self.assertEqual(root.findtext("Key"), "dir/a%20b%2Bc")
            pages.append([(int(p.findtext("PartNumber")),
                           int(p.findtext("Size")))
                          for p in root.findall("Part")])
            if root.findtext("IsTruncated") != "true":
                break
            query = ("uploadId=%s&encoding-type=url&max-parts=2&"
                     "part-number-marker=%s" %
                     (upload_id, root.findtext("NextPartNumberMarker")))
        self.assertEqual(pages, [[(1, 1), (2, 2)], [(3, 3)]])
        plain = self.call("GET", path, "uploadId=" + upload_id).xml()
        self.assertEqual(plain.findtext("Key"), "dir/a b+c")
        self.assertIsNone(plain.find("Encoding-type"))

    def test_list_uploads_paged(self):
        ids = {}
        for key in ("a/1", "a/2", "a/2", "b/1", "a b"):
            ids.setdefault(key, []).append(
                initiate(self, "/" + urllib.parse.quote(key, safe="")))
        seen, query = [], "uploads&prefix=a%2F&max-uploads=2"
        for _ in range(5):  # bounded: a marker that never moves must fail
            root = self.call("GET", "/", query).xml()
            self.assertEqual(root.tag, "ListMultipartUploadsResult")
            seen += [(u.findtext("Key"), u.findtext("UploadId"))
                     for u in root.findall("Upload")]
            if root.findtext("IsTruncated") != "true":
                break
            query = ("uploads&prefix=a%%2F&max-uploads=2&key-marker=%s&"
                     "upload-id-marker=%s" % (
                         urllib.parse.quote(root.findtext("NextKeyMarker")),
                         root.findtext("NextUploadIdMarker")))
        self.assertEqual(seen, [("a/1", ids["a/1"][0]),
                                ("a/2", ids["a/2"][0]),
                                ("a/2", ids["a/2"][1])])

        root = self.call("GET", "/", "uploads&encoding-type=url").xml()
        self.assertEqual(root.findtext("Encoding-Type"), "url")
        self.assertIn("a%20b", [u.findtext("Key")
                                for u in root.findall("Upload")])
        root = self.call("GET", "/", "uploads&delimiter=%2F").xml()
        self.assertEqual([p.findtext("Prefix")
                          for p in root.findall("CommonPrefixes")],
                         ["a/", "b/"])
        self.assertEqual([u.findtext("Key") for u in root.findall("Upload")],
                         ["a b"])


# --- faults and the request log ---------------------------------------------------

class FaultTest(StoreTest):
    def test_status_rules_count_down(self):
        self.faults([{"method": "PUT", "path_re": "^/obj$",
                      "action": "status", "status": 503, "times": 2}])
        self.assertError(self.put("/obj", b"a"), 503, "ServiceUnavailable")
        self.assertError(self.put("/obj", b"a"), 503, "ServiceUnavailable")
        self.assertEqual(self.put("/obj", b"a").status, 200)
        self.assertEqual([e["fault"] for e in self.log()],
                         ["status", "status", None])

    def test_rule_filters(self):
        upload_id = initiate(self, "/%2Fa%2Fb")
        self.faults([{"path_re": "^//a/b$", "query_re": "partNumber=2&",
                      "action": "status", "status": 500}])
        answers = [self.put("/%2Fa%2Fb", b"x", query="partNumber=%d&"
                            "uploadId=%s" % (n, upload_id)).status
                   for n in (1, 2, 3, 2)]
        self.assertEqual(answers, [200, 500, 200, 500])

    def test_custom_body_without_request_id(self):
        self.faults([{"action": "status", "status": 400,
                      "content_type": "application/json",
                      "body": '{"message":"no code"}', "no_request_id": True}])
        answer = self.put("/j", b"x")
        self.assertEqual((answer.status, answer.body),
                         (400, b'{"message":"no code"}'))
        self.assertEqual(answer.headers["Content-Type"], "application/json")
        self.assertIsNone(answer.headers["X-Kob-Request-Id"])

    def test_crc_faults(self):
        for action, want in [("no_crc", None), ("bad_crc", "different")]:
            with self.subTest(action):
                self.faults([{"action": action, "times": 1}])
                answer = self.put("/c", b"abc")
                self.assertEqual(answer.status, 200)
                got = answer.headers["x-kob-hash-crc64ecma"]
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertNotEqual(got, str(crc64(b"abc")))
                    self.assertRegex(got, r"^[0-9]+$")
                self.assertEqual(answer.headers["ETag"],
                                 '"%s"' % hashlib.md5(b"abc").hexdigest())

    def test_drop_mid_body_stores_nothing(self):
        self.faults([{"method": "PUT", "action": "drop", "times": 1}])
        body = os.urandom(4 << 20)
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            self.put("/d", body)
        self.assertEqual(self.admin("GET", "objects")[1], [])
        entry = self.log()[0]
        self.assertEqual((entry["fault"], entry["status"]), ("drop", None))
        self.assertLess(entry["body_length"], len(body))
        self.assertEqual(self.put("/d", body).status, 200)

    def test_hang_answers_nothing(self):
        self.faults([{"action": "hang", "times": 1}])
        conn = self.connect(timeout=1)
        with self.assertRaises(socket.timeout):
            self.put("/h", b"abc", conn=conn)
        conn.close()
        self.assertEqual(self.put("/h", b"abc").status, 200)

    def test_delay_then_normal_answer(self):
        self.faults([{"action": "delay", "delay_ms": 50, "times": 1}])
        self.assertEqual(self.put("/w", b"abc").status, 200)
        self.assertEqual(self.log()[0]["fault"], "delay")

    def test_bad_xml_keeps_elements(self):
        self.faults([{"method": "POST", "action": "bad_xml", "times": 1}])
        answer = self.call("POST", "/x", "uploads")
        self.assertEqual(answer.status, 200)
        with self.assertRaises(ElementTree.ParseError):
            answer.xml()
        upload_id = re.search(rb"<UploadId>([a-z0-9]+)</UploadId>",
                              answer.body).group(1).decode()
        self.assertEqual(self.call("GET", "/x",
                                   "uploadId=" + upload_id).status, 200)

    def test_error_200_leaves_upload_open(self):
        upload_id = initiate(self, "/e")
        etag = self.put("/e", b"part", query="partNumber=1&uploadId=" +
                        upload_id).headers["ETag"]
        self.faults([{"query_re": "^uploadId=", "method": "POST",
                      "action": "error_200", "times": 1}])
        body = complete_body([(1, etag)])
        answer = self.call("POST", "/e", "uploadId=" + upload_id, body=body)
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.xml().tag, "Error")
        self.assertEqual(len(self.admin("GET", "uploads")[1]), 1)
        answer = self.call("POST", "/e", "uploadId=" + upload_id, body=body)
        self.assertEqual(answer.xml().tag, "CompleteMultipartUploadResult")

    def test_bad_rules_change_nothing(self):
        self.faults([{"action": "status", "status": 503}])
        for rules in ([{"action": "explode"}], [{"action": "status",
                                                 "path_re": "("}],
                      {"action": "drop"}, [{"action": "status",
                                            "times": -1}]):
            with self.subTest(rules=rules):
                self.assertEqual(self.admin("POST", "faults", rules)[0], 400)
        self.assertEqual(self.put("/z", b"1").status, 503)

    def test_log_records_request(self):
        self.put("/l", b"12345", [("X-Kob-Meta-A", "1"),
                                  ("X-Kob-Meta-A", "2")], query="")
        self.call("GET", "/", "uploads&prefix=p")
        first, second = self.log()
        self.assertEqual((first["method"], first["path"], first["query"],
                          first["body_length"], first["status"],
                          first["auth_ok"]),
                         ("PUT", "/l", "", 5, 200, True))
        self.assertIn(["X-Kob-Meta-A", "2"], first["headers"])
        self.assertEqual(first["header_map"]["x-kob-meta-a"], ["1", "2"])
        self.assertEqual((second["query"], second["request_id"] != ""),
                         ("uploads&prefix=p", True))

    def test_reset_forgets_everything(self):
        self.put("/r", b"1")
        initiate(self, "/r")
        self.faults([{"action": "status", "status": 500}])
        self.admin("POST", "reset")
        self.assertEqual((self.admin("GET", "objects")[1],
                          self.admin("GET", "uploads")[1], self.log()),
                         ([], [], []))
        self.assertEqual(self.put("/r", b"1").status, 200)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"),
                     "needs root for a private tmpfs")
class FullDiskTest(StoreTest):
    @classmethod
    def setUpClass(cls):
        cls.store = StoreProcess(data_limit="1m")

    def test_full_disk_is_a_500_answer(self):
        conn = self.connect()
        self.addCleanup(conn.close)
        self.assertError(self.put("/big", os.urandom(3 << 20), conn=conn),
                         500, "InternalError")
        self.assertEqual(self.put("/small", b"fits", conn=conn).status, 200)
        self.assertEqual([o["key"] for o in self.admin("GET", "objects")[1]],
                         ["small"])


class HttpsTest(StoreTest):
    key_in_file = True  # and the key read from a file

    @classmethod
    def setUpClass(cls):
        cls.cert_dir = tempfile.mkdtemp(prefix="kobstore-cert-")
        subprocess.run(["bash", os.path.join(HERE, "make_cert.sh"),
                        cls.cert_dir], check=True)
        cls.extra_args = ("--https", "--cert",
                          os.path.join(cls.cert_dir, "cert.pem"),
                          "--key", os.path.join(cls.cert_dir, "key.pem"))
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.cert_dir, ignore_errors=True)

    def connect(self, timeout=60):
        context = ssl.create_default_context(
            cafile=os.path.join(self.cert_dir, "cert.pem"))
        return http.client.HTTPSConnection("127.0.0.1", self.store.port,
                                           timeout=timeout, context=context)

    def test_signed_put_over_tls(self):
        body = os.urandom(300000)
        answer = self.put("/t", body)
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(answer.headers["x-kob-hash-crc64ecma"],
                         str(crc64(body)))

    def test_plain_http_is_not_served(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.store.port,
                                          timeout=60)
        with self.assertRaises((ConnectionError, http.client.HTTPException)):
            conn.request("GET", "/_admin/log")
            conn.getresponse().read()


if __name__ == "__main__":
    unittest.main(verbosity=2)
