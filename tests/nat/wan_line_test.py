#!/usr/bin/python3
"""The WAN lab's lines (natlab.py up --wan): the round trip they add, the loss, the rate
and the buffer, with the routers behaving as before. Needs root and the program
wan_link ($NATLAB_WAN_LINK, which CMake passes)."""

import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # the tests run from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from natcase import Agent, natlab, require_root  # noqa: E402

# Sends COUNT datagrams of SIZE bytes to TARGET as fast as it can.
BURST = """
import socket, sys
target, count, size = sys.argv[1].rsplit(":", 1), int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for n in range(count):
    s.sendto(b"%06d" % n + b"x" * (size - 6), (target[0], int(target[1])))
"""


def counters(report):
    """{"up": {...}, "down": {...}} from what a line reported as the lab went down."""
    found = {}
    for line in report.splitlines():
        direction, _, rest = line.partition(":")
        if direction in ("up", "down"):
            found[direction] = {k: int(v) for k, v in (item.split("=") for item in rest.split())}
    return found


class WanLineTest(unittest.TestCase):
    def lab(self, wan):
        lab = natlab.Lab("wl%d%s" % (os.getpid(), wan.split("=")[0][:4]), "two", wan=wan)
        lab.__enter__()
        self.addCleanup(lab.__exit__, None, None, None)
        return lab

    def agent(self, lab, ns):
        agent = Agent(lab, ns)
        self.addCleanup(agent.close)
        return agent

    def test_round_trip_through_a_line_and_the_router_behind_it(self):
        lab = self.lab("rtt=40ms")
        c1 = lab.clients[0]
        inside, outside = self.agent(lab, c1["ns"]), self.agent(lab, lab.pub["ns"])
        server = outside.open("o", bind=lab.pub["ip"] + ":0")
        local = inside.open("s", toward=server)
        started = time.monotonic()
        inside.send("s", server, "ping")
        source, fields = outside.recv("o")
        outside.send("o", source, "pong")
        self.assertEqual(inside.recv("s")[1], ["pong"])
        # Each direction waits half of the round trip; nothing can make it shorter.
        self.assertGreaterEqual(time.monotonic() - started, 0.040)
        self.assertEqual(source, "%s:%s" % (c1["public_ip"], local.rsplit(":", 1)[1]),
                         "masquerading keeps the port behind a line too")
        # Unsolicited datagrams still stop at the router.
        outside.open("o2", bind=lab.pub["ip"] + ":0")
        outside.send("o2", source, "unsolicited")
        self.assertIsNone(inside.recv("s", timeout=0.5))

    def burst(self, wan, count, size):
        """A burst of `count` datagrams from client 1 to the public network through a
        line of `wan`: (how many arrived, the line's counters of the way up)."""
        lab = self.lab(wan)
        outside = self.agent(lab, lab.pub["ns"])
        server = outside.open("o", bind=lab.pub["ip"] + ":0")
        lab.run(lab.clients[0]["ns"], [sys.executable, "-c", BURST, server, str(count), str(size)],
                check=True)
        arrived = 0
        while outside.recv("o", timeout=1.0) is not None:
            arrived += 1
        lab.__exit__(None, None, None)  # the lines report as they stop
        return arrived, counters(lab.line_reports[1])["up"]

    def test_a_line_that_loses_everything_counts_what_it_lost(self):
        arrived, up = self.burst("loss=100%", 20, 100)
        self.assertEqual(arrived, 0)
        self.assertEqual((up["received"], up["lost"], up["sent"]), (20, 20, 0))

    def test_rate_and_buffer_every_packet_sent_or_counted_as_dropped(self):
        # 1 Mbit/s and a buffer of 50 ms: a burst of 40 datagrams of 1,000 bytes (plus
        # 28 bytes of headers) overfills the buffer.
        arrived, up = self.burst("rate=1mbit,queue=50ms", 40, 1000)
        self.assertEqual(up["received"], 40)
        self.assertEqual(up["lost"], 0)
        self.assertGreater(up["queue_drops"], 0)
        self.assertEqual(up["sent"] + up["queue_drops"], 40)
        self.assertEqual(arrived, up["sent"])

if __name__ == "__main__":
    require_root()
    unittest.main()
