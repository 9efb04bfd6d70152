"""What the rendezvous and NAT-lab tests share: the rendezvous server as a child
process, UDP agents inside namespaces, and the skip rule for tests that need root."""

import json
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the tests run from the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RENDEZVOUS = os.path.join(ROOT, "tools", "vendor-sim", "rendezvous_server.py")
AGENT = os.path.join(HERE, "udp_agent.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import natlab  # noqa: E402

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def require_root():
    if os.geteuid() != 0:
        print("SKIPPED: the NAT lab needs root (network namespaces, nftables)", flush=True)
        sys.exit(SKIP)


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


class Rendezvous:
    """The simulated rendezvous server; `prefix` runs it inside a namespace."""

    def __init__(self, host="127.0.0.1", prefix=(), extra=()):
        self.folder = tempfile.TemporaryDirectory(prefix="rendezvous-")
        self.record_path = os.path.join(self.folder.name, "record.jsonl")
        self.process = subprocess.Popen(
            list(prefix) + [sys.executable, RENDEZVOUS, "--host", host, "--port", "0",
                            "--record", self.record_path] + list(extra),
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        prefix_text = "listening on %s:" % host
        if not line.startswith(prefix_text):
            self.stop()
            raise RuntimeError("rendezvous server did not start: %r" % line)
        self.address = "%s:%s" % (host, line[len(prefix_text):])

    def records(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.folder.cleanup()


class Agent:
    """A UDP endpoint inside namespace `ns` (or here, without one) driven step by step."""

    def __init__(self, lab=None, ns=None):
        argv = [sys.executable, AGENT]
        popen = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if lab is not None:
            self.process = lab.spawn(ns, argv, **popen)
        else:
            self.process = subprocess.Popen(argv, **popen)

    def call(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("UDP agent ended")
        return json.loads(line)

    def open(self, name, bind="0.0.0.0:0", toward=None):
        command = {"op": "open", "name": name, "bind": bind}
        if toward:
            command["toward"] = toward
        return self.call(**command)["local"]

    def send(self, name, to, *fields):
        answer = self.call(op="send", name=name, to=to, data="\t".join(fields))
        if "error" in answer:
            raise RuntimeError("send failed: %s" % answer["error"])

    def recv(self, name, timeout=2.0):
        """(source, fields) of the next datagram, or None when none came in time."""
        answer = self.call(op="recv", name=name, timeout=timeout)
        if answer.get("timeout"):
            return None
        if "error" in answer:
            raise RuntimeError("recv failed: %s" % answer["error"])
        return answer["from"], answer["data"].split("\t")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(5)
        self.process.stdout.close()
