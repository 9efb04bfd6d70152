#!/usr/bin/python3
"""A UDP endpoint that a test drives step by step, run inside a namespace of the lab.

Reads one JSON command per line on stdin and answers each with one JSON line:
  {"op": "open", "name": N, "bind": "ip:port"}  -> {"local": "ip:port"}  (bind optional)
  {"op": "send", "name": N, "to": "ip:port", "data": TEXT}  -> {"ok": true} | {"error": ..}
  {"op": "recv", "name": N, "timeout": SECONDS}  -> {"from": "ip:port", "data": TEXT}
                                                   | {"timeout": true} | {"error": ..}
TEXT is the datagram's bytes read as Latin-1. The local address of an unbound socket is
learnt by connecting it nowhere in particular: "open" with "toward" (an address) reports
the source address the kernel would use for it.
"""

import json
import socket
import sys

sys.dont_write_bytecode = True  # runs from the source tree
from natcase import address  # noqa: E402


def main():
    sockets = {}
    for line in sys.stdin:
        command = json.loads(line)
        op, name = command["op"], command.get("name", "")
        try:
            if op == "open":
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind(address(command.get("bind", "0.0.0.0:0")))
                sockets[name] = sock
                host, port = sock.getsockname()
                if "toward" in command:  # the source address used toward that peer
                    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    probe.connect(address(command["toward"]))
                    host = probe.getsockname()[0]
                    probe.close()
                answer = {"local": "%s:%d" % (host, port)}
            elif op == "send":
                sockets[name].sendto(command["data"].encode("latin-1"), address(command["to"]))
                answer = {"ok": True}
            elif op == "recv":
                sock = sockets[name]
                sock.settimeout(command.get("timeout", 1.0))
                try:
                    data, source = sock.recvfrom(65535)
                    answer = {"from": "%s:%d" % source, "data": data.decode("latin-1")}
                except socket.timeout:
                    answer = {"timeout": True}
            else:
                answer = {"error": "unknown op %r" % op}
        except OSError as fault:
            answer = {"error": str(fault)}
        print(json.dumps(answer), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
