"""Objects and multipart uploads of the local store, kept on disk.

The HTTP handler streams each body into a `Sink` (a temporary file plus the
MD5 and CRC-64 of the bytes, computed as they arrive) and then commits it
as an object or a part. Only metadata lives in memory; object bytes stay in
files under the data directory. All methods of `Store` are thread-safe: one
lock guards the in-memory index, file renames happen under it.
"""

import concurrent.futures
import ctypes
import ctypes.util
import functools
import hashlib
import itertools
import os
import secrets
import shutil
import tempfile
import threading
import time

CHUNK = 1 << 20
MAX_PART_NUMBER = 10000

_lzma = ctypes.CDLL(ctypes.util.find_library("lzma") or "liblzma.so.5")
_lzma.lzma_crc64.restype = ctypes.c_uint64
_lzma.lzma_crc64.argtypes = (ctypes.c_void_p, ctypes.c_size_t,
                             ctypes.c_uint64)

# CRC-64/XZ: ECMA-182 polynomial, reflected.
_POLY = 0xC96C5795D7870F42
_TOP = 1 << 63


def crc64(data, crc=0):
    """CRC-64/XZ of bytes-like `data`, continuing from `crc`."""
    view = memoryview(data)
    if not view.nbytes:
        return crc
    if view.readonly:
        return _lzma.lzma_crc64(bytes(view), view.nbytes, crc)
    buf = (ctypes.c_char * view.nbytes).from_buffer(view)
    return _lzma.lzma_crc64(buf, view.nbytes, crc)


def _multmodp(a, b):
    """a * b modulo the polynomial, in reflected bit order."""
    product = 0
    mask = _TOP
    while a:
        if a & mask:
            product ^= b
            a ^= mask
        mask >>= 1
        b = (b >> 1) ^ _POLY if b & 1 else b >> 1
    return product


def _x2n_table():
    table = [_TOP >> 1]  # x^1
    for _ in range(63):
        table.append(_multmodp(table[-1], table[-1]))
    return table


_X2N = _x2n_table()


@functools.lru_cache(maxsize=256)
def _x8nmodp(length):
    """x^(8 * length) modulo the polynomial."""
    product, k = _TOP, 3
    while length:
        if length & 1:
            product = _multmodp(_X2N[k & 63], product)
        length >>= 1
        k += 1
    return product


def crc64_combine(crc1, crc2, len2):
    """CRC of A||B from crc(A), crc(B) and len(B), without the bytes."""
    return _multmodp(_x8nmodp(len2), crc1) ^ crc2


def quoted(md5_hex):
    return '"%s"' % md5_hex


class Sink:
    """A temporary file receiving one body, with its digests.

    MD5 is the slowest step, so for large blocks it runs on a pool thread
    while the caller computes the CRC, writes the block and reads the next
    one. At most one MD5 is in flight: `write` waits for the previous one,
    so a caller that alternates two buffers never overwrites a block that
    is still being hashed.
    """

    PIPELINE_MIN = 256 << 10

    def __init__(self, tmp_dir, pool=None):
        fd, self.path = tempfile.mkstemp(dir=tmp_dir, suffix=".body")
        self.file = os.fdopen(fd, "wb", buffering=0)
        self._md5 = hashlib.md5()
        self._pending = None
        self._pool = pool
        self.crc = 0
        self.size = 0

    def write(self, view, nbytes):
        """Takes the first `nbytes` of a writable buffer `view`."""
        chunk = view[:nbytes]
        self._wait()
        if self._pool is not None and nbytes >= self.PIPELINE_MIN:
            self._pending = self._pool.submit(self._md5.update, chunk)
        else:
            self._md5.update(chunk)
        self.crc = crc64(chunk, self.crc)
        self.file.write(chunk)
        self.size += nbytes

    def _wait(self):
        if self._pending is not None:
            pending, self._pending = self._pending, None
            pending.result()

    @property
    def md5(self):
        self._wait()
        return self._md5

    def close(self):
        self._wait()
        if not self.file.closed:
            self.file.close()

    def discard(self):
        try:
            self.close()
        except Exception:  # the body is dropped anyway
            pass
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class StoreError(Exception):
    """A refused store operation: HTTP status, error code and text."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code


class Store:
    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self._pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=4, thread_name_prefix="md5")
        self.tmp_dir = os.path.join(self.data_dir, "tmp")
        self._lock = threading.Lock()
        self._seq = itertools.count(1)
        self.reset()

    def reset(self):
        with self._lock:
            for sub in ("objects", "uploads", "tmp"):
                shutil.rmtree(os.path.join(self.data_dir, sub),
                              ignore_errors=True)
                os.makedirs(os.path.join(self.data_dir, sub))
            self._objects = {}
            self._uploads = {}

    def new_sink(self):
        return Sink(self.tmp_dir, self._pool)

    def _object_path(self):
        return os.path.join(self.data_dir, "objects",
                            "%d.obj" % next(self._seq))

    # Objects.

    def put_object(self, key, sink):
        sink.close()
        meta = {"key": key, "size": sink.size,
                "etag": quoted(sink.md5.hexdigest()), "crc64": sink.crc,
                "modified": time.time()}
        self._commit_object(meta, sink.path)
        return meta

    def _commit_object(self, meta, tmp_path):
        meta["path"] = self._object_path()
        os.rename(tmp_path, meta["path"])
        with self._lock:
            old = self._objects.get(meta["key"])
            self._objects[meta["key"]] = meta
        if old:
            os.unlink(old["path"])

    def objects(self):
        with self._lock:
            return sorted(self._objects.values(), key=lambda m: m["key"])

    def object(self, key):
        with self._lock:
            return self._objects.get(key)

    # Multipart uploads.

    def initiate(self, key):
        upload_id = secrets.token_hex(16)
        directory = os.path.join(self.data_dir, "uploads", upload_id)
        os.makedirs(directory)
        upload = {"upload_id": upload_id, "key": key, "dir": directory,
                  "initiated": time.time(), "seq": next(self._seq),
                  "parts": {}}
        with self._lock:
            self._uploads[upload_id] = upload
        return upload

    def _upload(self, key, upload_id):
        upload = self._uploads.get(upload_id)
        if upload is None or upload["key"] != key:
            raise StoreError(404, "NoSuchUpload",
                             "The specified upload does not exist.")
        return upload

    def check_upload(self, key, upload_id):
        with self._lock:
            self._upload(key, upload_id)

    def put_part(self, key, upload_id, number, sink):
        sink.close()
        part = {"number": number, "size": sink.size,
                "etag": quoted(sink.md5.hexdigest()),
                "md5": sink.md5.digest(), "crc64": sink.crc,
                "modified": time.time()}
        with self._lock:
            upload = self._upload(key, upload_id)
            part["path"] = os.path.join(upload["dir"], "%d.part" % number)
            os.rename(sink.path, part["path"])
            upload["parts"][number] = part
        return part

    def upload_snapshot(self, key, upload_id):
        """The upload record with its parts sorted, for listings."""
        with self._lock:
            upload = self._upload(key, upload_id)
            copy = dict(upload)
            copy["parts"] = [dict(p) for _, p in
                             sorted(upload["parts"].items())]
        return copy

    def uploads(self):
        with self._lock:
            result = []
            for upload in self._uploads.values():
                copy = dict(upload)
                copy["parts"] = [dict(p) for _, p in
                                 sorted(upload["parts"].items())]
                result.append(copy)
        result.sort(key=lambda u: (u["key"].encode("utf-8",
                                                   "surrogateescape"),
                                   u["seq"]))
        return result

    def complete(self, key, upload_id, listed):
        """Joins the listed parts [(number, etag)] into the object."""
        with self._lock:
            upload = self._upload(key, upload_id)
            parts = self._chosen_parts(upload, listed)
            del self._uploads[upload_id]
        try:
            meta = self._join(key, parts)
        except OSError as err:
            with self._lock:
                self._uploads[upload_id] = upload
            raise StoreError(500, "InternalError",
                             "The object could not be stored: %s" % err)
        shutil.rmtree(upload["dir"], ignore_errors=True)
        return meta

    @staticmethod
    def _chosen_parts(upload, listed):
        if not listed:
            raise StoreError(400, "MalformedXML",
                             "The XML lists no part.")
        parts, last = [], 0
        for number, etag in listed:
            if number <= last:
                raise StoreError(400, "InvalidPartOrder",
                                 "The list of parts was not in ascending "
                                 "order.")
            last = number
            part = upload["parts"].get(number)
            if part is None or etag.strip('"') != part["etag"].strip('"'):
                raise StoreError(400, "InvalidPart",
                                 "Part %d was not found or its ETag does not "
                                 "match." % number)
            parts.append(part)
        return parts

    def _join(self, key, parts):
        fd, tmp_path = tempfile.mkstemp(dir=self.tmp_dir, suffix=".join")
        crc, size, md5s = 0, 0, hashlib.md5()
        try:
            with os.fdopen(fd, "wb", buffering=0) as out:
                for part in parts:
                    _copy_file(part["path"], out)
                    crc = crc64_combine(crc, part["crc64"], part["size"])
                    size += part["size"]
                    md5s.update(part["md5"])
        except Exception:
            os.unlink(tmp_path)
            raise
        meta = {"key": key, "size": size, "crc64": crc,
                "etag": quoted("%s-%d" % (md5s.hexdigest(), len(parts))),
                "modified": time.time()}
        self._commit_object(meta, tmp_path)
        return meta


def _copy_file(path, out):
    with open(path, "rb") as src:
        remaining = os.fstat(src.fileno()).st_size
        try:
            while remaining:
                copied = os.copy_file_range(src.fileno(), out.fileno(),
                                            remaining)
                if not copied:
                    break
                remaining -= copied
        except OSError:
            shutil.copyfileobj(src, out, CHUNK)
