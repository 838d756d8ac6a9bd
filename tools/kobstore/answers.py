"""XML answer documents of the local store.

Pure functions from store records to the bytes of an answer body, with
the element names that the store's clients decode. Listings are paged
here too, so that the paging rules sit beside the elements they fill.
Thread-safe: nothing is shared.
"""

import time
import urllib.parse
from xml.sax.saxutils import escape

OWNER_ID = "kobstore"
STORAGE_CLASS = "STANDARD"
DEFAULT_PAGE = 1000


def _iso(stamp):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(stamp))


def _text(value):
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return escape(value, {'"': "&quot;"})


def _el(name, value):
    return "<%s>%s</%s>" % (name, _text(str(value)), name)


def _doc(root, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s>%s</%s>' %
            (root, "".join(body), root)).encode("utf-8", "surrogateescape")


def url_encode(key):
    """Key text as listings give it with encoding-type=url."""
    raw = key.encode("utf-8", "surrogateescape")
    return urllib.parse.quote(raw, safe="/")


def _key_coder(encoding_type):
    return url_encode if encoding_type == "url" else (lambda k: k)


def _person(name):
    return "<%s><ID>%s</ID><DisplayName>%s</DisplayName></%s>" % (
        name, OWNER_ID, OWNER_ID, name)


def error(code, message, resource, request_id, trace_id):
    return _doc("Error", [
        _el("Code", code), _el("Message", message),
        _el("Resource", resource), _el("RequestId", request_id),
        _el("TraceId", trace_id)])


def initiate(bucket, key, upload_id):
    return _doc("InitiateMultipartUploadResult", [
        _el("Bucket", bucket), _el("Key", key), _el("UploadId", upload_id)])


def complete(location, bucket, key, etag):
    return _doc("CompleteMultipartUploadResult", [
        _el("Location", location), _el("Bucket", bucket), _el("Key", key),
        _el("ETag", etag)])


def page_size(text, name):
    """A max-parts / max-uploads value: None when it is not a number."""
    if text is None or text == "":
        return DEFAULT_PAGE
    if not text.isdigit():
        return None
    return min(int(text), DEFAULT_PAGE)


def list_parts(bucket, upload, marker, max_parts, encoding_type):
    """ListPartsResult of one page of an upload's sorted parts."""
    start = int(marker) if marker else 0
    rest = [p for p in upload["parts"] if p["number"] > start]
    page = rest[:max_parts]
    truncated = len(rest) > len(page)
    body = [_el("Bucket", bucket)]
    if encoding_type:
        body.append(_el("Encoding-type", encoding_type))
    body += [
        _el("Key", _key_coder(encoding_type)(upload["key"])),
        _el("UploadId", upload["upload_id"]),
        _person("Initiator"), _person("Owner"),
        _el("StorageClass", STORAGE_CLASS),
        _el("PartNumberMarker", marker or "0"),
        _el("NextPartNumberMarker", page[-1]["number"] if page else start),
        _el("MaxParts", max_parts),
        _el("IsTruncated", "true" if truncated else "false"),
    ]
    for part in page:
        body.append("<Part>%s%s%s%s</Part>" % (
            _el("PartNumber", part["number"]),
            _el("LastModified", _iso(part["modified"])),
            _el("ETag", part["etag"]), _el("Size", part["size"])))
    return _doc("ListPartsResult", body)


def _uploads_after(uploads, key_marker, upload_id_marker):
    if not key_marker:
        return uploads
    if upload_id_marker:
        for index, upload in enumerate(uploads):
            if (upload["key"] == key_marker and
                    upload["upload_id"] == upload_id_marker):
                return uploads[index + 1:]
    return [u for u in uploads if _sort_key(u["key"]) >
            _sort_key(key_marker)]


def _sort_key(key):
    return key.encode("utf-8", "surrogateescape")


def _page_uploads(uploads, prefix, delimiter, max_uploads):
    """Entries (upload or common prefix) of one page, and whether more."""
    entries = []
    for upload in uploads:
        key = upload["key"]
        if not key.startswith(prefix):
            continue
        if delimiter:
            cut = key.find(delimiter, len(prefix))
            if cut >= 0:
                common = key[:cut + len(delimiter)]
                # Keys sharing a prefix sort together; the entry keeps the
                # last of them so the next page's marker skips them all.
                if entries and entries[-1][0] == common:
                    entries[-1] = (common, upload)
                else:
                    entries.append((common, upload))
                continue
        entries.append((None, upload))
    return entries[:max_uploads], len(entries) > max_uploads


def list_uploads(bucket, uploads, query, max_uploads):
    """ListMultipartUploadsResult of one page of the sorted uploads."""
    prefix = query.get("prefix", "")
    delimiter = query.get("delimiter", "")
    encoding_type = query.get("encoding-type", "")
    key_marker = query.get("key-marker", "")
    id_marker = query.get("upload-id-marker", "")
    code = _key_coder(encoding_type)
    after = _uploads_after(uploads, key_marker, id_marker)
    page, truncated = _page_uploads(after, prefix, delimiter, max_uploads)
    last = page[-1][1] if page else None
    body = [_el("Bucket", bucket)]
    if encoding_type:
        body.append(_el("Encoding-Type", encoding_type))
    body += [
        _el("KeyMarker", code(key_marker)),
        _el("UploadIdMarker", id_marker),
        _el("NextKeyMarker", code(last["key"]) if last else ""),
        _el("NextUploadIdMarker", last["upload_id"] if last else ""),
        _el("MaxUploads", max_uploads),
        _el("IsTruncated", "true" if truncated else "false"),
        _el("Prefix", code(prefix)), _el("Delimiter", code(delimiter)),
    ]
    for common, upload in page:
        if common is not None:
            continue
        body.append("<Upload>%s%s%s%s%s%s</Upload>" % (
            _el("Key", code(upload["key"])),
            _el("UploadId", upload["upload_id"]),
            _el("StorageClass", STORAGE_CLASS),
            _person("Initiator"), _person("Owner"),
            _el("Initiated", _iso(upload["initiated"]))))
    for common, _ in page:
        if common is not None:
            body.append("<CommonPrefixes>%s</CommonPrefixes>" %
                        _el("Prefix", code(common)))
    return _doc("ListMultipartUploadsResult", body)


def broken(document):
    """The same answer made not well-formed: the root is never closed."""
    head, _, _ = document.rpartition(b"</")
    return head + b"<"
