"""A scripted HTTP service: answers each request with the next queued response and records exactly
what the client sent, so tests can check requests and outputs byte for byte."""
import http.server
import threading


class ScriptedService:
    def __init__(self):
        self.requests = []
        self.responses = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _serve(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                owner.requests.append({"method": self.command, "path": self.path,
                                       "headers": dict(self.headers.items()), "body": body})
                status, payload, headers = owner.responses.pop(0) if owner.responses else (500, b"", {})
                if isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_DELETE = do_PUT = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def respond(self, status, body="", headers=None):
        self.responses.append((status, body, headers or {}))

    def close(self):
        self.server.shutdown()
        self.server.server_close()
