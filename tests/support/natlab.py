#!/usr/bin/python3
"""A NAT laboratory of network namespaces for peer-to-peer tests (run as root).

    natlab.py up --name TAG --layout two|one|three
    natlab.py down --name TAG

Layouts:
  two    two clients, each behind a NAT of its own
  one    two clients behind one NAT (the same public address)
  three  three clients, each behind a NAT of its own (benchmarks with two sharing peers)

Namespaces: TAG-pub (the public network: servers run here), TAG-natN (one router per
NAT), TAG-cN (one per client). The public network is the bridge "pub" in TAG-pub with
203.0.113.1/24; router N has "wan" 203.0.113.(10+N)/24 on it and "lan", a bridge with
10.0.N.1/24 for its clients 10.0.N.2, 10.0.N.3, ... (each client's "eth0", default route
via its router). Only documentation and private addresses are used.

Each router behaves as a home router: nftables masquerades what leaves "wan" (the
kernel keeps the source port when it is free, so a client's public port is its own),
and only datagrams of a connection the inside opened (conntrack established/related)
pass inward; unsolicited ones are dropped, also those addressed to the router itself.

`up` prints one JSON object:
  {"pub": {"ns": .., "ip": ..},
   "clients": [{"ns": .., "ip": <private>, "public_ip": <its NAT's public ip>}, ...],
   "nats": [{"ns": .., "public_ip": .., "lan_ip": ..}, ...]}
`up` runs `down` first, and `down` again when it fails half-way. `down` ends the
processes still running inside the lab's namespaces (the tests' servers and clients)
and deletes the namespaces, which takes every link and nftables table in them along.
It is idempotent. The host's own namespace is not touched (links are created inside the
namespaces directly); only `ip netns` keeps its mount points under /run/netns.

As a module: `Lab(tag, layout)` is a context manager around up/down, `lab.spawn(ns,
argv)` / `lab.run(ns, argv)` start a program inside a namespace.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

PUBLIC_IP = "203.0.113.1"
LAYOUTS = {  # clients per NAT
    "two": [1, 1],
    "one": [2],
    "three": [1, 1, 1],
}

ROUTER_RULES = """
table ip natlab {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade
    }
    chain forward {
        type filter hook forward priority filter; policy drop;
        iifname "lan" oifname "wan" accept
        iifname "wan" ct state established,related accept
    }
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" drop
    }
}
"""


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, capture_output=True, text=True)


def in_ns(ns, *argv, check=True, stdin=None):
    return subprocess.run(["ip", "netns", "exec", ns] + list(argv), check=check,
                          capture_output=True, text=True, input=stdin)


def lab_namespaces(tag):
    """The namespaces of lab TAG that exist now."""
    pattern = re.compile(r"^%s-(pub|nat\d+|c\d+)$" % re.escape(tag))
    listing = ip("netns", "list", check=False).stdout
    names = [line.split()[0] for line in listing.splitlines() if line.strip()]
    return [name for name in names if pattern.match(name)]


def end_processes(ns):
    """Ends what still runs inside `ns`: it would keep the namespace alive unseen."""
    def pids():
        out = ip("netns", "pids", ns, check=False).stdout
        return [int(p) for p in out.split() if p.isdigit()]

    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 3.0)):
        running = pids()
        if not running:
            return
        for pid in running:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while pids() and time.monotonic() < deadline:
            time.sleep(0.05)


def down(tag):
    for ns in lab_namespaces(tag):
        end_processes(ns)
        ip("netns", "delete", ns, check=False)


def check_tag(tag):
    # Namespace names become file names under /run/netns.
    if not re.match(r"^[A-Za-z0-9_.]{1,40}$", tag):
        raise ValueError("lab name %r: use letters, digits, '_' and '.'" % tag)


def up(tag, layout):
    check_tag(tag)
    if layout not in LAYOUTS:
        raise ValueError("unknown layout %r" % layout)
    down(tag)
    try:
        return build(tag, LAYOUTS[layout])
    except BaseException:
        down(tag)
        raise


def new_ns(name):
    ip("netns", "add", name)
    ip("-n", name, "link", "set", "lo", "up")


def switch(ns, bridge, address):
    """A bridge in `ns` that holds `address` (ip/prefix): one segment of the lab."""
    ip("-n", ns, "link", "add", bridge, "type", "bridge")
    ip("-n", ns, "addr", "add", address, "dev", bridge)
    ip("-n", ns, "link", "set", bridge, "up")


def cable(ns, device, address, switch_ns, bridge, port):
    """A veth from `device` (with `address`) in `ns` to port `port` of `bridge`."""
    ip("-n", ns, "link", "add", device, "type", "veth", "peer", "name", port,
       "netns", switch_ns)
    ip("-n", switch_ns, "link", "set", port, "master", bridge)
    ip("-n", switch_ns, "link", "set", port, "up")
    ip("-n", ns, "addr", "add", address, "dev", device)
    ip("-n", ns, "link", "set", device, "up")


def build(tag, clients_per_nat):
    pub = "%s-pub" % tag
    new_ns(pub)
    switch(pub, "pub", PUBLIC_IP + "/24")
    result = {"pub": {"ns": pub, "ip": PUBLIC_IP}, "clients": [], "nats": []}
    client_number = 0
    for n, count in enumerate(clients_per_nat, start=1):
        nat = "%s-nat%d" % (tag, n)
        public_ip = "203.0.113.%d" % (10 + n)
        lan_ip = "10.0.%d.1" % n
        new_ns(nat)
        cable(nat, "wan", public_ip + "/24", pub, "pub", "r%d" % n)
        switch(nat, "lan", lan_ip + "/24")
        in_ns(nat, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # Where the host has bridge netfilter loaded, frames between two clients on the
        # LAN switch would meet the router's forward rules; a switch does not filter.
        in_ns(nat, "sh", "-c", "f=/proc/sys/net/bridge/bridge-nf-call-iptables; "
              "[ ! -e $f ] || echo 0 > $f")
        in_ns(nat, "nft", "-f", "-", stdin=ROUTER_RULES)
        result["nats"].append({"ns": nat, "public_ip": public_ip, "lan_ip": lan_ip})
        for k in range(count):
            client_number += 1
            client = "%s-c%d" % (tag, client_number)
            private_ip = "10.0.%d.%d" % (n, 2 + k)
            new_ns(client)
            cable(client, "eth0", private_ip + "/24", nat, "lan", "l%d" % client_number)
            ip("-n", client, "route", "add", "default", "via", lan_ip)
            result["clients"].append({"ns": client, "ip": private_ip, "public_ip": public_ip})
    return result


class Lab:
    """with Lab("tag", "two") as lab: ... -- the lab is taken down on every way out."""

    def __init__(self, tag, layout):
        self.tag = tag
        self.layout = layout
        self.info = None
        self.children = []

    def __enter__(self):
        self.info = up(self.tag, self.layout)
        return self

    def __exit__(self, *exc):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        down(self.tag)
        return False

    @property
    def pub(self):
        return self.info["pub"]

    @property
    def clients(self):
        return self.info["clients"]

    def spawn(self, ns, argv, **popen):
        """Starts `argv` inside namespace `ns`; it is killed when the lab goes down."""
        child = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **popen)
        self.children.append(child)
        return child

    def run(self, ns, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", ns] + list(argv), **kwargs)


def main():
    parser = argparse.ArgumentParser(description="NAT laboratory of network namespaces",
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__)
    parser.add_argument("command", choices=["up", "down"])
    parser.add_argument("--name", required=True)
    parser.add_argument("--layout", default="two", choices=sorted(LAYOUTS))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("natlab: needs root (network namespaces and nftables)", file=sys.stderr)
        return 77
    try:
        check_tag(args.name)
        if args.command == "down":
            down(args.name)
            return 0
        print(json.dumps(up(args.name, args.layout)), flush=True)
        return 0
    except subprocess.CalledProcessError as fault:
        print("natlab: %s failed: %s" % (" ".join(fault.cmd), (fault.stderr or "").strip()),
              file=sys.stderr)
    except ValueError as fault:
        print("natlab: %s" % fault, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
