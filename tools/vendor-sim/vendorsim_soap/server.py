"""The HTTP side of the SOAP services: POST at the service paths of services.py, and
the download reports POSTed at /report/<name> (the address resources.py publishes)."""

import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from . import envelope, services
from .file_lists import FileLists
from .resources import Resources
from .sessions import Sessions

# Where the download reports arrive, and what the server answers to each.
REPORT_PATH = "/report/"
REPORT_ANSWER = b'{"result":"ok"}'


def _read_chunked(stream):
    body = b""
    while True:
        size_line = stream.readline()
        if not size_line:
            break
        size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
        if size == 0:
            while stream.readline() not in (b"\r\n", b"\n", b""):
                pass  # trailers
            break
        body += stream.read(size)
        stream.readline()
    return body


class SoapHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VendorSim/1"

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def _body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return _read_chunked(self.rfile)
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))

    def _send(self, status, body, content_type="text/xml; charset=utf-8", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self):
        body = self._body()
        # Through a proxy the request line may carry the absolute URI.
        path = urlsplit(self.path).path if "://" in self.path else self.path.split("?", 1)[0]
        if path.startswith(REPORT_PATH):
            self._report(path, body)
            return
        entry = {
            "target": self.path,
            "path": path,
            "http_version": self.request_version,
            "soap_action": self.headers.get("SOAPAction"),
            "cookie": self.headers.get("Cookie"),
            "content_type": self.headers.get("Content-Type"),
            "bytes": len(body),
        }
        operations = services.operations_of(path)
        try:
            request = envelope.parse_request(body)
        except envelope.BadRequest as error:
            entry["error"] = str(error)
            self.server.recorder.write(entry)
            self._send(400, str(error).encode("utf-8"), "text/plain")
            return
        entry.update(request)
        operation = request["operation"]
        if operations is None or operation not in operations:
            entry["error"] = "unknown operation"
            self.server.recorder.write(entry)
            self._send(500, envelope.fault({"code": "Client", "string": "unknown operation " + operation}))
            return
        answer, number = self.server.scenario.next_answer(operation)
        rejected = self.server.sessions.check(operation, request["header"])
        if rejected is not None:
            answer = rejected
        elif not self.server.scenario.has_entry(operation):
            for service in self.server.handlers:
                if service.handles(operation):
                    answer = service.answer(operation, request["body"])
                    break
        entry["call"] = number
        entry["answer_cookies"] = self._cookies(answer)
        self.server.recorder.write(entry)
        self._answer(operation, request["operation_ns"], answer)

    def _report(self, path, body):
        """Records a download report with everything a test checks: its headers (the
        signature among them) and its body as sent, then acknowledges it."""
        self.server.recorder.write({
            "target": self.path,
            "path": path,
            "http_version": self.request_version,
            "body": body.decode("utf-8", errors="replace"),
            "headers": [[name, value] for name, value in self.headers.items()],
            "client_sign_str": self.headers.get("ClientSignStr"),
            "content_type": self.headers.get("Content-Type"),
            "content_length": self.headers.get("Content-Length"),
            "bytes": len(body),
        })
        self._send(200, REPORT_ANSWER, "application/json;charset=utf-8")

    @staticmethod
    def _cookies(answer):
        cookies = answer.get("set_cookie", [])
        return [cookies] if isinstance(cookies, str) else list(cookies)

    def _answer(self, operation, namespace, answer):
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            return
        extra = [("Set-Cookie", cookie) for cookie in self._cookies(answer)]
        if "http_status" in answer:
            self._send(int(answer["http_status"]), answer.get("body", "").encode("utf-8"),
                       "text/html; charset=utf-8", extra)
        elif "fault" in answer:
            details = answer["fault"]
            content_type = ("application/soap+xml; charset=utf-8" if details.get("soap") == "1.2"
                            else "text/xml; charset=utf-8")
            self._send(500, envelope.fault(details), content_type, extra)
        else:
            fields = {"return": answer.get("return")}
            self._send(200, envelope.answer(operation, answer.get("namespace", namespace), fields),
                       extra=extra)


class SoapServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, scenario, recorder, scheme="http"):
        super().__init__(("127.0.0.1", port), SoapHandler)
        self.scenario = scenario
        self.recorder = recorder
        self.sessions = Sessions(scenario.data)
        # The server's own services, asked in this order for an operation that the
        # scenario does not answer itself.
        self.handlers = [self.sessions, FileLists(scenario.data), Resources(scenario.data, self.server_address[1], scheme)]
