"""Fault rules and the request log of the local store.

Tests steer the store through these two records: `Faults` holds the rules
posted to /_admin/faults and hands each request at most one matching rule,
counting down its `times`; `RequestLog` keeps one JSON-ready entry per
request for assertions. Both are shared by all handler threads and guard
their state with a lock of their own.
"""

import copy
import re
import threading

ACTIONS = ("status", "drop", "delay", "no_crc", "bad_crc", "bad_xml",
           "error_200", "hang")

_DEFAULT_CODES = {400: "InvalidArgument", 403: "AccessDenied",
                  404: "NoSuchKey", 409: "Conflict",
                  500: "InternalError", 502: "BadGateway",
                  503: "ServiceUnavailable", 504: "GatewayTimeout"}


class RuleError(ValueError):
    pass


def _regex(rule, name):
    pattern = rule.get(name)
    if pattern is None:
        return None
    if not isinstance(pattern, str):
        raise RuleError("%s must be a string" % name)
    try:
        return re.compile(pattern)
    except re.error as err:
        raise RuleError("%s: %s" % (name, err)) from err


def _number(rule, name, default):
    value = rule.get(name, default)
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise RuleError("%s must be a non-negative integer" % name)
    return value


class Rule:
    """One posted rule, validated, with its remaining count."""

    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise RuleError("a rule must be an object")
        self.spec = copy.deepcopy(spec)
        self.action = spec.get("action")
        if self.action not in ACTIONS:
            raise RuleError("action must be one of " + ", ".join(ACTIONS))
        method = spec.get("method")
        self.method = method.upper() if isinstance(method, str) else None
        self.path_re = _regex(spec, "path_re")
        self.query_re = _regex(spec, "query_re")
        self.status = _number(spec, "status", 503)
        if self.action == "status" and not 100 <= self.status <= 599:
            raise RuleError("status must be an HTTP status code")
        self.delay_ms = _number(spec, "delay_ms", 0)
        # 0 (or no count at all) means the rule never runs out.
        self.remaining = _number(spec, "times", 0) or None
        self.code = spec.get("code") or _DEFAULT_CODES.get(
            self.status, "InjectedFault")
        self.message = spec.get("message", "injected fault") * max(
            1, _number(spec, "message_repeat", 1))
        body = spec.get("body")
        self.body = body.encode("utf-8") if isinstance(body, str) else None
        self.content_type = spec.get("content_type", "application/xml")
        location = spec.get("location")
        if location is not None and not isinstance(location, str):
            raise RuleError("location must be a string")
        self.location = location
        self.no_request_id = bool(spec.get("no_request_id"))

    def matches(self, method, raw_path, decoded_path, raw_query):
        if self.method and self.method != method:
            return False
        if self.path_re and not (self.path_re.search(raw_path) or
                                 self.path_re.search(decoded_path)):
            return False
        return not self.query_re or bool(self.query_re.search(raw_query))

    def describe(self):
        state = dict(self.spec)
        state["remaining"] = self.remaining
        return state


class Faults:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []

    def replace(self, specs):
        """Validates every rule first, so a bad list changes nothing."""
        if not isinstance(specs, list):
            raise RuleError("the body must be a JSON list of rules")
        rules = [Rule(spec) for spec in specs]
        with self._lock:
            self._rules = rules
        return len(rules)

    def take(self, method, raw_path, decoded_path, raw_query):
        """The first live rule matching the request, its count lowered."""
        with self._lock:
            for rule in self._rules:
                if rule.remaining == 0:
                    continue
                if rule.matches(method, raw_path, decoded_path, raw_query):
                    if rule.remaining is not None:
                        rule.remaining -= 1
                    return rule
        return None

    def describe(self):
        with self._lock:
            return [rule.describe() for rule in self._rules]


class RequestLog:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def start(self, entry):
        """Adds an entry that the handler keeps filling in via `update`."""
        with self._lock:
            entry["seq"] = len(self._entries) + 1
            self._entries.append(entry)
        return entry

    def update(self, entry, **fields):
        with self._lock:
            entry.update(fields)

    def snapshot(self):
        with self._lock:
            return copy.deepcopy(self._entries)

    def clear(self):
        with self._lock:
            self._entries = []
