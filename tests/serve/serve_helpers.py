"""Starting `vqhost serve` for a test and talking to it over HTTP with full
control of the request headers (http.client, no cookies kept)."""
import http.client
import json
import os
import re
import subprocess
import time
import urllib.parse

VQHOST = os.environ.get("VQHOST", "")
MODULE_DIR = os.environ.get("VQ_MODULE_DIR", "")


class Served:
    """A vqhost serve process on 127.0.0.1 and a free port; stops by itself
    after `lifetime` seconds (timeout(1)) if a test does not stop it first."""

    def __init__(self, module, workdir, *args, lifetime=240):
        self.workdir = workdir
        self.proc = subprocess.Popen(
            ["timeout", "-s", "TERM", str(lifetime), VQHOST, "serve", os.path.join(MODULE_DIR, module + ".so"),
             "--workdir", workdir, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.banner = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("vqhost serve ended before it served: " + self.proc.stderr.read())
            self.banner.append(line)
            m = re.match(r"open (http://([^/]+)/\?token=([0-9a-f]+))", line)
            if m:
                self.url, self.hostport, self.token = m.group(1), m.group(2), m.group(3)
                break
        self.host, port = self.hostport.rsplit(":", 1)
        self.port = int(port)

    def request(self, method, path, body=None, headers=None, token=True, raw=None):
        """(status, parsed JSON or bytes, response headers)."""
        h = {"Host": self.hostport}
        if token:
            h["Authorization"] = "Bearer " + self.token
        if body is not None:
            raw = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for k, v in h.items():
                c.putheader(k, v)
            if raw is not None:
                c.putheader("Content-Length", str(len(raw)))
            c.endheaders()
            if raw is not None:
                c.send(raw)
            r = c.getresponse()
            data = r.read()
            hdrs = {k.lower(): v for k, v in r.getheaders()}
        finally:
            c.close()
        if hdrs.get("content-type", "").startswith("application/json"):
            data = json.loads(data)
        return r.status, data, hdrs

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body, **kw):
        return self.request("POST", path, body=body, **kw)

    def ok(self, method, path, body=None):
        status, data, _ = self.request(method, path, body=body)
        assert status == 200, (path, status, data)
        return data

    def wait_for(self, what, check, limit=60.0):
        """Polls `check()` until it returns something true, for at most `limit`
        seconds (a bound on a hung server, not a measurement)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            v = check()
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("gave up waiting for " + what)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.request("POST", "/api/shutdown", body={})
            except OSError:
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def quote(name):
    return urllib.parse.quote(name, safe="")
