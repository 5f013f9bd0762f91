"""Stand-in for the backend's sign-csr endpoint, for the enrollment unit tests.

POST /certificates/sign-csr signs the CSR of the JSON body with a test CA (the real openssl) and
answers {"success":true,"certificate":...,"caCertificate":...}. Control endpoints:
  POST /_script   {"mode":"sign"}                       sign (the default)
                  {"mode":"other-key"}                  sign a certificate for an unrelated key
                  {"mode":"raw","status":N,"body":"..."} answer verbatim (text/plain unless JSON)
                  {"mode":"hang"}                        never answer within the client's limit
  GET  /_requests the recorded sign-csr requests: [{"path","headers","body"}]
  POST /_clear    forget the recorded requests
Prints its port on the first line of stdout; the CA certificate is <workdir>/ca.crt.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WORK = tempfile.mkdtemp(prefix="csr-server-")
CA_KEY = os.path.join(WORK, "ca.key")
CA_CRT = os.path.join(WORK, "ca.crt")
OTHER_KEY = os.path.join(WORK, "other.key")
LOCK = threading.Lock()
STATE = {"script": {"mode": "sign"}, "requests": [], "serial": 1}


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def setup():
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", CA_KEY, "-out", CA_CRT,
            "-days", "2", "-subj", "/CN=Orvella Test CA")
    openssl("genrsa", "-out", OTHER_KEY, "2048")


def sign(csr_pem, other_key):
    with LOCK:
        STATE["serial"] += 1
        serial = STATE["serial"]
    csr_path = os.path.join(WORK, f"req-{serial}.csr")
    crt_path = os.path.join(WORK, f"req-{serial}.crt")
    if other_key:
        openssl("req", "-new", "-key", OTHER_KEY, "-subj", "/CN=someone-else", "-out", csr_path)
    else:
        with open(csr_path, "w") as f:
            f.write(csr_pem)
    openssl("x509", "-req", "-in", csr_path, "-CA", CA_CRT, "-CAkey", CA_KEY, "-set_serial", str(serial),
            "-days", "2", "-out", crt_path)
    with open(crt_path) as f:
        return f.read()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace")

    def _send(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self._send(200, json.dumps(STATE["requests"]))
        else:
            self._send(404, "not found", "text/plain")

    def do_POST(self):
        body = self._body()
        if self.path == "/_script":
            with LOCK:
                STATE["script"] = json.loads(body)
            return self._send(200, "{}")
        if self.path == "/_clear":
            with LOCK:
                STATE["requests"].clear()
            return self._send(200, "{}")
        if self.path != "/certificates/sign-csr":
            return self._send(404, "not found", "text/plain")
        with LOCK:
            STATE["requests"].append({"path": self.path, "headers": dict(self.headers.items()), "body": body})
            script = dict(STATE["script"])
        mode = script.get("mode", "sign")
        if mode == "raw":
            text = script.get("body", "")
            try:
                json.loads(text)
                ctype = "application/json"
            except ValueError:
                ctype = "text/plain"
            return self._send(script.get("status", 200), text, ctype)
        if mode == "hang":
            time.sleep(script.get("seconds", 5))
            return self._send(200, "{}")
        try:
            csr = json.loads(body)["csr"]
            cert = sign(csr, mode == "other-key")
        except (ValueError, KeyError, subprocess.CalledProcessError) as e:
            return self._send(200, json.dumps({"success": False, "error": f"cannot sign: {e}"}))
        with open(CA_CRT) as f:
            ca = f.read()
        self._send(200, json.dumps({"success": True, "certificate": cert, "caCertificate": ca}))


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    setup()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    print(CA_CRT, flush=True)
    try:
        server.serve_forever()
    finally:
        subprocess.run(["rm", "-rf", WORK])


if __name__ == "__main__":
    sys.exit(main())
