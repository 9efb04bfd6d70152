#!/usr/bin/python3
"""The vendor's P2P rendezvous server, simulated for tests: introduces clients of the
same package to each other over UDP so that they can punch holes through their NATs.

Usage:
    rendezvous_server.py --host IP --port 0 [--record FILE] [--forget-after SECONDS]

Binds IP (port 0: the kernel picks one) and prints "listening on <IP>:<port>" as its
first line of output. Python 3 standard library only.

Wire format: one datagram per message, text fields separated by TAB, the message name
first; addresses are "ip:port"; a peer string is "public;local"; block id lists are
written as a space before each decimal id.

Messages it takes, and what it does:
  LOGIN                         -> "WELCOME" TAB <source address> TAB <token> TAB <n>
                                   n is the client's serial number (1, 2, ...). A login
                                   from an address that already has a client replaces it
                                   (and its shares: a client that logs in again announces
                                   what it holds anew).
  HEART_BEAT <token>            no answer; refreshes the client and takes the datagram's
                                source as its public address.
  SHARE_RSRC <token> <key> FULL | PARTIAL [<TAB> ids]
                                -> "SHARE_RSRC_RES" TAB "OK". The ids of one client add up
                                per key (each call announces only its new blocks); FULL
                                marks the whole file.
  QUERY_RSRC <key> <block id>   -> "QUERY_RSRC_RES" then one field per client that holds
                                the block (FULL, or PARTIAL with the id among its ids).
                                Each field is "public;local". The local half is the
                                public address again: nothing a client sends the server
                                names its main socket's local address. Queries come from a
                                fresh socket and carry no token, so the requester is left
                                out only when it queries from its main socket; the client
                                filters its own public address itself.
  MAKE_HOLE <local> <target public>
                                forwards "MAKE_HOLE" TAB "<source>;<local>" to the target's
                                main socket, where <source> is the address the request came
                                from (the requester's session socket); "<source>" alone
                                when <local> is no address (e.g. ":4000"). An unknown
                                target gets nothing. The request is remembered for 60 s.
  FIN_HOLE <requester public>   sent by the target from its accept socket once it has sent
                                its hole-punching burst: forwards "FIN_HOLE" TAB <source>
                                (the accept socket as this server sees it, i.e. the hole
                                the requester must connect to) to the requester, but only
                                when that requester asked for a hole within 60 s to a
                                target behind the sender's IP address, so a forged FIN_HOLE
                                cannot steer a session to a third party.
  MSG_DUMMY                     no answer (clients send it to open a local port).

A message with a token this server does not know (HEART_BEAT, SHARE_RSRC) is answered
with "WELCOME" TAB "UNKNOW_PEER": the client then logs in again.

Forgetting clients (tests of re-login):
  - SIGUSR1 forgets every client.
  - A datagram "FORGET" [TAB <public address or token>] from a loopback source address
    (127.0.0.0/8; from anywhere else it is recorded and dropped) forgets that client, or
    every client without a field, and is answered "FORGET_RES" TAB <number forgotten>.
    To reach a server bound to another address of the same host, bind the sending socket
    to 127.0.0.1 first.
  - --forget-after SECONDS forgets a client that has sent no HEART_BEAT (or anything else
    with its token) for that long; 0 (the default) never does.

Anything else, and every malformed message (missing fields, numbers or addresses that do
not parse), is recorded and dropped; no datagram stops the server.

With --record FILE every datagram is appended to FILE as one JSON object per line before
any answer leaves: {"time": <Unix seconds>, "source": "ip:port", "message": <name>,
"fields": [...], "sent": [{"to": "ip:port", "data": <text>}...]} plus "error" for a
dropped malformed message. Bytes are read as Latin-1, so every datagram maps to text.
"""

import argparse
import ipaddress
import json
import secrets
import signal
import socket
import sys
import time
import traceback

MAX_DATAGRAM = 65535
HOLE_REQUEST_SECONDS = 60.0


class Malformed(Exception):
    """A datagram whose fields do not fit its message; it is recorded and dropped."""


def parse_address(text):
    """(ip, port) from "a.b.c.d:port", or Malformed."""
    host, sep, port = text.rpartition(":")
    try:
        if not sep or not port.isdigit():
            raise ValueError(text)
        ip = str(ipaddress.IPv4Address(host))
        number = int(port)
        if not 0 < number < 65536:
            raise ValueError(text)
    except ValueError:
        raise Malformed("bad address %r" % text) from None
    return ip, number


def format_address(address):
    return "%s:%d" % address


def parse_ids(text):
    """Block ids from " 1 2 3" (a space before each decimal id)."""
    ids = set()
    for word in text.split(" "):
        if word == "":
            continue
        if not word.isdigit() or len(word) > 9:
            raise Malformed("bad block id %r" % word)
        ids.add(int(word))
    return ids


def need(fields, count, message):
    if len(fields) < count:
        raise Malformed("%s needs %d fields" % (message, count))


class Client:
    def __init__(self, token, number, address):
        self.token = token
        self.number = number
        self.address = address  # the main socket, as this server sees it
        self.last_seen = time.monotonic()
        self.shares = {}  # file key -> None (the whole file) or set of block ids

    def holds(self, key, block_id):
        if key not in self.shares:
            return False
        ids = self.shares[key]
        return ids is None or block_id in ids


class Rendezvous:
    def __init__(self, sock, record, forget_after):
        self.sock = sock
        self.record_path = record
        self.forget_after = forget_after
        self.clients = {}  # token -> Client
        self.serial = 0
        self.hole_requests = {}  # requester address -> (target address, monotonic time)
        self.sent = []

    # --- state ---

    def client_by_token(self, token):
        self.expire()
        client = self.clients.get(token)
        if client is not None:
            client.last_seen = time.monotonic()
        return client

    def client_at(self, address):
        for client in self.clients.values():
            if client.address == address:
                return client
        return None

    def expire(self):
        if self.forget_after <= 0:
            return
        limit = time.monotonic() - self.forget_after
        for token in [t for t, c in self.clients.items() if c.last_seen < limit]:
            del self.clients[token]

    def forget(self, which=None):
        """Forgets the client with this token or public address (all without one)."""
        if which is None:
            count = len(self.clients)
            self.clients.clear()
            return count
        gone = [t for t, c in self.clients.items()
                if t == which or format_address(c.address) == which]
        for token in gone:
            del self.clients[token]
        return len(gone)

    # --- wire ---

    def send(self, address, fields):
        data = "\t".join(fields)
        self.sent.append({"to": format_address(address), "data": data})

    def flush(self):
        """Sends what the last message produced (after it was recorded)."""
        for item in self.sent:
            try:
                self.sock.sendto(item["data"].encode("latin-1"), parse_address(item["to"]))
            except OSError:
                pass  # an unreachable client must not stop the server
        self.sent = []

    def write_record(self, entry):
        if not self.record_path:
            return
        line = json.dumps(entry, separators=(",", ":"))
        with open(self.record_path, "a", encoding="utf-8") as handle:
            handle.write(line + "\n")
            handle.flush()

    def handle(self, data, source):
        text = data.decode("latin-1")
        name, _, rest = text.partition("\t")
        name = name[:50]
        fields = rest.split("\t") if rest else []
        entry = {"time": time.time(), "source": format_address(source),
                 "message": name, "fields": fields}
        self.sent = []
        try:
            handler = getattr(self, "on_" + name, None) if name.isupper() else None
            if handler is None:
                raise Malformed("unknown message")
            handler(source, fields)
        except Malformed as fault:
            self.sent = []
            entry["error"] = str(fault)
        entry["sent"] = list(self.sent)
        self.write_record(entry)
        self.flush()

    # --- messages ---

    def on_LOGIN(self, source, fields):
        for token in [t for t, c in self.clients.items() if c.address == source]:
            del self.clients[token]
        self.serial += 1
        client = Client(secrets.token_hex(8), self.serial, source)
        self.clients[client.token] = client
        self.send(source, ["WELCOME", format_address(source), client.token, str(client.number)])

    def unknown_peer(self, source):
        self.send(source, ["WELCOME", "UNKNOW_PEER"])

    def on_HEART_BEAT(self, source, fields):
        need(fields, 1, "HEART_BEAT")
        client = self.client_by_token(fields[0])
        if client is None:
            self.unknown_peer(source)
            return
        client.address = source

    def on_SHARE_RSRC(self, source, fields):
        need(fields, 3, "SHARE_RSRC")
        token, key, kind = fields[0], fields[1], fields[2]
        if not key:
            raise Malformed("empty file key")
        if kind == "FULL":
            ids = None
        elif kind == "PARTIAL":
            ids = parse_ids(fields[3]) if len(fields) > 3 else set()
        else:
            raise Malformed("share kind %r" % kind)
        client = self.client_by_token(token)
        if client is None:
            self.unknown_peer(source)
            return
        held = client.shares.get(key, set())
        if ids is None or held is None:
            client.shares[key] = None
        else:
            client.shares[key] = held | ids
        self.send(source, ["SHARE_RSRC_RES", "OK"])

    def on_QUERY_RSRC(self, source, fields):
        need(fields, 2, "QUERY_RSRC")
        key, block = fields[0], fields[1]
        if not block.isdigit() or len(block) > 9:
            raise Malformed("bad block id %r" % block)
        self.expire()
        peers = ["%s;%s" % (format_address(c.address), format_address(c.address))
                 for c in sorted(self.clients.values(), key=lambda c: c.number)
                 if c.address != source and c.holds(key, int(block))]
        self.send(source, ["QUERY_RSRC_RES"] + peers)

    def on_MAKE_HOLE(self, source, fields):
        need(fields, 2, "MAKE_HOLE")
        target_address = parse_address(fields[1])
        # A client that could not learn its local IP sends ":port"; its peer string
        # is then the public address alone.
        try:
            peer = "%s;%s" % (format_address(source), format_address(parse_address(fields[0])))
        except Malformed:
            peer = format_address(source)
        self.expire()
        target = self.client_at(target_address)
        if target is None:
            return
        self.hole_requests[source] = (target_address, time.monotonic())
        self.send(target.address, ["MAKE_HOLE", peer])

    def on_FIN_HOLE(self, source, fields):
        need(fields, 1, "FIN_HOLE")
        requester = parse_address(fields[0])
        now = time.monotonic()
        for address in [a for a, (_, t) in self.hole_requests.items()
                        if now - t > HOLE_REQUEST_SECONDS]:
            del self.hole_requests[address]
        request = self.hole_requests.get(requester)
        if request is None or request[0][0] != source[0]:
            return
        self.send(requester, ["FIN_HOLE", format_address(source)])

    def on_MSG_DUMMY(self, source, fields):
        pass

    def on_FORGET(self, source, fields):
        if not ipaddress.IPv4Address(source[0]).is_loopback:
            raise Malformed("FORGET from a non-loopback address")
        count = self.forget(fields[0] if fields else None)
        self.send(source, ["FORGET_RES", str(count)])


def main():
    parser = argparse.ArgumentParser(description="Simulated P2P rendezvous server",
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", default="")
    parser.add_argument("--forget-after", type=float, default=0.0)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    # The short timeout lets a forget request by signal take effect without traffic.
    sock.settimeout(0.2)
    server = Rendezvous(sock, args.record, args.forget_after)
    # The handler may run in the middle of a message: it only raises a flag, and the
    # loop forgets between messages.
    forget_all = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: forget_all.append(True))
    print("listening on %s:%d" % (args.host, sock.getsockname()[1]), flush=True)
    def forget_if_asked():
        if forget_all:
            forget_all.clear()
            server.forget()

    try:
        while True:
            forget_if_asked()
            try:
                data, source = sock.recvfrom(MAX_DATAGRAM)
            except OSError:
                continue  # the timeout, or an ICMP error reported for an earlier send
            forget_if_asked()
            try:
                server.handle(data, source)
            except Exception:  # noqa: BLE001 - a fault of ours must not end the server
                traceback.print_exc()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
