#!/usr/bin/python3
"""A NAT laboratory of network namespaces for peer-to-peer tests (run as root).

    natlab.py up --name TAG --layout two|one|three|swarm [--wan SPEC [--wan-link PROGRAM]]
    natlab.py down --name TAG

Layouts:
  two    two clients, each behind a NAT of its own
  one    two clients behind one NAT (the same public address)
  three  three clients, each behind a NAT of its own (benchmarks with two sharing peers)
  swarm  eight clients behind three NATs (3, 3 and 2 clients)

With --wan each router's public side is a line of the lab's own instead of a cable:
SPEC is "rate=100mbit,rtt=40ms,loss=0.5%[,queue=200ms]" (any of them may be left
out; rate in kbit/mbit/gbit or bit, times in ms or us). A wan_link process (the CMake
target tests/support:wan_link; --wan-link or $NATLAB_WAN_LINK names it, else it is
looked for in the build folders) carries every packet between a TUN device "wan" in
the router and a TUN device "wN" in the public namespace, which routes between the
lines. Each direction of each line is shaped to the rate through a drop-tail queue
of `queue` (default 200ms), delayed by half of `rtt` and loses `loss` of its packets:
a server is one line away from a client (one rtt), a peer behind another NAT two
(twice the rtt). When the lab goes down each line reports what it carried and dropped:
`down` prints it, one line per direction ("wanN: up: received=.. sent=.. lost=..
queue_drops=.."), and `Lab.line_reports` holds it. docs/wan-lab.md tells more.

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
   "nats": [{"ns": .., "public_ip": .., "lan_ip": ..}, ...],
   "wan": null | {"rate_bps": .., "rtt_us": .., "loss_ppm": .., "queue_us": ..}}
`up` runs `down` first, and `down` again when it fails half-way. `down` ends the
processes still running inside the lab's namespaces (the tests' servers and clients)
and deletes the namespaces, which takes every link and nftables table in them along.
It is idempotent. The host's own namespace is not touched (links are created inside the
namespaces directly); only `ip netns` keeps its mount points under /run/netns.

As a module: `Lab(tag, layout)` is a context manager around up/down, `lab.spawn(ns,
argv)` / `lab.run(ns, argv)` start a program inside a namespace.
"""

import argparse
import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PUBLIC_IP = "203.0.113.1"
LAYOUTS = {  # clients per NAT
    "two": [1, 1],
    "one": [2],
    "three": [1, 1, 1],
    "swarm": [3, 3, 2],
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
    """Takes lab TAG down; returns what its lines reported as they stopped, {N: text}."""
    for ns in lab_namespaces(tag):
        end_processes(ns)
        ip("netns", "delete", ns, check=False)
    reports = {}
    for n in range(1, 100):
        log = wan_log(tag, n)
        if not os.path.exists(log):
            break
        with open(log) as text:
            reports[n] = text.read()
        os.remove(log)
    return reports


def check_tag(tag):
    # Namespace names become file names under /run/netns.
    if not re.match(r"^[A-Za-z0-9_.]{1,40}$", tag):
        raise ValueError("lab name %r: use letters, digits, '_' and '.'" % tag)


def parse_quantity(text, units, what):
    match = re.match(r"^([0-9]+(?:\.[0-9]+)?)([a-z%]*)$", text.strip().lower())
    if not match or match.group(2) not in units:
        raise ValueError("%s %r: use a number with one of %s" % (what, text, "/".join(sorted(units))))
    return int(round(float(match.group(1)) * units[match.group(2)]))


def parse_wan(spec):
    """The line of "rate=100mbit,rtt=40ms,loss=0.5%,queue=200ms" in plain numbers."""
    wan = {"rate_bps": 0, "rtt_us": 0, "loss_ppm": 0, "queue_us": 200000}
    times = {"ms": 1000, "us": 1, "s": 1000000}
    for item in filter(None, (part.strip() for part in spec.split(","))):
        key, _, value = item.partition("=")
        if key == "rate":
            wan["rate_bps"] = parse_quantity(value, {"bit": 1, "kbit": 10**3, "mbit": 10**6,
                                                     "gbit": 10**9}, "rate")
        elif key == "rtt":
            wan["rtt_us"] = parse_quantity(value, times, "rtt")
        elif key == "queue":
            wan["queue_us"] = parse_quantity(value, times, "queue")
        elif key == "loss":
            wan["loss_ppm"] = parse_quantity(value, {"%": 10**4, "": 10**6}, "loss")
        else:
            raise ValueError("--wan: unknown item %r (rate, rtt, loss, queue)" % key)
    if wan["loss_ppm"] > 10**6:
        raise ValueError("--wan: loss above 100%")
    return wan


def find_wan_link(given):
    if given:
        return given
    if os.environ.get("NATLAB_WAN_LINK"):
        return os.environ["NATLAB_WAN_LINK"]
    found = sorted(glob.glob(os.path.join(ROOT, "build*", "tests", "support", "wan_link")),
                   key=os.path.getmtime, reverse=True)
    if not found:
        raise ValueError("--wan needs the program wan_link: build the target wan_link "
                         "or name it with --wan-link")
    return found[0]


def up(tag, layout, wan=None, wan_link=None):
    """`wan`: None, or a spec string for parse_wan."""
    check_tag(tag)
    if layout not in LAYOUTS:
        raise ValueError("unknown layout %r" % layout)
    line = None
    if wan is not None:
        line = parse_wan(wan)
        line["program"] = find_wan_link(wan_link)
    down(tag)
    try:
        return build(tag, LAYOUTS[layout], line)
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


def wan_log(tag, n):
    return os.path.join("/run", "natlab-%s-wan%d.log" % (tag, n))


def line(tag, pub, nat, n, public_ip, wan):
    """The router's public side as a wan_link line instead of a cable to the bridge; its
    output goes to wan_log(tag, n) until `down` reads it."""
    device = "w%d" % n
    for ns, name in ((nat, "wan"), (pub, device)):
        ip("-n", ns, "tuntap", "add", "dev", name, "mode", "tun")
        # The lab speaks IPv4 only: no router solicitations of the devices' own on the line.
        in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % name, check=False)
    ip("-n", nat, "addr", "add", public_ip + "/24", "dev", "wan")
    ip("-n", nat, "link", "set", "wan", "up")
    ip("-n", pub, "link", "set", device, "up")
    ip("-n", pub, "route", "add", public_ip + "/32", "dev", device, "src", PUBLIC_IP)
    log = wan_log(tag, n)
    with open(log, "w") as out:
        subprocess.Popen(["ip", "netns", "exec", pub, wan["program"],
                          "--home", "%s:wan" % nat, "--public", "%s:%s" % (pub, device),
                          "--rate-bps", str(wan["rate_bps"]),
                          "--delay-us", str(wan["rtt_us"] // 2),
                          "--loss-ppm", str(wan["loss_ppm"]),
                          "--queue-us", str(wan["queue_us"]), "--seed", str(n)],
                         stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log) as text:
            content = text.read()
        if "ready" in content:
            return log
        if "wan_link:" in content:
            break
        time.sleep(0.02)
    raise ValueError("the line of %s did not start: %s" % (nat, content.strip()))


def build(tag, clients_per_nat, wan=None):
    pub = "%s-pub" % tag
    new_ns(pub)
    switch(pub, "pub", PUBLIC_IP + "/24")
    result = {"pub": {"ns": pub, "ip": PUBLIC_IP}, "clients": [], "nats": [], "wan": None}
    if wan is not None:
        # The public namespace routes between the lines.
        in_ns(pub, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        result["wan"] = {key: wan[key] for key in ("rate_bps", "rtt_us", "loss_ppm", "queue_us")}
    client_number = 0
    for n, count in enumerate(clients_per_nat, start=1):
        nat = "%s-nat%d" % (tag, n)
        public_ip = "203.0.113.%d" % (10 + n)
        lan_ip = "10.0.%d.1" % n
        new_ns(nat)
        if wan is None:
            cable(nat, "wan", public_ip + "/24", pub, "pub", "r%d" % n)
        else:
            line(tag, pub, nat, n, public_ip, wan)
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

    def __init__(self, tag, layout, wan=None, wan_link=None):
        self.tag = tag
        self.layout = layout
        self.wan = wan
        self.wan_link = wan_link
        self.info = None
        self.children = []
        self.line_reports = {}  # what each WAN line reported as the lab went down

    def __enter__(self):
        self.info = up(self.tag, self.layout, self.wan, self.wan_link)
        return self

    def __exit__(self, *exc):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        self.line_reports = down(self.tag)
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
    parser.add_argument("--wan", help="a line of the lab's own, e.g. rate=100mbit,rtt=40ms,loss=0.5%%")
    parser.add_argument("--wan-link", help="the wan_link program")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("natlab: needs root (network namespaces and nftables)", file=sys.stderr)
        return 77
    try:
        check_tag(args.name)
        if args.command == "down":
            for n, report in sorted(down(args.name).items()):
                for text in report.splitlines():
                    if text != "ready":
                        print("wan%d: %s" % (n, text))
            return 0
        print(json.dumps(up(args.name, args.layout, args.wan, args.wan_link)), flush=True)
        return 0
    except subprocess.CalledProcessError as fault:
        print("natlab: %s failed: %s" % (" ".join(fault.cmd), (fault.stderr or "").strip()),
              file=sys.stderr)
    except ValueError as fault:
        print("natlab: %s" % fault, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
