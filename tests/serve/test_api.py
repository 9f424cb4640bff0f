"""`vqhost serve` end to end over HTTP: access checks (token, Host, Origin),
request limits, bad values, tuning, pause/step/resume, snapshots, many
clients, a stalled client, stop and the run's files (MAT-files read with
scipy)."""
import errno
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest
import scipy.io

from serve_helpers import MODULE_DIR, VQHOST, Served, quote


@pytest.fixture(scope="module")
def srv():
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--duration", "900",
                   "--set", "kestrun/Input/Position and velocities/Constant2/Value=0.15")
        yield s
        s.stop()


def status(s):
    return s.ok("GET", "/api/status")


def param_index(s, suffix):
    info = s.ok("GET", "/api/info")
    hits = [p for p in info["params"] if p["name"].endswith(suffix)]
    assert len(hits) == 1, suffix
    return hits[0]


def test_listens_on_loopback_only(srv):
    assert srv.host == "127.0.0.1"
    assert len(srv.token) == 64
    # The printed address opens the page and hands out the token's cookie.
    st, body, h = srv.get("/?token=" + srv.token, token=False)
    assert st == 200 and b"<title>vqhost serve</title>" in body
    assert "HttpOnly" in h["set-cookie"] and "SameSite=Strict" in h["set-cookie"]
    cookie = h["set-cookie"].split(";")[0]
    st, body, h = srv.get("/app.js", token=False, headers={"Cookie": cookie})
    assert st == 200 and h["content-type"].startswith("text/javascript") and len(body) > 20000


ACCESS = [
    # (what, headers, token, expected status)
    ("no token", {}, False, 401),
    ("wrong token", {"Authorization": "Bearer " + "0" * 64}, False, 401),
    ("token of another length", {"Authorization": "Bearer abc"}, False, 401),
    ("foreign Host (DNS rebinding)", {"Host": "evil.example:{port}"}, True, 403),
    ("Host with another port", {"Host": "127.0.0.1:1"}, True, 403),
    ("no Host", {"Host": ""}, True, 403),
    ("foreign Origin", {"Origin": "http://evil.example"}, True, 403),
    ("Origin null", {"Origin": "null"}, True, 403),
    ("Origin on another port", {"Origin": "http://127.0.0.1:1"}, True, 403),
    ("https Origin", {"Origin": "https://127.0.0.1:{port}"}, True, 403),
    ("cross-site fetch", {"Sec-Fetch-Site": "cross-site"}, True, 403),
    ("page of another port of this host", {"Sec-Fetch-Site": "same-site"}, True, 403),
    ("own Origin", {"Origin": "http://127.0.0.1:{port}"}, True, 200),
    ("localhost Host", {"Host": "localhost:{port}"}, True, 200),
    ("same-origin fetch", {"Sec-Fetch-Site": "same-origin"}, True, 200),
]


@pytest.mark.parametrize("what,headers,token,expected", ACCESS, ids=[a[0] for a in ACCESS])
@pytest.mark.parametrize("method,path", [("GET", "/api/status"), ("POST", "/api/control"), ("GET", "/")])
def test_access(srv, what, headers, token, expected, method, path):
    h = {k: v.format(port=srv.port) for k, v in headers.items()}
    # A refused POST must not act: ask for a pause that would show.
    body = {"action": "bogus"} if method == "POST" else None
    st, data, _ = srv.request(method, path, body=body, headers=h, token=token)
    if expected == 200:
        assert st == (400 if method == "POST" else 200), data
    else:
        assert st == expected, (st, data)
        assert "error" in data


def test_current_values_are_read_back_from_the_module(srv):
    b = param_index(srv, "Position and velocities/Constant2/Value")
    assert b["defaults"] == [0.1]
    # The value given with --set before start, as the module holds it.
    wait_value(srv, b["index"], 0, 0.15)


def test_token_in_query_and_cookie(srv):
    assert srv.get("/api/status?token=" + srv.token, token=False)[0] == 200
    assert srv.get("/api/status", token=False, headers={"Cookie": f"vqhost_token_{srv.port}={srv.token}"})[0] == 200
    # The cookie of a server on another port does not open this one.
    assert srv.get("/api/status", token=False, headers={"Cookie": f"vqhost_token_1={srv.token}"})[0] == 401


def test_post_needs_json(srv):
    st, data, _ = srv.request("POST", "/api/control", raw=b"action=stop",
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert st == 415
    # The media type itself, with or without parameters; nothing that only begins like it.
    for ctype, expected in (("application/jsonx", 415), ("application/json-seq", 415), ("text/json", 415),
                            ("application/json; charset=utf-8", 400), ("Application/JSON ; charset=UTF-8", 400),
                            ("application/json", 400)):
        st, data, _ = srv.request("POST", "/api/control", raw=b'{"action": "fly"}', headers={"Content-Type": ctype})
        assert st == expected, (ctype, st, data)
    for raw in (b"{not json", b"[1,2]", b"\"stop\""):
        st, data, _ = srv.request("POST", "/api/control", raw=raw, headers={"Content-Type": "application/json"})
        assert st == 400, raw
    assert status(srv)["state"] == "running"


def test_huge_requests(srv):
    st, data, _ = srv.request("POST", "/api/params", raw=b"{" + b" " * (2 << 20) + b"}",
                              headers={"Content-Type": "application/json"})
    assert st == 413 and data["error"] == "the request is too large", (st, data)
    # Refused by the library before any route: said as what it is, not "not found".
    for path, headers, method, words in (("/api/status?x=" + "a" * 20000, {}, "GET", "address is too long"),
                                         ("/api/status", {"X-Big": "b" * 20000}, "GET", "not valid HTTP"),
                                         ("/api/status", {}, "FLY", "not valid HTTP"),
                                         ("/api/status", {"Range": "bytes=9-1"}, "GET", "Range header is not valid")):
        st, data, _ = srv.request(method, path, headers=headers)
        assert st in (400, 414, 416, 431) and words in data["error"], (path, method, st, data)
    # A request that says it is huge and sends nothing does not keep the server.
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    sock.sendall(f"POST /api/params HTTP/1.1\r\nHost: {srv.hostport}\r\nContent-Type: application/json\r\n"
                 f"Authorization: Bearer {srv.token}\r\nContent-Length: 99999999999\r\n\r\n".encode())
    assert b" 413 " in sock.recv(4096)
    sock.close()
    assert status(srv)["state"] == "running"


def chunked_post(srv, path, chunks, end=True, method="POST"):
    """(status, body) of a request whose JSON body comes in `chunks`
    (Transfer-Encoding: chunked); without `end` the last chunk never comes."""
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    try:
        sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: {srv.hostport}\r\nAuthorization: Bearer {srv.token}\r\n"
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        for c in chunks:
            sock.sendall(b"%x\r\n" % len(c) + c + b"\r\n")
        if end:
            sock.sendall(b"0\r\n\r\n")
        r = http.client.HTTPResponse(sock)
        r.begin()
        return r.status, r.read()
    finally:
        sock.close()


@pytest.mark.parametrize("method,path,allowed", [("GET", "/api/control", "POST"), ("GET", "/api/snapshot", "POST"),
                                                 ("GET", "/api/shutdown", "POST"), ("GET", "/api/params/default", "POST"),
                                                 ("POST", "/api/status", "GET, HEAD"), ("POST", "/api/info", "GET, HEAD"),
                                                 ("POST", "/api/stream", "GET, HEAD")])
def test_a_path_asked_with_the_other_method_says_so(srv, method, path, allowed):
    st, data, hdrs = srv.request(method, path, body={"action": "stop"} if method == "POST" else None)
    assert st == 405 and hdrs["allow"] == allowed, (st, data, hdrs)
    assert data["error"] == f"{method} {path}: this path takes {allowed.split(',')[0]} only", data
    assert status(srv)["state"] == "running"


def test_chunked_bodies_have_the_same_limit(srv):
    # A chunked body within the limit is read as any other.
    st, body = chunked_post(srv, "/api/control", [b'{"action"', b': "fly"}'])
    assert st == 400 and b"action: pause" in body, (st, body)
    # A valid one of 112 KB, complete: refused whole, nothing done.
    big = b'{"action": "pause", "pad": "' + b"x" * 112000 + b'"}'
    st, body = chunked_post(srv, "/api/control", [big[k:k + 16384] for k in range(0, len(big), 16384)])
    assert st == 413 and b"too large" in body, (st, body)
    # One that would go on and on is answered once it is past the limit, not
    # read to its end (it never comes): on any path, also one of no route.
    over = b'{"changes": [' + b" " * 65530 + b"]"
    for path in ("/api/params", "/api/control", "/api/nothing"):
        st, body = chunked_post(srv, path, [over], end=False)
        assert st == 413, (path, st, body)
    # The other methods have no routes; their bodies are not read at all.
    for method in ("PUT", "PATCH", "DELETE"):
        st, body = chunked_post(srv, "/api/params", [over], end=False, method=method)
        assert st == 405, (method, st, body)
    assert status(srv)["state"] == "running"


def test_bad_values_refused_with_a_message(srv):
    a = param_index(srv, "Derivative filter/Memory3/X0")       # 3 doubles
    d = param_index(srv, "Derivative filter/Delay/DelayLength")  # uint32
    n = len(srv.ok("GET", "/api/info")["params"])
    cases = [
        ({"changes": [{"param": n, "element": 0, "value": 1}]}, "does not exist"),
        ({"changes": [{"param": -1, "element": 0, "value": 1}]}, "does not exist"),
        ({"changes": [{"param": a["index"], "element": 3, "value": 1}]}, "element 3 does not exist"),
        ({"changes": [{"param": a["index"], "element": 0, "value": "abc"}]}, "abc"),
        ({"changes": [{"param": a["index"], "element": 1, "value": ""}]}, f'"{a["name"]}"[1]: no value given'),
        ({"changes": [{"param": a["index"], "element": 1, "value": " "}]}, f'"{a["name"]}"[1]: no value given'),
        # The element that is not finite is named, among others that are.
        ({"changes": [{"param": a["index"], "element": 0, "value": 1}, {"param": a["index"], "element": 2, "value": "nan"}]},
         f'"{a["name"]}"[2]: nan is not a finite number'),
        ({"changes": [{"param": a["index"], "element": 1, "value": "-inf"}]}, f'"{a["name"]}"[1]: -inf is not a finite'),
        ({"changes": [{"param": a["index"], "element": 0, "value": "1e999"}]}, ""),
        ({"changes": [{"param": a["index"], "element": 0, "value": None}]}, "number"),
        ({"changes": [{"param": "x", "element": 0, "value": 1}]}, "param"),
        ({"changes": [{"param": d["index"], "element": 0, "value": -1}]}, "uint32"),
        ({"changes": [{"param": d["index"], "element": 0, "value": 0.5}]}, "uint32"),
        ({"changes": [{"param": d["index"], "element": 0, "value": 1e10}]}, "uint32"),
        ({"changes": []}, "changes"),
        ({"mode": "bogus", "changes": [{"param": a["index"], "element": 0, "value": 1}]}, "mode"),
        ({"mode": 1, "changes": [{"param": a["index"], "element": 0, "value": 1}]}, "mode"),
        ({"mode": None, "changes": [{"param": a["index"], "element": 0, "value": 1}]}, "mode"),
        # One bad change refuses the whole request: the good one is not applied either.
        ({"changes": [{"param": a["index"], "element": 0, "value": 7}, {"param": a["index"], "element": 9, "value": 1}]},
         "does not exist"),
    ]
    before = srv.ok("GET", "/api/params")["values"]
    for body, words in cases:
        st, data, _ = srv.post("/api/params", body)
        assert st == 400, (body, st, data)
        assert words.lower() in data["error"].lower(), (body, data)
    for path, body, words in (("/api/control", {"action": "fly"}, "action"), ("/api/control", {}, "action"),
                              ("/api/control", {"action": 5}, "action"), ("/api/control", {"action": ["stop"]}, "action"),
                              ("/api/restore", {"name": "../../etc/passwd"}, "snapshot"),
                              ("/api/restore", {"name": 5}, "name"), ("/api/restore", {"name": {}}, "name"),
                              ("/api/inputs", {"port": 0, "value": ""}, "no value given")):
        st, data, _ = srv.post(path, body)
        assert st == 400 and words in data["error"] and "json" not in data["error"].lower(), (path, body, st, data)
    assert srv.post("/api/params/default", {"param": n})[0] == 400
    assert srv.ok("GET", "/api/params")["values"] == before


def post_raw(srv, path, raw):
    return srv.request("POST", path, raw=raw.encode(), headers={"Content-Type": "application/json"})


def test_numbers_out_of_range_are_named(srv):
    """A number beyond a double, and positions beyond int64, are refused for
    what they are, with the number as sent (not as another number)."""
    x0 = param_index(srv, "Derivative filter/Memory3/X0")
    big = "18446744073709551615"  # 2^64 - 1: would read as -1 through int64
    cases = [
        ("/api/params", '{"changes": [{"param": %d, "element": 0, "value": 1e400}]}' % x0["index"], "out of range"),
        ("/api/params", '{"changes": [{"param": %s, "element": 0, "value": 1}]}' % big,
         "parameter %s does not exist" % big),
        ("/api/params", '{"changes": [{"param": %d, "element": %s, "value": 1}]}' % (x0["index"], big),
         "element %s does not exist" % big),
        ("/api/params/default", '{"param": %s}' % big, "parameter %s does not exist" % big),
        ("/api/inputs", '{"port": %s, "value": 1}' % big, "input port %s does not exist" % big),
    ]
    before = srv.ok("GET", "/api/params")["values"]
    for path, raw, words in cases:
        st, data, _ = post_raw(srv, path, raw)
        assert st == 400 and words in data["error"] and "-1" not in data["error"], (raw, st, data)
    st, data, _ = post_raw(srv, "/api/control", '{"action": "pause", "x": 1e400}')
    assert st == 400 and "1e400" in data["error"] and "not a JSON object" not in data["error"], data
    assert srv.ok("GET", "/api/params")["values"] == before
    assert status(srv)["state"] == "running"


def wait_value(srv, index, element, value):
    return srv.wait_for(f"parameter {index}[{element}] = {value}",
                        lambda: srv.ok("GET", "/api/params")["values"][index][element] == value)


def test_tune_transaction_inline_vector_and_default(srv):
    a = param_index(srv, "Position and velocities/Constant/Value")  # observer weight, scalar
    x0 = param_index(srv, "Derivative filter/Memory3/X0")
    dl = param_index(srv, "Derivative filter/Delay/DelayLength")
    r = srv.ok("POST", "/api/params", {"mode": "transaction", "changes": [
        {"param": a["index"], "element": 0, "value": "0.25"},
        {"param": x0["index"], "element": 1, "value": 0.5},
        {"param": x0["index"], "element": 2, "value": -1.5}]})
    assert len(r["assignments"]) == 2
    wait_value(srv, a["index"], 0, 0.25)
    wait_value(srv, x0["index"], 2, -1.5)
    assert srv.ok("GET", "/api/params")["values"][x0["index"]] == [0.0, 0.5, -1.5]
    # One transaction: both parameters changed by one commit, at one step.
    tuned = [e for e in status(srv)["events"] if e["kind"] == "Tuned"]
    assert len(tuned) == 1 and tuned[0]["text"] == ";".join(r["assignments"]), tuned
    srv.ok("POST", "/api/params", {"mode": "inline", "changes": [{"param": dl["index"], "element": 0, "value": 2}]})
    wait_value(srv, dl["index"], 0, 2)
    for p in (a, x0, dl):
        srv.ok("POST", "/api/params/default", {"param": p["index"]})
        srv.wait_for("default of " + p["name"], lambda p=p: srv.ok("GET", "/api/params")["values"][p["index"]] == p["defaults"])


def test_live_step_statistics(srv):
    s = srv.wait_for("step statistics", lambda: (lambda s: s if s["stats"]["count"] > 100 else None)(status(srv)))
    assert s["state"] == "running"
    assert 0 < s["stats"]["median"] <= s["stats"]["p99"] <= s["stats"]["max"] < 1.0
    assert isinstance(s["overruns"], int) and s["overruns"] >= 0


def test_pause_step_resume(srv):
    srv.ok("POST", "/api/control", {"action": "pause"})
    srv.wait_for("paused", lambda: status(srv)["state"] == "paused")
    n = status(srv)["steps"]
    # A paused run takes no step by itself, and exactly one per step command;
    # its step times are those of every step taken, up to the last one.
    srv.wait_for("the step times up to the pause", lambda: status(srv)["stats"]["count"] == n, limit=10)
    assert status(srv)["steps"] == n
    srv.ok("POST", "/api/control", {"action": "step"})
    srv.wait_for("one step", lambda: status(srv)["steps"] == n + 1)
    srv.wait_for("the step time of that step", lambda: status(srv)["stats"]["count"] == n + 1, limit=10)
    assert status(srv)["state"] == "paused"
    # Parameters can be changed while paused.
    a = param_index(srv, "Position and velocities/Constant/Value")
    srv.ok("POST", "/api/params", {"changes": [{"param": a["index"], "element": 0, "value": 0.2}]})
    wait_value(srv, a["index"], 0, 0.2)
    srv.ok("POST", "/api/params/default", {"param": a["index"]})
    srv.ok("POST", "/api/control", {"action": "resume"})
    srv.wait_for("running", lambda: status(srv)["state"] == "running" and status(srv)["steps"] > n + 5)
    assert srv.post("/api/control", {"action": "step"})[0] == 409


def test_snapshot_and_restore(srv):
    r = srv.ok("POST", "/api/snapshot", {})
    name = r["name"]
    snap = srv.wait_for("snapshot written",
                        lambda: [s for s in srv.ok("GET", "/api/files")["snapshots"] if s["name"] == name])[0]
    assert os.path.isfile(os.path.join(srv.workdir, name))
    t0 = snap["time"]
    srv.wait_for("time past the snapshot", lambda: status(srv)["time"] > t0 + 0.5)
    last = status(srv)["lastEvent"]
    srv.ok("POST", "/api/restore", {"name": name})
    ev = srv.wait_for("restored", lambda: [e for e in status(srv)["events"] if e["seq"] > last and e["kind"] in ("Restored", "Refused")])
    assert ev[0]["kind"] == "Restored", ev
    assert srv.post("/api/restore", {"name": "snapshot-999.state"})[0] == 400


def test_a_range_asked_for_is_not_served_every_answer_is_whole(srv):
    name = srv.ok("POST", "/api/snapshot", {})["name"]
    srv.wait_for("snapshot written", lambda: [s for s in srv.ok("GET", "/api/files")["snapshots"] if s["name"] == name])
    with open(os.path.join(srv.workdir, name), "rb") as f:
        whole = f.read()
    # A download resumed (curl -C -) or a client asking for part of an answer
    # gets all of it as 200 OK: not part of a JSON answer as 200 OK, nor the
    # file from its first byte as 206 Partial Content.
    for rng in ("bytes=0-5", "bytes=100-", "bytes=0-1,10-20"):
        st, data, hdrs = srv.get("/files/" + name, headers={"Range": rng})
        assert st == 200 and data == whole and "content-range" not in hdrs, (rng, st, hdrs)
        st, data, hdrs = srv.get("/api/info", headers={"Range": rng})
        assert st == 200 and data["model"] == "kestrun" and "content-range" not in hdrs, (rng, st, hdrs)
        st, data, hdrs = srv.get("/", headers={"Range": rng})
        assert st == 200 and data.startswith(b"<!doctype html>") and "content-range" not in hdrs, (rng, st, hdrs)
        assert hdrs["accept-ranges"] == "none"


def read_stream(srv, cols, rows_wanted, headers=None, until_time=None, to_end=False):
    """Rows of the sample stream, read until `rows_wanted` have come (or, with
    `until_time`, until a row of that time or later; with `to_end`, until its
    "end" event, every event without rows lost)."""
    c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    c.request("GET", f"/api/stream?cols={cols}", headers={"Host": srv.hostport, "Authorization": "Bearer " + srv.token,
                                                       **(headers or {})})
    r = c.getresponse()
    if r.status != 200:
        body = r.read()
        c.close()
        return r.status, body
    rows, event = [], None
    while event != "end" if to_end else (len(rows) < rows_wanted) if until_time is None else (not rows or rows[-1][0] < until_time):
        line = r.fp.readline().decode()
        assert line, "stream ended"
        if line.startswith("event: "):
            event = line[7:].strip()
        elif line.startswith("data: ") and event == "samples":
            d = json.loads(line[6:])
            assert d["cols"][0] == 0
            assert not to_end or d["lost"] == 0, d["lost"]
            rows += d["rows"]
    c.close()
    return 200, rows


def test_non_finite_samples_are_told_apart_from_missing_ones():
    """JSON has no infinities nor NaN: the rows carry null for them, and the
    event names each with its row, column and kind."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("vqfixture", wd, "--duration", "600")
        try:
            info = s.ok("GET", "/api/info")
            cols = [info["columns"].index(n) for n in ("Out/sum", "vqfixture/Integrator:1", "Out/vec2")]
            ports = {p["name"]: p["index"] for p in info["inputs"]}
            gains = [p["index"] for p in info["params"] if p["name"].endswith("Gain/Gain")]
            # sum = a + b * Gain + (integral of a): b * Gain beyond the range of a double.
            s.ok("POST", "/api/params", {"changes": [{"param": g, "element": 0, "value": 1e308} for g in gains]})
            s.ok("POST", "/api/inputs", {"port": ports["In/b"], "value": 10})
            seen = set()

            def kinds():
                c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
                c.request("GET", "/api/stream?cols=" + ",".join(map(str, cols)),
                          headers={"Host": s.hostport, "Authorization": "Bearer " + s.token})
                r = c.getresponse()
                for _ in range(40):
                    line = r.fp.readline().decode()
                    if not line.startswith("data: "):
                        continue
                    d = json.loads(line[6:])
                    for row, k, kind in d.get("nonFinite", []):
                        # Named where the row has null, never on a number.
                        assert d["rows"][row][k] is None, (d["rows"][row], k)
                        seen.add((d["cols"][k], kind))
                    # The finite values keep coming as numbers.
                    assert all(isinstance(r[3], float) for r in d["rows"]), d["rows"][:3]
                c.close()
                return seen
            s.wait_for("an infinite sum", lambda: (cols[0], "inf") in kinds())
            # The integral of a = -1e308 runs to -inf; the sum then is inf - inf.
            s.ok("POST", "/api/inputs", {"port": ports["In/a"], "value": -1e308})
            s.wait_for("a -inf integral and a NaN sum", lambda: {(cols[1], "-inf"), (cols[0], "nan")} <= kinds())
        finally:
            s.stop()


def test_non_finite_parameters_are_told_apart_from_unreadable_ones():
    """A parameter value that is not finite is null, as one the module does not
    give back is, and named in "nonFinite" next to the list it is in: the
    current values of GET /api/params, the defaults of GET /api/info."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("vqfixture_clockonly", wd, "--duration", "600")
        try:
            params = {}
            for p in s.ok("GET", "/api/info")["params"]:
                params.setdefault(p["name"], p)  # the first of two named alike
            gain, vec, bad = (params["vqfixture/" + n] for n in ("Gain/Gain", "Vec/Value", "Bad/Value"))
            assert gain["defaults"] == [None] and gain["nonFinite"] == [[0, "inf"]]
            assert vec["defaults"] == [None, None, 0.1] and vec["nonFinite"] == [[0, "nan"], [1, "-inf"]]
            # Finite defaults keep their list as it was.
            assert "nonFinite" not in params["vqfixture/Mat/Value"] and "nonFinite" not in bad
            # The module's values, read back once it has started.
            d = s.wait_for("the values read back", lambda: (lambda d: d if "nonFinite" in d else None)(s.ok("GET", "/api/params")))
            assert sorted(map(tuple, d["nonFinite"])) == [(gain["index"], 0, "inf"), (vec["index"], 0, "nan"),
                                                          (vec["index"], 1, "-inf")], d
            for p, e, _ in d["nonFinite"]:
                assert d["values"][p][e] is None
            # A value the module does not give back: null, and not named.
            assert d["values"][bad["index"]] == [None]
            # A default that is not finite cannot be written back, and the refusal says so.
            st, r, _ = s.post("/api/params/default", {"param": vec["index"]})
            assert st == 400 and "default of \"vqfixture/Vec/Value\" cannot be written back: its element 0 is nan" in r["error"], r
        finally:
            s.stop()


HISTORY_RUNS = [("engine", []), ("kestrun_b", []), ("velmora_b", ["--sim"])]


@pytest.mark.parametrize("module,args", HISTORY_RUNS, ids=[m for m, _ in HISTORY_RUNS])
def test_a_new_stream_gets_the_last_600_s_at_the_modules_step(module, args):
    """The page offers charts of up to 600 s: a stream opened anew (a reload,
    a reconnect) is sent every row of that time, at the module's own step."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served(module, wd, *args, "--speed", "0", "--duration", "650")
        try:
            info = s.ok("GET", "/api/info")
            assert info["historySeconds"] == 600
            s.wait_for("the run's end", lambda: status(s)["state"] == "ended")
            st = status(s)
            _, rows = read_stream(s, "0", None, to_end=True)
            times = np.array([r[0] for r in rows])
            step = info["baseStep"]
            assert times[-1] == pytest.approx(st["time"])
            # The history holds rows: where the run's ring dropped some (a
            # slow machine, a sanitizer build), its rows reach further back.
            if st["dropped"] == 0:
                assert times[0] == pytest.approx(times[-1] - 600, abs=step / 2), (times[0], times[-1])
            else:
                assert times[0] <= times[-1] - 600 + step / 2, (times[0], times[-1], st["dropped"])
            # Every step of that time, but for rows the run's own ring dropped
            # (as fast as possible on a busy machine), which it counts.
            missing = np.round(np.diff(times) / step) - 1
            assert missing.min() == 0 and missing.sum() <= st["dropped"], (missing.max(), st["dropped"])
            # Full, or holding the whole run when drops left fewer rows.
            assert len(times) == round(600 / step) + 1 or times[0] == 0, (len(times), times[0])
        finally:
            s.stop()


def test_stream_sends_chosen_columns(srv):
    info = srv.ok("GET", "/api/info")
    k = info["columns"].index(info["pose"]["x"])
    st, rows = read_stream(srv, f"{k},{k}", 50)
    assert st == 200
    assert all(len(r) == 2 for r in rows)
    t = [r[0] for r in rows]
    assert all(b > a for a, b in zip(t, t[1:])) or len(set(t)) > 40
    assert read_stream(srv, "99999", 1)[0] == 400
    assert read_stream(srv, "1;2", 1)[0] == 400


def test_hold_an_input_and_give_it_back(srv):
    info = srv.ok("GET", "/api/info")
    (kp,) = [p for p in info["inputs"] if p["name"].endswith("Controller gains/K_p_x")]
    # The pace asked for: real time by default.
    assert info["speed"] == 1
    # Without the simulated vessel no port is the vessel's.
    assert not any(p["vesselDriven"] for p in info["inputs"])
    col = info["columns"].index(kp["column"])
    # What the scenario gives the port.
    st, rows = read_stream(srv, str(col), 5)
    source = rows[-1][1]
    assert source != 2.5
    def since_restore(rows):
        """The rows after the last jump back in time (a restore)."""
        k = max([i for i in range(1, len(rows)) if rows[i][0] < rows[i - 1][0]], default=0)
        return rows[k:]

    def event_time(kind):
        return srv.wait_for(kind, lambda: [e["time"] for e in status(srv)["events"] if e["kind"] == kind])[-1]

    srv.ok("POST", "/api/inputs", {"port": kp["index"], "value": "2.5"})
    srv.wait_for("held", lambda: {"port": kp["index"], "value": 2.5} in status(srv)["held"])
    t_hold = event_time("InputHeld")
    # From the next step on the module gets the held value at every step (the CSV too).
    st, rows = read_stream(srv, str(col), 0, until_time=t_hold + 0.3)
    rows = since_restore(rows)
    after = [r[1] for r in rows if r[0] >= t_hold]
    assert len(after) >= 20 and all(v == 2.5 for v in after), after
    assert [r[1] for r in rows if r[0] < t_hold][-1] == source
    srv.ok("POST", "/api/inputs", {"port": kp["index"], "value": None})
    srv.wait_for("given back", lambda: status(srv)["held"] == [])
    t_free = event_time("InputHeld")
    st, rows = read_stream(srv, str(col), 0, until_time=t_free + 0.3)
    rows = since_restore(rows)
    assert all(r[1] == source for r in rows if r[0] >= t_free)
    for body in ({"port": len(info["inputs"]), "value": 1}, {"port": -1, "value": 1}, {"port": "x", "value": 1},
                 {"port": kp["index"], "value": "abc"}, {"port": kp["index"], "value": "inf"}, {"value": 1}):
        st, data, _ = srv.post("/api/inputs", body)
        assert st == 400 and data["error"], body


# The inputs the simulated vessel writes its pose into before every step.
POSE_PORTS = {"kestrun_b": ["Input/Position and velocities/ x", "Input/Position and velocities/ y",
                            "Input/Position and velocities/ psi"],
              "velmora_b": ["Input/x", "Input/y", "Input/psi"]}


@pytest.mark.parametrize("module", sorted(POSE_PORTS))
def test_a_hold_the_vessel_would_overwrite_is_refused(module):
    """With --sim a hold of a pose input would do nothing (the vessel writes
    the port every step): refused with the reason; another port is held."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served(module, wd, "--sim", "--duration", "600")
        try:
            inputs = {p["name"]: p for p in s.ok("GET", "/api/info")["inputs"]}
            # The info says which they are, for the page to show them off.
            assert sorted(n for n, p in inputs.items() if p["vesselDriven"]) == sorted(POSE_PORTS[module])
            for name in POSE_PORTS[module]:
                st, data, _ = s.post("/api/inputs", {"port": inputs[name]["index"], "value": 1})
                assert st == 400 and data["error"] == f'"{name}" is driven by the simulated vessel', (name, data)
            assert status(s)["held"] == []
            (other,) = [p for n, p in inputs.items() if n.endswith("VSP_on")]
            s.ok("POST", "/api/inputs", {"port": other["index"], "value": 0})
            s.wait_for("held", lambda: status(s)["held"] == [{"port": other["index"], "value": 0}])
        finally:
            assert s.stop() == 0


def test_engine_defaults_are_its_initial_values():
    """The engine has no descriptor sections: its defaults come from its API,
    which holds them only once the module is initialised. They are the values
    the run starts with, and "default" sets a tuned parameter back to them."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("engine", wd, "--duration", "600")
        try:
            params = s.ok("GET", "/api/info")["params"]
            start = s.wait_for("the values the module starts with", lambda: s.ok("GET", "/api/params")["values"])
            assert [p["defaults"] for p in params] == start
            (idle,) = [p for p in params if p["name"] == "engine/idle speed (RPM)"]
            assert idle["defaults"] == [900.0]
            s.ok("POST", "/api/params", {"changes": [{"param": idle["index"], "element": 0, "value": 1200}]})
            wait_value(s, idle["index"], 0, 1200.0)
            s.ok("POST", "/api/params/default", {"param": idle["index"]})
            wait_value(s, idle["index"], 0, 900.0)
        finally:
            assert s.stop() == 0


def test_a_hold_outside_an_integer_ports_range_is_refused():
    """The fixture's int8 port would store 128 as -128: such a hold is refused
    with the port's range, a value in range is held."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("vqfixture", wd, "--duration", "600")
        try:
            (n8,) = [p for p in s.ok("GET", "/api/info")["inputs"] if p["name"] == "In/n8"]
            held = 'input port "In/n8" is int8, which holds the whole numbers -128 to 127'
            for value, problem in ((128, "128 is out of range"), (-129, "-129 is out of range"),
                                   ("1.5", "1.5 is not a whole number")):
                st, data, _ = s.post("/api/inputs", {"port": n8["index"], "value": value})
                assert st == 400 and data["error"] == f"value: {problem}: {held}", (value, data)
            assert status(s)["held"] == []
            s.ok("POST", "/api/inputs", {"port": n8["index"], "value": -128})
            s.wait_for("held", lambda: status(s)["held"] == [{"port": n8["index"], "value": -128}])
        finally:
            assert s.stop() == 0


def test_many_clients_and_a_stalled_one(srv):
    # A client that opens a stream and never reads.
    stalled = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(f"GET /api/stream?cols=1,2,3,4,5,6,7,8,9,10 HTTP/1.1\r\nHost: {srv.hostport}\r\n"
                    f"Authorization: Bearer {srv.token}\r\n\r\n".encode())
    n0 = status(srv)["steps"]
    results, lock = [], threading.Lock()

    def poll():
        for _ in range(20):
            st = srv.get("/api/status")[0]
            with lock:
                results.append(st)

    streams = []

    def stream():
        st, _ = read_stream(srv, "1", 5)
        with lock:
            streams.append(st)

    threads = [threading.Thread(target=poll) for _ in range(30)] + [threading.Thread(target=stream) for _ in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results.count(200) == 600
    # Streams beyond the limit are refused, never queued behind the others.
    assert set(streams) <= {200, 503} and streams.count(200) >= 1
    # The run kept stepping at its pace with all of that going on.
    srv.wait_for("steps go on", lambda: status(srv)["steps"] > n0 + 50)
    stalled.close()


FOREIGN = ["secret.csv", "other.json", "notes.state", "extra.mat", "vqhost-serve.csv.bak"]


def test_only_the_runs_files_are_handed_out(srv):
    # Files that someone else puts into the work directory while the run goes on.
    for name in FOREIGN:
        with open(os.path.join(srv.workdir, name), "w") as f:
            f.write("not the run's\n")
    files = srv.ok("GET", "/api/files")["files"]
    names = [f["name"] for f in files]
    assert "vqhost-serve.csv" in names and len([n for n in names if n.endswith(".mat")]) == 9, names
    # The MAT-files are complete once the run has ended (test_stop_leaves_complete_files); until then they say so.
    assert all(f.get("writing") is (True if f["name"].endswith(".mat") else None) for f in files), files
    for name in FOREIGN:
        assert name not in names
        assert srv.get("/files/" + quote(name))[0] == 404, name
    # The record is written when the run ends (test_stop_leaves_complete_files).
    assert "vqhost-run.json" not in names
    # They stay to the end of the run (test_stop_leaves_complete_files), which
    # takes none of them for its own.


def test_stop_leaves_complete_files(srv):
    srv.ok("POST", "/api/control", {"action": "stop"})
    st = srv.wait_for("ended", lambda: (lambda s: s if s["state"] in ("ended", "failed") else None)(status(srv)))
    assert st["state"] == "ended" and not st["error"], st
    assert srv.post("/api/control", {"action": "pause"})[0] == 409
    assert srv.post("/api/params", {"changes": [{"param": 0, "element": 0, "value": 1}]})[0] == 409
    listed = srv.ok("GET", "/api/files")["files"]
    assert not [f for f in listed if "writing" in f], listed
    files = {f["name"]: f["size"] for f in listed}
    mats = [n for n in files if n.endswith(".mat")]
    assert len(mats) == 9, files
    assert "vqhost-serve.csv" in files and "vqhost-run.json" in files
    assert not set(FOREIGN) & set(files) and os.path.exists(os.path.join(srv.workdir, "secret.csv")), files
    for name in mats + ["vqhost-serve.csv", "vqhost-run.json"]:
        code, body, h = srv.get("/files/" + quote(name))
        assert code == 200 and "attachment" in h["content-disposition"]
        with open(os.path.join(srv.workdir, name), "rb") as f:
            assert body == f.read(), name
    for name in mats:
        m = scipy.io.loadmat(os.path.join(srv.workdir, name))
        arrays = [v for k, v in m.items() if not k.startswith("__")]
        assert len(arrays) == 1
        a = arrays[0]
        # One column per step taken; the time row goes forward by the base step
        # except once, back to the snapshot's time at the restore.
        assert a.shape[1] == st["steps"], (name, a.shape, st["steps"])
        d = np.diff(a[0])
        assert np.all(np.isfinite(a)), name
        assert np.count_nonzero(np.abs(d - 0.01) > 1e-9) == 1 and np.count_nonzero(d < 0) == 1, name
    # Nothing outside the run's files is handed out.
    for bad in ("..%2F..%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd", ".vqhost.lock", "nonexistent.mat", "..", "%2E%2E"):
        assert srv.get("/files/" + bad)[0] == 404, bad
    os.symlink("/etc/passwd", os.path.join(srv.workdir, "link.csv"))
    assert srv.get("/files/link.csv")[0] == 404
    assert srv.stop() == 0


def test_module_error_is_shown_where_the_run_stops():
    with tempfile.TemporaryDirectory() as wd:
        s = Served("vqfixture", wd, "--duration", "600")
        try:
            fail = param_index(s, "Fail/Time")
            s.wait_for("a second of run", lambda: status(s)["time"] > 1.0)
            s.ok("POST", "/api/params", {"changes": [{"param": fail["index"], "element": 0, "value": 0.5}]})
            # "ending" comes first while the files are being closed; wait for the result.
            st = s.wait_for("the run to fail", lambda: (lambda x: x if x["state"] in ("ended", "failed") else None)(status(s)))
            assert st["state"] == "failed", st
            assert st["error"] == "Fixture model failure.", st
            assert "error reported by the module" in st["endReason"]
            # The files are still complete and handed out.
            names = [f["name"] for f in s.ok("GET", "/api/files")["files"]]
            assert "vqfixture_log.mat" in names
            m = scipy.io.loadmat(os.path.join(wd, "vqfixture_log.mat"))
            (a,) = [v for k, v in m.items() if not k.startswith("__")]
            # Every step logged but the failing one, at most.
            assert st["steps"] - 1 <= a.shape[1] <= st["steps"]
        finally:
            # A run that the module ended with an error exits with status 1.
            assert s.stop() == 1


def test_an_apply_the_module_refuses_in_part_takes_none_of_it():
    """The fixture refuses every write of "vqfixture/Bad/Value" (a type it cannot convert): an Apply
    with it is refused whole, the values written before it in the transaction among them (the module
    would apply those as it closes the transaction), and the run goes on; the run record lists only
    the Apply that took effect."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("vqfixture", wd, "--duration", "600")
        try:
            gain = 1  # the first of the two "vqfixture/Gain/Gain"
            vec, bad = param_index(s, "Vec/Value"), param_index(s, "Bad/Value")
            last = status(s)["lastEvent"]
            s.ok("POST", "/api/params", {"changes": [{"param": vec["index"], "element": 0, "value": 5},
                                                     {"param": bad["index"], "element": 0, "value": 1}]})
            ev = s.wait_for("the refusal", lambda: [e for e in status(s)["events"]
                                                    if e["seq"] > last and e["kind"] in ("Tuned", "Refused")])
            # A later Apply is read back with the values the module holds: none of the refused one.
            s.ok("POST", "/api/params", {"changes": [{"param": gain, "element": 0, "value": 9}]})
            s.wait_for("the later Apply read back", lambda: s.ok("GET", "/api/params")["values"][gain] == [9])
            assert s.ok("GET", "/api/params")["values"][vec["index"]] == vec["defaults"]
            v, b = vec["index"], bad["index"]
            assert [(e["kind"], e["text"]) for e in ev] == [(
                "Refused", f'tune {v}[0]=5;{b}=1: the module refused "{b}=1" (parameter "{bad["name"]}"); '
                "none of the tune took effect")], ev
            s.ok("POST", "/api/control", {"action": "stop"})
            s.wait_for("the end", lambda: status(s)["state"] in ("ended", "failed"))
        finally:
            assert s.stop() == 0
        with open(os.path.join(wd, "vqhost-run.json")) as f:
            applied = json.load(f)["tunes"]["applied"]
        assert len(applied) == 1 and applied[0].startswith(f"{gain}=9 (committed at t = "), applied


@pytest.mark.parametrize("sig", ["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_ends_the_run_with_complete_files(sig):
    import signal
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--duration", "600")
        try:
            s.wait_for("some steps", lambda: status(s)["steps"] > 20)
            # timeout(1) hands the signal on to vqhost.
            s.proc.send_signal(getattr(signal, sig))
            code = s.proc.wait(timeout=60)
            assert code == 128 + getattr(signal, sig), (code, s.proc.stderr.read())
            # The run's end names the signal, as vqhost run's does.
            summary = s.proc.stdout.read()
            assert re.search(r"vqhost serve: \d+ steps, interrupted by signal %d\n" % getattr(signal, sig),
                             summary), summary
            mats = sorted(n for n in os.listdir(wd) if n.endswith(".mat"))
            assert len(mats) == 9
            cols = set()
            for n in mats:
                (a,) = [v for k, v in scipy.io.loadmat(os.path.join(wd, n)).items() if not k.startswith("__")]
                cols.add(a.shape[1])
            assert len(cols) == 1 and cols.pop() > 20
        finally:
            s.stop()


def stop_and_wait(s):
    """The status of `s` once the stop asked for has ended its run."""
    s.ok("POST", "/api/control", {"action": "stop"})
    return s.wait_for("the end", lambda: (lambda x: x if x["state"] in ("ended", "failed") else None)(status(s)),
                      limit=30)


def test_a_slowly_paced_run_takes_commands_and_signals_at_once():
    """At --speed 1e-5 a step lasts 1,000 s: commands, a stop and a signal must
    not wait for the next one, and a command must not hurry it either."""
    import signal
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--speed", "1e-5")
        try:
            s.wait_for("the first step", lambda: status(s)["steps"] >= 1)
            a = param_index(s, "Position and velocities/Constant/Value")
            s.ok("POST", "/api/params", {"changes": [{"param": a["index"], "element": 0, "value": 0.3}]})
            wait_value(s, a["index"], 0, 0.3)
            s.ok("POST", "/api/control", {"action": "pause"})
            s.wait_for("paused", lambda: status(s)["state"] == "paused", limit=30)
            assert status(s)["steps"] == 1
            # A resumed run starts its pace again from the resume.
            s.ok("POST", "/api/control", {"action": "resume"})
            s.wait_for("the step after the resume", lambda: status(s)["steps"] == 2, limit=30)
            s.proc.send_signal(signal.SIGTERM)
            assert s.proc.wait(timeout=30) == 128 + signal.SIGTERM
        finally:
            s.stop()
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--speed", "1e-5")
        try:
            s.wait_for("the first step", lambda: status(s)["steps"] >= 1)
            st = stop_and_wait(s)
            assert st["steps"] == 1 and "stopped" in st["endReason"], st
        finally:
            s.stop()


def test_a_slowly_paced_run_steps_at_once_while_paused():
    """At --speed 1e-5 a step lasts 1,000 s. While paused every step asked for
    is taken at once, not after the rest of the last step's paced time; a
    resume takes the next step at once and paces from there; a pause asked
    for with a step in one go takes that step at once too."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--speed", "1e-5")
        try:
            s.wait_for("the first step", lambda: status(s)["steps"] >= 1)
            s.ok("POST", "/api/control", {"action": "pause"})
            s.wait_for("paused", lambda: status(s)["state"] == "paused", limit=30)
            for n in (2, 3, 4):
                s.ok("POST", "/api/control", {"action": "step"})
                s.wait_for(f"step {n}", lambda: status(s)["steps"] == n, limit=30)
            s.ok("POST", "/api/control", {"action": "resume"})
            s.wait_for("the step after the resume", lambda: status(s)["steps"] == 5, limit=30)
            s.ok("POST", "/api/control", {"action": "pause"})
            s.ok("POST", "/api/control", {"action": "step"})
            s.wait_for("the step asked for with the pause", lambda: status(s)["steps"] == 6, limit=30)
            s.wait_for("paused", lambda: status(s)["state"] == "paused", limit=30)
            st = stop_and_wait(s)
            # The resume took one step, not more.
            assert st["steps"] == 6 and "stopped" in st["endReason"], st
        finally:
            s.stop()


CLI_ERRORS = [
    (["--port", "0"], "port"),
    (["--port", "70000"], "port"),
    (["--port", "x"], "port"),
    (["--speed", "-1"], "speed"),
    (["--speed", "nan"], "speed"),
    # A step that would last longer than a paced step may (about 3 years).
    (["--speed", "1e-300"], "about 3 years"),
    (["--speed", "2", "--realtime"], "one of them"),
    (["--listen", "0.0.0.0"], "one address"),
    # Wildcards in any form the resolver takes, by the address they are.
    (["--listen", "0"], "wildcard"),
    (["--listen", "0.0.0.00"], "wildcard"),
    (["--listen", "::0"], "wildcard"),
    (["--listen", "0:0:0:0:0:0:0:0"], "wildcard"),
    (["--listen", "::ffff:0.0.0.0"], "wildcard"),
    (["--listen", "*"], "nor a host name"),
    (["--listen", "[::1]"], "without brackets"),
    (["--bogus"], "bogus"),
    (["--set", "nonexistent_parameter=1"], "nonexistent_parameter"),
]


def test_listen_address_is_taken_by_what_it_parses_to():
    # 0x7f.1 is 127.0.0.1: loopback, no warning, and the page's Host (the
    # browser writes the address as 127.0.0.1) is the server's own.
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--duration", "600", "--listen", "0x7f.1")
        try:
            assert s.hostport.startswith("0x7f.1:")
            for host in ("0x7f.1", "127.0.0.1", "localhost"):
                st, data, _ = s.get("/api/status", headers={"Host": f"{host}:{s.port}"})
                assert st == 200, (host, st, data)
        finally:
            assert s.stop() == 0
            assert "warning" not in s.proc.stderr.read()


def test_help():
    import subprocess
    from serve_helpers import VQHOST
    p = subprocess.run(["timeout", "60", VQHOST, "serve", "--help"], capture_output=True, text=True)
    assert p.returncode == 0 and p.stdout.startswith("usage: vqhost serve MODULE"), p
    assert "--listen ADDR" in p.stdout and "--speed X" in p.stdout


@pytest.mark.parametrize("args,words", CLI_ERRORS, ids=[" ".join(a) for a, _ in CLI_ERRORS])
def test_command_line_errors(args, words):
    import subprocess
    from serve_helpers import VQHOST, MODULE_DIR
    with tempfile.TemporaryDirectory() as wd:
        p = subprocess.run(["timeout", "60", VQHOST, "serve", os.path.join(MODULE_DIR, "kestrun_a.so"), "--workdir", wd,
                            *args], capture_output=True, text=True)
        assert p.returncode == 2, (p.returncode, p.stderr)
        assert words in p.stderr, p.stderr
        assert "open http" not in p.stdout


def hold_port(reuse_port=False):
    """A socket of another program holding a free port of 127.0.0.1."""
    h = socket.socket()
    if reuse_port:
        h.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    h.bind(("127.0.0.1", 0))
    h.listen()
    return h


@pytest.mark.parametrize("how", ["port in use", "port shared with SO_REUSEPORT", "address not of this machine"])
def test_an_address_that_cannot_be_had_ends_serve_before_the_run(how):
    """Bound before the run: nothing is written, the earlier run's files stay,
    and the message gives the system's reason."""
    with tempfile.TemporaryDirectory() as wd:
        earlier = {"vqhost-run.json": '{"exit_code": 3}\n', "vqhost-serve.csv": "time\n0\n",
                   "snapshot-001.state": "an earlier run's\n"}
        for name, text in earlier.items():
            with open(os.path.join(wd, name), "w") as f:
                f.write(text)
        holder = None
        if how == "address not of this machine":
            args, reason = ["--listen", "192.0.2.1"], os.strerror(errno.EADDRNOTAVAIL)  # TEST-NET-1
        else:
            holder = hold_port(reuse_port="SO_REUSEPORT" in how)
            args, reason = ["--port", str(holder.getsockname()[1])], os.strerror(errno.EADDRINUSE)
        try:
            p = subprocess.run(["timeout", "60", VQHOST, "serve", os.path.join(MODULE_DIR, "velmora_b.so"),
                                "--workdir", wd, "--duration", "5", *args], capture_output=True, text=True)
        finally:
            if holder:
                holder.close()
        assert p.returncode == 1, (p.returncode, p.stdout, p.stderr)
        assert "cannot listen on" in p.stderr and reason in p.stderr, p.stderr
        assert "open http" not in p.stdout, p.stdout
        assert sorted(os.listdir(wd)) == sorted(earlier)
        for name, text in earlier.items():
            with open(os.path.join(wd, name)) as f:
                assert f.read() == text, name


def test_edits_of_one_vector_parameter_at_the_same_moment_are_all_kept():
    """Two requests that change different elements of one parameter, sent at
    once, are both acknowledged and both applied."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("velmora_b", wd, "--sim", "--duration", "600")
        try:
            (wp,) = [p for p in s.ok("GET", "/api/info")["params"] if p["name"].endswith("WP data/Value")]
            k = wp["index"]
            assert wp["width"] >= 4
            for trial in range(8):
                base = s.ok("GET", "/api/params")["values"][k]
                new = [float(trial * 10 + e + 1) * (-1) ** e for e in range(4)]
                bodies = [{"changes": [{"param": k, "element": e, "value": new[e]} for e in (0, 1)]},
                          {"changes": [{"param": k, "element": e, "value": new[e]} for e in (2, 3)]}]
                barrier, codes = threading.Barrier(2), []

                def send(body):
                    barrier.wait()
                    codes.append(s.post("/api/params", body)[0])

                threads = [threading.Thread(target=send, args=(b,)) for b in bodies]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                assert codes == [200, 200], codes
                want = new + base[4:]
                s.wait_for(f"trial {trial}: {want}", lambda: s.ok("GET", "/api/params")["values"][k] == want, limit=10)
        finally:
            assert s.stop() == 0


def test_every_step_asked_for_is_taken():
    """A step asked for right after a pause is taken (after the pause, before
    any other step), and ten in a row are ten steps."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--duration", "600")
        try:
            s.wait_for("some steps", lambda: status(s)["steps"] > 5)

            def settled():
                """The step count once the run has stopped stepping."""
                n = status(s)["steps"]
                while True:
                    time.sleep(0.3)
                    m = status(s)["steps"]
                    if m == n:
                        return n
                    n = m

            for rnd in range(3):
                last = status(s)["lastEvent"]
                assert s.post("/api/control", {"action": "pause"})[0] == 200
                st, data, _ = s.post("/api/control", {"action": "step"})
                assert st == 200, (rnd, data)
                s.wait_for("paused", lambda: status(s)["state"] == "paused")
                n = settled()
                # The one step after the pause: the last row is that of the
                # step the run was about to take when it paused.
                (paused,) = [e for e in s.ok("GET", f"/api/status?since={last}")["events"] if e["kind"] == "Paused"]
                assert abs(status(s)["time"] - paused["time"]) < 1e-9, (rnd, status(s)["time"], paused)
                for _ in range(10):
                    s.ok("POST", "/api/control", {"action": "step"})
                s.wait_for("ten steps", lambda: status(s)["steps"] >= n + 10, limit=10)
                assert settled() == n + 10
                s.ok("POST", "/api/control", {"action": "resume"})
                s.wait_for("running", lambda: status(s)["state"] == "running")
            assert s.post("/api/control", {"action": "step"})[0] == 409
        finally:
            assert s.stop() == 0


def test_snapshots_never_replace_an_earlier_runs_files():
    with tempfile.TemporaryDirectory() as wd:
        earlier = {"snapshot-001.state": "an earlier run's snapshot\n", "snapshot-003.state": "another one\n"}
        for name, text in earlier.items():
            with open(os.path.join(wd, name), "w") as f:
                f.write(text)
        s = Served("kestrun_a", wd, "--duration", "600")
        try:
            names = [s.ok("POST", "/api/snapshot", {})["name"] for _ in range(3)]
            assert names == ["snapshot-002.state", "snapshot-004.state", "snapshot-005.state"], names
            s.wait_for("snapshots written",
                       lambda: [x["name"] for x in s.ok("GET", "/api/files")["snapshots"]] == names)
            listed = [f["name"] for f in s.ok("GET", "/api/files")["files"]]
            assert not set(earlier) & set(listed), listed
            for name, text in earlier.items():
                with open(os.path.join(wd, name)) as f:
                    assert f.read() == text, name
                assert s.post("/api/restore", {"name": name})[0] == 400
        finally:
            assert s.stop() == 0


@pytest.mark.parametrize("how", ["the run ends at once", "the run ends", "shutdown asked for"])
def test_exit_when_done(how):
    with tempfile.TemporaryDirectory() as wd:
        args = {"the run ends at once": ["--speed", "0", "--duration", "0.01"],
                "the run ends": ["--speed", "0", "--duration", "2"],
                "shutdown asked for": ["--duration", "600"]}[how]
        s = Served("kestrun_a", wd, *args, "--exit-when-done")
        try:
            if how == "shutdown asked for":
                s.ok("POST", "/api/shutdown", {})
            assert s.proc.wait(timeout=60) == 0, s.proc.stderr.read()
        finally:
            s.stop()


def test_the_pace_does_not_change_the_files():
    """--speed changes how fast the CSV grows, not what it holds: a run the
    machine cannot keep at its pace (velmora at 1000 x with every signal)
    writes the CSV and the MAT-files of a run as fast as possible."""
    files = []
    for speed in ("0", "1000"):
        wd = tempfile.mkdtemp()
        s = Served("velmora_b", wd, "--sim", "--speed", speed, "--duration", "20", "--exit-when-done")
        try:
            assert s.proc.wait(timeout=60) == 0, s.proc.stderr.read()
            names = sorted(n for n in os.listdir(wd) if n.endswith((".csv", ".mat")))
            assert "vqhost-serve.csv" in names and len(names) == 8, names
            files.append({n: open(os.path.join(wd, n), "rb").read() for n in names})
        finally:
            s.stop()
            shutil.rmtree(wd)
    assert files[0]["vqhost-serve.csv"].count(b"\n") == 2001
    assert files[0] == files[1]


def test_a_restore_while_paused_tells_the_time_restored():
    """Paused, restored, then stepped: the status's time is that of the last
    step taken as restored (a step before the snapshot's time) at once, not
    the time from before the restore until a step comes; the step then takes
    it on by a step."""
    with tempfile.TemporaryDirectory() as wd:
        s = Served("kestrun_a", wd, "--duration", "600")
        try:
            name = s.ok("POST", "/api/snapshot", {})["name"]
            snap = s.wait_for("snapshot written", lambda: s.ok("GET", "/api/files")["snapshots"])[0]
            s.wait_for("time past the snapshot", lambda: status(s)["time"] > snap["time"] + 1)
            s.ok("POST", "/api/control", {"action": "pause"})
            s.wait_for("paused", lambda: status(s)["state"] == "paused")
            last = status(s)["lastEvent"]
            s.ok("POST", "/api/restore", {"name": name})
            s.wait_for("restored", lambda: [e for e in status(s)["events"] if e["seq"] > last and e["kind"] == "Restored"])
            assert status(s)["time"] == pytest.approx(snap["time"] - 0.01, abs=1e-9)
            steps = status(s)["steps"]
            s.ok("POST", "/api/control", {"action": "step"})
            s.wait_for("the step", lambda: status(s)["steps"] == steps + 1)
            s.wait_for("its row", lambda: status(s)["time"] == pytest.approx(snap["time"], abs=1e-9))
        finally:
            assert s.stop() == 0
