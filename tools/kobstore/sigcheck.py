"""Independent check of the store's request signature.

The local store recomputes the Authorization value of every request from
the request exactly as it arrived (method, percent-decoded path, raw query,
received headers) and refuses anything that does not match. It is written
from the signing rules alone so that a client fault cannot hide behind a
shared implementation.

Everything here is pure and thread-safe; `verify` is called once per
request by the HTTP handler.
"""

import hashlib
import hmac
import re

# Header names (lower case) that take part in the signature, besides every
# name that begins with "x-kob-".
SIGNED_HEADER_NAMES = frozenset((
    "host", "range", "x-kob-acl", "x-kob-grant-read", "x-kob-grant-write",
    "x-kob-grant-full-control", "cache-control", "content-disposition",
    "content-encoding", "content-type", "content-length", "content-md5",
    "transfer-encoding", "expect", "expires", "x-kob-content-sha1",
    "x-kob-storage-class", "if-match", "if-modified-since", "if-none-match",
    "if-unmodified-since", "origin", "access-control-request-method",
    "access-control-request-headers", "x-kob-object-type", "pic-operations",
))

# Signable headers that the HTTP layer itself may add without the client
# having them in the header map it signs; their absence from the list is no
# fault. The session token is added after signing by design.
HTTP_LAYER_HEADERS = frozenset((
    "host", "content-length", "transfer-encoding", "expect",
    "x-kob-security-token",
))

_UNRESERVED = frozenset(
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")
_BAD_ESCAPE = re.compile(rb"%(?![0-9A-Fa-f]{2})")

# Clock skew tolerated before the start of a signature window.
START_SKEW_S = 900


class AuthError(Exception):
    """A refused signature: `code` is the store error code, str() the text."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def to_bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def safe_url_encode(data):
    """Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (upper-case hex)."""
    out = []
    for byte in to_bytes(data):
        out.append(chr(byte) if byte in _UNRESERVED else "%%%02X" % byte)
    return "".join(out)


def sign_key_name(name):
    return safe_url_encode(name).lower()


def encode_pairs(pairs):
    """Canonical text of (name, value) pairs: names and values sorted."""
    groups = {}
    for name, value in pairs:
        groups.setdefault(sign_key_name(name), []).append(to_bytes(value))
    out = []
    for key in sorted(groups):
        for value in sorted(groups[key]):
            out.append(key + "=" + safe_url_encode(value))
    return "&".join(out)


def unescape_form(part):
    """Form-data unescape of one query item; None when malformed."""
    raw = part.encode("latin-1", "surrogateescape") if isinstance(
        part, str) else part
    if _BAD_ESCAPE.search(raw):
        return None
    raw = raw.replace(b"+", b" ")
    return re.sub(rb"%([0-9A-Fa-f]{2})",
                  lambda m: bytes((int(m.group(1), 16),)), raw)


def query_pairs(raw_query):
    """The signed (name, value) pairs of a raw query text, as bytes."""
    pairs = []
    for part in raw_query.split("&") if raw_query else []:
        if not part or ";" in part:
            continue
        name, _, value = part.partition("=")
        name_b, value_b = unescape_form(name), unescape_form(value)
        if name_b is None or value_b is None:
            continue
        pairs.append((name_b, value_b))
    return pairs


def is_sign_header(lower_name):
    return lower_name in SIGNED_HEADER_NAMES or lower_name.startswith("x-kob-")


def formatted_string(method, decoded_path, params, headers):
    return b"%s\n%s\n%s\n%s\n" % (method.lower().encode(), decoded_path,
                                  params.encode(), headers.encode())


def string_to_sign(key_time, formatted):
    digest = hashlib.sha1(formatted).hexdigest()
    return ("sha1\n%s\n%s\n" % (key_time, digest)).encode()


def signature(secret_key, key_time, to_sign):
    sign_key = hmac.new(to_bytes(secret_key), key_time.encode(),
                        hashlib.sha1).hexdigest()
    return hmac.new(sign_key.encode(), to_sign, hashlib.sha1).hexdigest()


def parse_authorization(value):
    fields = {}
    for item in value.split("&"):
        name, sep, val = item.partition("=")
        if not sep or name in fields:
            raise AuthError("AccessDenied",
                            "malformed Authorization item %r" % item)
        fields[name] = val
    needed = ("q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time",
              "q-header-list", "q-url-param-list", "q-signature")
    missing = [n for n in needed if n not in fields]
    if missing:
        raise AuthError("AccessDenied",
                        "Authorization lacks " + ", ".join(missing))
    return fields


def _window(text, what):
    start, sep, end = text.partition(";")
    if not sep or not start.isdigit() or not end.isdigit():
        raise AuthError("AccessDenied", "malformed %s %r" % (what, text))
    return int(start), int(end)


def _check_window(text, what, now):
    start, end = _window(text, what)
    if start > end:
        raise AuthError("AccessDenied", "%s ends before it starts" % what)
    if now > end:
        raise AuthError("RequestTimeTooSkewed",
                        "%s expired at %d, now %d" % (what, end, now))
    if start > now + START_SKEW_S:
        raise AuthError("RequestTimeTooSkewed",
                        "%s starts at %d, now %d" % (what, start, now))


def _split_list(text):
    return text.split(";") if text else []


def _signed_headers(headers, names):
    """Received headers covered by the header list, and a check that no
    header that had to be signed was left out."""
    wanted = set(names)
    pairs = []
    for name, value in headers:
        key = sign_key_name(name)
        if key in wanted:
            pairs.append((name, value))
        elif is_sign_header(name.lower()) and \
                name.lower() not in HTTP_LAYER_HEADERS:
            raise AuthError("SignatureDoesNotMatch",
                            "header %s is sent but not signed" % name)
    listed = sorted(sign_key_name(n) for n, _ in pairs)
    if listed != names:
        raise AuthError(
            "SignatureDoesNotMatch",
            "q-header-list %s does not match the headers received (%s)" %
            (";".join(names), ";".join(listed)))
    if "host" not in wanted:
        raise AuthError("SignatureDoesNotMatch", "host is not signed")
    return pairs


def verify(authorization, method, decoded_path, raw_query, headers,
           secret_id, secret_key, now):
    """Raises AuthError unless `authorization` signs this request.

    `headers` is the list of (name, value) pairs as received, `decoded_path`
    bytes, `now` whole seconds since the epoch.
    """
    if not authorization:
        raise AuthError("AccessDenied", "the request is not signed")
    fields = parse_authorization(authorization)
    if fields["q-sign-algorithm"] != "sha1":
        raise AuthError("AccessDenied", "unsupported q-sign-algorithm")
    if not hmac.compare_digest(fields["q-ak"].encode(), secret_id.encode()):
        raise AuthError("InvalidAccessKeyId", "unknown q-ak")
    _check_window(fields["q-sign-time"], "q-sign-time", now)
    _check_window(fields["q-key-time"], "q-key-time", now)

    header_names = _split_list(fields["q-header-list"])
    header_pairs = _signed_headers(headers, header_names)
    param_pairs = query_pairs(raw_query)
    param_names = sorted(sign_key_name(n) for n, _ in param_pairs)
    if param_names != _split_list(fields["q-url-param-list"]):
        raise AuthError(
            "SignatureDoesNotMatch",
            "q-url-param-list %s does not match the query (%s)" %
            (fields["q-url-param-list"], ";".join(param_names)))

    formatted = formatted_string(method, decoded_path,
                                 encode_pairs(param_pairs),
                                 encode_pairs(header_pairs))
    to_sign = string_to_sign(fields["q-key-time"], formatted)
    want = signature(secret_key, fields["q-key-time"], to_sign)
    if not hmac.compare_digest(want, fields["q-signature"]):
        raise AuthError(
            "SignatureDoesNotMatch",
            "signature mismatch; the store signed %r" %
            formatted.decode("utf-8", "backslashreplace"))
