#!/usr/bin/env python3
"""Local object store for tests, the demo and benchmarks.

Serves the store's REST operations (put object and the five multipart
operations) over HTTP or HTTPS on a local address, checks the signature of
every request independently, keeps objects on disk in --data-dir, and
offers unsigned /_admin/ endpoints for fault injection, the request log and
the stored state. See README.md beside this file for the exact contract.

One thread per connection (ThreadingHTTPServer); bodies are streamed in
1 MiB reads and hashed as they arrive, so memory stays bounded whatever
the object size.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import answers  # noqa: E402
import faults  # noqa: E402
import sigcheck  # noqa: E402
import storage  # noqa: E402

CHUNK = storage.CHUNK
MAX_XML_BODY = 8 << 20
MAX_ADMIN_BODY = 1 << 20
HANG_LIMIT_S = 600
_BUCKET_LABEL = re.compile(r"^[a-z0-9-]+-[0-9]+$")


class BodyError(Exception):
    """The request body ended early or was not validly framed."""


class Body:
    """Reads one request body, sized by Content-Length or chunked."""

    def __init__(self, rfile, length, chunked):
        self._rfile = rfile
        self._chunked = chunked
        self._left = length  # bytes left in the body or current chunk
        self._done = not chunked and length == 0
        self.received = 0

    def read_into(self, view):
        """Fills the front of `view`; returns the count, 0 at the end."""
        if self._done:
            return 0
        if self._chunked and self._left == 0:
            self._next_chunk()
            if self._done:
                return 0
        want = min(len(view), self._left)
        got = self._rfile.readinto(view[:want])
        if not got:
            raise BodyError("the body ended %d bytes early" % self._left)
        self._left -= got
        self.received += got
        if self._left == 0:
            if self._chunked:
                self._expect_crlf()
            else:
                self._done = True
        return got

    def _next_chunk(self):
        line = self._rfile.readline(1024)
        size_text = line.split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise BodyError("bad chunk size line %r" % line) from None
        if size < 0:
            raise BodyError("bad chunk size line %r" % line)
        if size == 0:
            while True:  # trailers up to the empty line
                trailer = self._rfile.readline(8192)
                if not trailer:
                    raise BodyError("the chunked body ended early")
                if trailer in (b"\r\n", b"\n"):
                    break
            self._done = True
        self._left = size

    def _expect_crlf(self):
        if self._rfile.readline(3) not in (b"\r\n", b"\n"):
            raise BodyError("a chunk is not followed by CRLF")

    def drain(self, buf, limit=None):
        """Reads and drops the rest (or `limit` bytes) of the body."""
        view = memoryview(buf)
        while limit is None or limit > 0:
            got = self.read_into(view if limit is None else
                                 view[:min(len(view), limit)])
            if not got:
                return
            if limit is not None:
                limit -= got

    def read_all(self, buf, cap):
        parts = []
        view = memoryview(buf)
        total = 0
        while True:
            got = self.read_into(view)
            if not got:
                return b"".join(parts)
            total += got
            if total > cap:
                raise BodyError("the body is larger than %d bytes" % cap)
            parts.append(bytes(view[:got]))


class Reply:
    """An answer being built: status, headers, body, fault changes."""

    def __init__(self, status, body=b"", content_type="application/xml"):
        self.status = status
        self.body = body
        self.headers = []
        if body:
            self.headers.append(("Content-Type", content_type))

    def header(self, name, value):
        self.headers.append((name, str(value)))
        return self


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kobstore"
    sys_version = ""
    # Generous, so that an idle client (or one we keep waiting) cannot pin
    # a thread forever.
    timeout = 300

    # --- plumbing -------------------------------------------------------

    def setup(self):
        super().setup()
        self.buf = bytearray(CHUNK)
        self.buf2 = bytearray(CHUNK)

    def handle_expect_100(self):
        # Send "100 Continue" only when the body is actually wanted, so a
        # refusal never invites a body it will not read.
        self.expect_pending = True
        return True

    def log_message(self, fmt, *args):
        self.server.note(fmt % args)

    def handle_one_request(self):
        # Nothing of the previous request on this connection carries over.
        self.entry = None
        self.expect_pending = False
        super().handle_one_request()

    def send_error(self, code, message=None, explain=None):
        # Requests the base class refuses before they reach `serve` (bad
        # request line, unknown method, oversized headers) still get an
        # XML error.
        self.close_connection = True
        self.request_id = new_id()
        codes = {414: "RequestURITooLong", 431: "RequestHeaderTooLarge",
                 501: "NotImplemented"}
        self.answer(self.error_reply(code, codes.get(code, "BadRequest"),
                                     message or "bad request"))

    def do_GET(self):
        self.serve()

    do_PUT = do_POST = do_HEAD = do_DELETE = do_OPTIONS = do_GET

    def new_body(self):
        chunked = "chunked" in self.headers.get(
            "Transfer-Encoding", "").lower()
        length = 0
        if not chunked:
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if length < 0:
                raise BodyError("bad Content-Length")
        return Body(self.rfile, length, chunked)

    def open_body(self):
        """The body, after the 100-continue the client may wait for."""
        if self.expect_pending:
            self.expect_pending = False
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        return self.body

    def discard_body(self):
        """Makes the connection reusable after an answer without a body
        read: drained when it was sent already, else the link is closed."""
        if self.expect_pending:
            self.close_connection = True
            return
        try:
            self.body.drain(self.buf)
        except (BodyError, OSError):
            self.close_connection = True

    def answer(self, reply, no_request_id=False):
        self.send_response_only(reply.status)
        self.send_header("Server", self.server_version)
        self.send_header("Date", self.date_time_string())
        if not no_request_id:
            self.send_header("X-Kob-Request-Id", self.request_id)
            self.send_header("X-Kob-Trace-Id", self.trace_id())
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(reply.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and reply.body:
            self.wfile.write(reply.body)
        entry = getattr(self, "entry", None)
        if entry is not None:
            self.server.log.update(entry, status=reply.status,
                                   body_length=self.body.received)
        self.server.note('%s %s -> %d' % (self.command,
                                          getattr(self, "path", ""),
                                          reply.status))

    def trace_id(self):
        return "trace-" + self.request_id

    def error_reply(self, status, code, message):
        resource = getattr(self, "raw_path", getattr(self, "path", ""))
        return Reply(status, answers.error(code, message, resource,
                                           self.request_id, self.trace_id()))

    def drop_connection(self):
        """Resets the connection without an answer."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def hang(self):
        """Never answers; returns once the client closes the link."""
        self.close_connection = True
        sock = self.connection
        deadline = time.monotonic() + HANG_LIMIT_S
        while not self.server.stopping.is_set() and \
                time.monotonic() < deadline:
            readable, _, _ = select.select([sock], [], [], 0.2)
            if readable:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return

    # --- request ----------------------------------------------------------

    def serve(self):
        self.request_id = new_id()
        self.entry = None
        target = urllib.parse.urlsplit(self.path)
        self.raw_path = target.path or "/"
        self.raw_query = target.query
        self.decoded_path = urllib.parse.unquote_to_bytes(self.raw_path)
        try:
            self.body = self.new_body()
        except BodyError as err:
            self.body = Body(self.rfile, 0, False)
            self.close_connection = True
            self.answer(self.error_reply(400, "InvalidArgument", str(err)))
            return
        if self.raw_path.startswith("/_admin/"):
            self.serve_admin()
            return
        self.serve_store()

    def serve_store(self):
        header_pairs = [(n, v.strip(" \t")) for n, v in self.headers.items()]
        self.entry = self.server.log.start({
            "method": self.command, "path": self.raw_path,
            "query": self.raw_query, "headers": [list(p) for p in
                                                 header_pairs],
            "header_map": header_map(header_pairs),
            "chunked": self.body._chunked, "body_length": 0,
            "status": None, "auth_ok": False, "auth_error": None,
            "fault": None, "request_id": self.request_id,
            "arrived_s": time.time()})
        try:
            self.server.check_auth(self, header_pairs)
        except sigcheck.AuthError as err:
            self.server.log.update(self.entry, auth_error=str(err))
            self.discard_body()
            self.answer(self.error_reply(403, err.code, str(err)))
            return
        self.server.log.update(self.entry, auth_ok=True)
        rule = self.server.faults.take(
            self.command, self.raw_path,
            self.decoded_path.decode("utf-8", "surrogateescape"),
            self.raw_query)
        if rule is not None:
            self.server.log.update(self.entry, fault=rule.action)
            if rule.delay_ms:
                time.sleep(rule.delay_ms / 1000.0)
            if self.apply_fault(rule):
                return
        try:
            reply = self.operation(rule)
        except storage.StoreError as err:
            self.discard_body()
            reply = self.error_reply(err.status, err.code, str(err))
        except (BodyError, ConnectionError, ssl.SSLError) as err:
            # Nothing can be answered on a broken body.
            self.server.note("body failed: %s" % err)
            self.server.log.update(self.entry,
                                   body_length=self.body.received)
            self.close_connection = True
            return
        self.answer(reply, no_request_id=bool(rule and rule.no_request_id))

    def apply_fault(self, rule):
        """Carries out connection-level faults; True when it answered."""
        if rule.action == "status":
            self.discard_body()
            if rule.body is not None:
                reply = Reply(rule.status, rule.body, rule.content_type)
            else:
                reply = self.error_reply(rule.status, rule.code,
                                         rule.message)
            if rule.location is not None:
                reply.header("Location", rule.location)
            self.answer(reply, no_request_id=rule.no_request_id)
            return True
        if rule.action == "drop":
            self.drop_midway()
            return True
        if rule.action == "hang":
            try:
                self.open_body().drain(self.buf)
            except (BodyError, OSError):
                pass
            self.server.log.update(self.entry,
                                   body_length=self.body.received)
            self.hang()
            return True
        return False

    def drop_midway(self):
        body = self.body
        try:
            if body._chunked:
                self.open_body().drain(self.buf, limit=1)
            else:
                self.open_body().drain(self.buf, limit=body._left // 2)
        except (BodyError, OSError):
            pass
        self.server.log.update(self.entry, body_length=body.received)
        self.drop_connection()

    def operation(self, rule):
        method, query = self.command, self.query_map()
        key = self.decoded_path[1:].decode("utf-8", "surrogateescape")
        if method == "GET" and "uploads" in query and self.raw_path == "/":
            return self.list_uploads(query)
        if not key:
            raise storage.StoreError(405, "MethodNotAllowed",
                                     "No operation on the bucket root.")
        if method == "PUT" and "uploadId" in query:
            return self.upload_part(key, query, rule)
        if method == "PUT":
            return self.put_object(key, rule)
        if method == "POST" and "uploads" in query:
            return self.initiate(key, rule)
        if method == "POST" and "uploadId" in query:
            return self.complete(key, query, rule)
        if method == "GET" and "uploadId" in query:
            return self.list_parts(key, query, rule)
        raise storage.StoreError(405, "MethodNotAllowed",
                                 "The operation is not served here.")

    def query_map(self):
        return dict(urllib.parse.parse_qsl(self.raw_query,
                                           keep_blank_values=True))

    def bucket(self):
        host = self.headers.get("Host", "").rsplit(":", 1)[0]
        label = host.split(".", 1)[0]
        return label if _BUCKET_LABEL.match(label) else self.server.bucket_name

    # --- operations -------------------------------------------------------

    def receive(self):
        """Streams the body into a sink and checks Content-MD5."""
        sink = self.server.store.new_sink()
        try:
            body = self.open_body()
            # Two buffers in turn: one is read into while the other may
            # still be hashed (see storage.Sink).
            views = (memoryview(self.buf), memoryview(self.buf2))
            turn = 0
            while True:
                view = views[turn]
                got = body.read_into(view)
                if not got:
                    break
                try:
                    sink.write(view, got)
                except OSError as err:
                    raise storage.StoreError(
                        500, "InternalError",
                        "The body could not be stored: %s" % err) from err
                turn ^= 1
            self.check_md5(sink.md5.digest())
        except BaseException:
            sink.discard()
            raise
        return sink

    def check_md5(self, digest):
        given = self.headers.get("Content-MD5")
        if given is None:
            return
        if base64.b64encode(digest).decode() != given.strip():
            raise storage.StoreError(400, "BadDigest",
                                     "The Content-MD5 you specified did not "
                                     "match what was received.")

    def stored_reply(self, etag, crc, rule, body=b""):
        reply = Reply(200, body).header("ETag", etag)
        if rule is not None and rule.action == "no_crc":
            return reply
        if rule is not None and rule.action == "bad_crc":
            crc ^= 0x5A5A
        return reply.header("x-kob-hash-crc64ecma", crc)

    def put_object(self, key, rule):
        meta = self.server.store.put_object(key, self.receive())
        return self.stored_reply(meta["etag"], meta["crc64"], rule,
                                 self.bad_body(rule))

    def upload_part(self, key, query, rule):
        number_text = query.get("partNumber", "")
        if not number_text.isdigit() or not \
                1 <= int(number_text) <= storage.MAX_PART_NUMBER:
            raise storage.StoreError(400, "InvalidArgument",
                                     "partNumber must be 1 to %d." %
                                     storage.MAX_PART_NUMBER)
        self.server.store.check_upload(key, query["uploadId"])
        part = self.server.store.put_part(key, query["uploadId"],
                                          int(number_text), self.receive())
        return self.stored_reply(part["etag"], part["crc64"], rule,
                                 self.bad_body(rule))

    def bad_body(self, rule):
        if rule is not None and rule.action == "bad_xml":
            return b"<NotXml"
        return b""

    def initiate(self, key, rule):
        self.discard_body()
        upload = self.server.store.initiate(key)
        doc = answers.initiate(self.bucket(), key, upload["upload_id"])
        return Reply(200, self.shape(doc, rule))

    def shape(self, doc, rule):
        if rule is not None and rule.action == "bad_xml":
            return answers.broken(doc)
        return doc

    def complete(self, key, query, rule):
        xml_body = self.open_body().read_all(self.buf, MAX_XML_BODY)
        self.check_md5(hashlib.md5(xml_body).digest())
        listed = parse_complete(xml_body)
        upload_id = query["uploadId"]
        if rule is not None and rule.action == "error_200":
            self.server.store.check_upload(key, upload_id)
            return Reply(200, answers.error(
                "InternalError", "We encountered an internal error. "
                "Please try again.", self.raw_path, self.request_id,
                self.trace_id()))
        meta = self.server.store.complete(key, upload_id, listed)
        location = "%s://%s%s" % (self.server.scheme,
                                  self.headers.get("Host", ""),
                                  self.raw_path)
        doc = answers.complete(location, self.bucket(), key, meta["etag"])
        return self.stored_reply(meta["etag"], meta["crc64"], rule,
                                 self.shape(doc, rule))

    def list_parts(self, key, query, rule):
        self.discard_body()
        max_parts = answers.page_size(query.get("max-parts"), "max-parts")
        marker = query.get("part-number-marker", "")
        if max_parts is None or (marker and not marker.isdigit()):
            raise storage.StoreError(400, "InvalidArgument",
                                     "max-parts and part-number-marker must "
                                     "be numbers.")
        upload = self.server.store.upload_snapshot(key, query["uploadId"])
        doc = answers.list_parts(self.bucket(), upload, marker, max_parts,
                                 query.get("encoding-type", ""))
        return Reply(200, self.shape(doc, rule))

    def list_uploads(self, query):
        self.discard_body()
        max_uploads = answers.page_size(query.get("max-uploads"),
                                        "max-uploads")
        if max_uploads is None:
            raise storage.StoreError(400, "InvalidArgument",
                                     "max-uploads must be a number.")
        doc = answers.list_uploads(self.bucket(),
                                   self.server.store.uploads(), query,
                                   max_uploads)
        return Reply(200, doc)

    # --- admin ------------------------------------------------------------

    def serve_admin(self):
        name = self.raw_path[len("/_admin/"):]
        route = {("POST", "faults"): self.admin_faults,
                 ("GET", "faults"): lambda: self.json(
                     self.server.faults.describe()),
                 ("GET", "log"): lambda: self.json(self.server.log.snapshot()),
                 ("POST", "reset"): self.admin_reset,
                 ("POST", "clock"): self.admin_clock,
                 ("GET", "objects"): self.admin_objects,
                 ("GET", "object"): self.admin_object,
                 ("GET", "uploads"): self.admin_uploads}.get(
                     (self.command, name))
        try:
            if route is None:
                raise storage.StoreError(404, "NoSuchAdminEndpoint",
                                         "unknown admin endpoint")
            route()
        except (storage.StoreError, faults.RuleError, ValueError) as err:
            self.discard_body()
            status = getattr(err, "status", 400)
            self.answer(Reply(status, json.dumps({"error": str(err)}).encode(),
                              "application/json"))
        except BodyError as err:
            self.close_connection = True
            self.server.note("admin body failed: %s" % err)

    def json(self, value, status=200):
        self.discard_body()
        self.answer(Reply(status, json.dumps(value).encode(),
                          "application/json"))

    def admin_json_body(self):
        return json.loads(self.open_body().read_all(self.buf,
                                                    MAX_ADMIN_BODY) or b"null")

    def admin_faults(self):
        count = self.server.faults.replace(self.admin_json_body())
        self.json({"rules": count})

    def admin_reset(self):
        self.server.reset()
        self.json({"reset": True})

    def admin_clock(self):
        spec = self.admin_json_body()
        offset = spec.get("offset_s") if isinstance(spec, dict) else None
        if not isinstance(offset, int):
            raise ValueError("the body must be {\"offset_s\": N}")
        self.server.clock_offset = offset
        self.json({"offset_s": offset})

    def admin_objects(self):
        self.json([{"key": m["key"], "size": m["size"], "etag": m["etag"],
                    "crc64": str(m["crc64"])}
                   for m in self.server.store.objects()])

    def admin_uploads(self):
        self.json([{"upload_id": u["upload_id"], "key": u["key"],
                    "parts": [{"part_number": p["number"], "size": p["size"],
                               "etag": p["etag"], "crc64": str(p["crc64"])}
                              for p in u["parts"]]}
                   for u in self.server.store.uploads()])

    def admin_object(self):
        key = self.query_map().get("key", "")
        meta = self.server.store.object(key)
        if meta is None:
            raise storage.StoreError(404, "NoSuchKey", "no object %r" % key)
        self.discard_body()
        self.send_response_only(200)
        self.send_header("X-Kob-Request-Id", self.request_id)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(meta["size"]))
        self.end_headers()
        with open(meta["path"], "rb") as src:
            while True:
                data = src.read(CHUNK)
                if not data:
                    break
                self.wfile.write(data)


def new_id():
    return uuid.uuid4().hex


def header_map(pairs):
    result = {}
    for name, value in pairs:
        result.setdefault(name.lower(), []).append(value)
    return result


def parse_complete(xml_body):
    """[(part number, etag)] of a CompleteMultipartUpload document."""
    try:
        root = ElementTree.fromstring(xml_body)
    except ElementTree.ParseError as err:
        raise storage.StoreError(400, "MalformedXML",
                                 "The XML is not well-formed: %s" % err)
    if root.tag != "CompleteMultipartUpload":
        raise storage.StoreError(400, "MalformedXML",
                                 "The root element is %s." % root.tag)
    listed = []
    for part in root.findall("Part"):
        number = (part.findtext("PartNumber") or "").strip()
        etag = part.findtext("ETag")
        if not number.isdigit() or etag is None:
            raise storage.StoreError(400, "MalformedXML",
                                     "A Part lacks its PartNumber or ETag.")
        listed.append((int(number), etag.strip()))
    return listed


class StoreServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, args):
        self.args = args
        self.store = storage.Store(args.data_dir)
        self.faults = faults.Faults()
        self.log = faults.RequestLog()
        self.stopping = threading.Event()
        self.clock_offset = 0
        self.bucket_name = args.bucket
        self.scheme = "https" if args.https else "http"
        self.ssl_context = None
        if args.https:
            self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ssl_context.load_cert_chain(args.cert, args.key)
        self._note_lock = threading.Lock()
        self._note_file = open(args.log, "a") if args.log else None
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow
        # client never holds up accepting the next one.
        if self.ssl_context is not None:
            request.settimeout(30)
            try:
                request = self.ssl_context.wrap_socket(request,
                                                       server_side=True)
            except (ssl.SSLError, OSError) as err:
                self.note("TLS handshake failed: %s" % err)
                return
            request.settimeout(None)
            try:
                super().finish_request(request, client_address)
            finally:
                request.close()
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        self.note("connection from %s failed: %s" %
                  (client_address, sys.exc_info()[1]))

    def check_auth(self, handler, header_pairs):
        sigcheck.verify(handler.headers.get("Authorization", ""),
                        handler.command, handler.decoded_path,
                        handler.raw_query, header_pairs,
                        self.args.secret_id, self.args.secret_key,
                        int(time.time()) + self.clock_offset)

    def reset(self):
        self.store.reset()
        self.faults.replace([])
        self.log.clear()
        self.clock_offset = 0

    def note(self, text):
        if self._note_file is None:
            return
        with self._note_lock:
            self._note_file.write("%s %s\n" % (
                time.strftime("%Y-%m-%dT%H:%M:%S"), text))
            self._note_file.flush()


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--secret-id", required=True)
    keys = parser.add_mutually_exclusive_group(required=True)
    keys.add_argument("--secret-key")
    # Keeps the key out of the process list.
    keys.add_argument("--secret-key-file")
    parser.add_argument("--bucket", default="kobstore-1")
    parser.add_argument("--https", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    args = parser.parse_args(argv)
    if args.https and not (args.cert and args.key):
        parser.error("--https needs --cert and --key")
    if args.secret_key_file:
        with open(args.secret_key_file) as text:
            args.secret_key = text.readline().rstrip("\r\n")
    return args


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as out:
        out.write("%d\n" % port)
    os.rename(tmp, path)


def main(argv=None):
    args = parse_args(argv)
    server = StoreServer((args.host, args.port), args)
    port = server.server_address[1]
    server.note("listening on %s:%d (%s)" % (args.host, port, server.scheme))

    def stop(signum, frame):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.port_file:
        write_port_file(args.port_file, port)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
