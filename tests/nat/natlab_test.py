#!/usr/bin/python3
"""The NAT lab as peer-to-peer clients meet it: routers that keep ports and drop what
nobody asked for, hole punching through two NATs with the rendezvous server, the local
path behind one NAT, and a lab that leaves nothing behind. Needs root."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # the tests run from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from natcase import Agent, Rendezvous, natlab, require_root  # noqa: E402

NATLAB = natlab.__file__
KEY = "0123456789abcdef0123456789abcdef"


def tag(suffix):
    return "nt%d%s" % (os.getpid(), suffix)


def host_state():
    """What the host's own namespace shows: links and nftables rules."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    rules = subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True).stdout
    return [line.split(":")[1] for line in links.splitlines()], rules


class LabTest(unittest.TestCase):
    """Each test runs in a lab of its own, taken down however the test ends."""

    layout = "two"

    def setUp(self):
        self.lab = natlab.Lab(tag(self.id().rsplit("_", 1)[-1][:6]), self.layout)
        self.lab.__enter__()
        self.addCleanup(self.lab.__exit__, None, None, None)

    def agent(self, ns):
        agent = Agent(self.lab, ns)
        self.addCleanup(agent.close)
        return agent

    def rendezvous(self):
        server = Rendezvous(host=self.lab.pub["ip"],
                            prefix=["ip", "netns", "exec", self.lab.pub["ns"]])
        self.addCleanup(server.stop)
        return server.address, server

    def login(self, agent, server):
        """Logs in from a new main socket; returns (public address, token)."""
        agent.open("main")
        agent.send("main", server, "LOGIN")
        answer = agent.recv("main")
        self.assertIsNotNone(answer, "no WELCOME")
        self.assertEqual(answer[1][0], "WELCOME")
        return answer[1][1], answer[1][2]

    def share_and_query(self, sharer, reader, server):
        """The sharer announces KEY; the reader learns its public address from a query."""
        sharer_public, token = self.login(sharer, server)
        sharer.open("share")
        sharer.send("share", server, "SHARE_RSRC", token, KEY, "FULL")
        self.assertEqual(sharer.recv("share")[1][0], "SHARE_RSRC_RES")
        reader.open("query")
        reader.send("query", server, "QUERY_RSRC", KEY, "1")
        source, answer = reader.recv("query")
        self.assertEqual(answer, ["QUERY_RSRC_RES", "%s;%s" % (sharer_public, sharer_public)])
        return sharer_public

    def connect_and_read(self, reader, hole, sharer):
        """P2P_CONNECT to the hole address and one READ_FILE answered from the accept socket."""
        reader.send("session", hole, "P2P_CONNECT")
        source, fields = sharer.recv("accept")
        self.assertEqual(fields, ["P2P_CONNECT"])
        sharer.send("accept", source, "P2P_CONNECT_RE")
        self.assertEqual(reader.recv("session"), (hole, ["P2P_CONNECT_RE"]))
        reader.send("session", hole, "READ_FILE", KEY, "0", "4")
        self.assertEqual(sharer.recv("accept")[1], ["READ_FILE", KEY, "0", "4"])
        sharer.send("accept", source, "READ_FILE_RES", "OK", KEY, "0", "data")
        self.assertEqual(reader.recv("session"), (hole, ["READ_FILE_RES", "OK", KEY, "0", "data"]))


class TwoNatTest(LabTest):
    layout = "two"

    def test_routers_keep_ports_and_drop_unsolicited_datagrams(self):
        c1, c2 = self.lab.clients
        inside = self.agent(c1["ns"])
        outside = self.agent(self.lab.pub["ns"])
        other_nat = self.agent(c2["ns"])
        outside_address = outside.open("o", bind=self.lab.pub["ip"] + ":0")
        outside.open("o2", bind=self.lab.pub["ip"] + ":0")
        other_nat.open("x")
        local = inside.open("s", toward=outside_address)
        never_used = inside.open("t")
        port = local.rsplit(":", 1)[1]
        mapped = "%s:%s" % (c1["public_ip"], port)
        self.assertEqual(local, "%s:%s" % (c1["ip"], port))

        inside.send("s", outside_address, "hello")
        self.assertEqual(outside.recv("o"), (mapped, ["hello"]), "masquerading keeps the port")
        outside.send("o", mapped, "answer")
        self.assertEqual(inside.recv("s")[1], ["answer"], "the answer passes inward")

        unsolicited = [
            ("another port of the same host", outside, "o2", mapped),
            ("a client behind another NAT", other_nat, "x", mapped),
            ("a port nobody inside used", outside, "o",
             "%s:%s" % (c1["public_ip"], never_used.rsplit(":", 1)[1])),
        ]
        for case, sender, name, to in unsolicited:
            with self.subTest(case=case):
                sender.send(name, to, "unsolicited")
        self.assertIsNone(inside.recv("s", timeout=1.0))
        self.assertIsNone(inside.recv("t", timeout=0.2))

    def test_hole_punching_through_two_nats(self):
        c1, c2 = self.lab.clients
        server, record = self.rendezvous()
        reader, sharer = self.agent(c1["ns"]), self.agent(c2["ns"])
        sharer_public = self.share_and_query(sharer, reader, server)
        self.assertTrue(sharer_public.startswith(c2["public_ip"] + ":"))
        self.login(reader, server)

        session_local = reader.open("session", toward=server)
        session_port = session_local.rsplit(":", 1)[1]
        session_public = "%s:%s" % (c1["public_ip"], session_port)
        # Without a hole, the sharer's NAT drops a direct connect.
        reader.send("session", sharer_public, "P2P_CONNECT")
        self.assertIsNone(sharer.recv("main", timeout=1.0))

        reader.send("session", server, "MAKE_HOLE", session_local, sharer_public)
        source, fields = sharer.recv("main")
        self.assertEqual(source, server)
        self.assertEqual(fields, ["MAKE_HOLE", "%s;%s" % (session_public, session_local)])

        # The burst from a new socket opens the sharer's NAT toward the requester; the
        # requester's NAT drops it, so the server tells the requester where the hole is.
        sharer.open("accept")
        for _ in range(3):
            sharer.send("accept", session_public, "P2P_TRASH")
        sharer.send("accept", server, "FIN_HOLE", session_public)
        source, fields = reader.recv("session")
        self.assertEqual(source, server)
        self.assertEqual(fields[0], "FIN_HOLE")
        hole = fields[1]
        self.assertTrue(hole.startswith(c2["public_ip"] + ":"))
        self.assertNotEqual(hole, sharer_public)
        self.connect_and_read(reader, hole, sharer)

        # Only loopback may make the server forget anybody.
        reader.open("control")
        reader.send("control", server, "FORGET")
        self.assertIsNone(reader.recv("control", timeout=0.5))
        self.assertIn("error", record.records()[-1])


class OneNatTest(LabTest):
    layout = "one"

    def test_local_path_behind_one_nat(self):
        c1, c2 = self.lab.clients
        self.assertEqual(c1["public_ip"], c2["public_ip"])
        server, record = self.rendezvous()
        reader, sharer = self.agent(c1["ns"]), self.agent(c2["ns"])
        sharer_public = self.share_and_query(sharer, reader, server)
        self.login(reader, server)
        session_local = reader.open("session", toward=server)
        reader.send("session", server, "MAKE_HOLE", session_local, sharer_public)
        source, fields = sharer.recv("main")
        self.assertEqual(fields[0], "MAKE_HOLE")
        requester_public, requester_local = fields[1].split(";")
        self.assertEqual(requester_local, session_local)
        self.assertTrue(requester_public.startswith(c1["public_ip"] + ":"))

        # Same public address: the burst goes to the requester's local address, and its
        # sender is the hole the requester connects to.
        accept_local = sharer.open("accept", toward=requester_local)
        for _ in range(3):
            sharer.send("accept", requester_local, "P2P_TRASH")
        for _ in range(3):
            self.assertEqual(reader.recv("session"), (accept_local, ["P2P_TRASH"]))
        self.connect_and_read(reader, accept_local, sharer)
        self.assertNotIn("FIN_HOLE", [r["message"] for r in record.records()])


class TeardownTest(unittest.TestCase):
    def assert_gone(self, name, before):
        self.assertEqual(natlab.lab_namespaces(name), [])
        self.assertEqual(host_state(), before)

    def test_down_after_a_failing_test_leaves_nothing(self):
        before = host_state()
        name = tag("fail")
        with self.assertRaises(AssertionError):
            with natlab.Lab(name, "two") as lab:
                sleeper = lab.spawn(lab.clients[0]["ns"], ["sleep", "600"])
                self.assertEqual(len(natlab.lab_namespaces(name)), 5)
                raise AssertionError("the test failed")
        self.assertIsNotNone(sleeper.poll())
        self.assert_gone(name, before)

    def test_down_removes_a_half_made_lab_and_what_runs_in_it(self):
        before = host_state()
        name = tag("half")
        subprocess.run(["ip", "netns", "add", name + "-pub"], check=True)
        subprocess.run(["ip", "netns", "add", name + "-nat1"], check=True)
        subprocess.run(["ip", "-n", name + "-nat1", "link", "add", "wan", "type", "veth",
                        "peer", "name", "r1", "netns", name + "-pub"], check=True)
        sleeper = subprocess.Popen(["ip", "netns", "exec", name + "-nat1", "sleep", "600"])
        try:
            for _ in range(2):  # idempotent
                done = subprocess.run([sys.executable, NATLAB, "down", "--name", name])
                self.assertEqual(done.returncode, 0)
            self.assertIsNotNone(sleeper.wait(5))
            self.assert_gone(name, before)
        finally:
            if sleeper.poll() is None:
                sleeper.kill()
            natlab.down(name)

    def test_up_that_fails_half_way_takes_itself_down(self):
        before = host_state()
        name = tag("broken")
        with tempfile.TemporaryDirectory() as fake_bin:
            with open(os.path.join(fake_bin, "nft"), "w") as fake:
                fake.write("#!/bin/sh\necho 'nft: refused' >&2\nexit 1\n")
            os.chmod(os.path.join(fake_bin, "nft"), 0o755)
            env = dict(os.environ, PATH=fake_bin + ":" + os.environ.get("PATH", ""))
            done = subprocess.run([sys.executable, NATLAB, "up", "--name", name],
                                  env=env, capture_output=True, text=True)
        natlab.down(name)  # in case the check below fails
        self.assertEqual(done.returncode, 1)
        self.assertIn("nft", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assert_gone(name, before)

    def test_up_prints_the_layout_and_starts_from_a_clean_slate(self):
        name = tag("cli")
        try:
            for _ in range(2):  # a second up replaces the first
                done = subprocess.run([sys.executable, NATLAB, "up", "--name", name,
                                       "--layout", "one"], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
            info = json.loads(done.stdout)
            self.assertEqual(info["pub"], {"ns": name + "-pub", "ip": "203.0.113.1"})
            self.assertEqual([(c["ns"], c["ip"], c["public_ip"]) for c in info["clients"]],
                             [(name + "-c1", "10.0.1.2", "203.0.113.11"),
                              (name + "-c2", "10.0.1.3", "203.0.113.11")])
            self.assertEqual(sorted(natlab.lab_namespaces(name)),
                             sorted([name + "-pub", name + "-nat1", name + "-c1", name + "-c2"]))
        finally:
            subprocess.run([sys.executable, NATLAB, "down", "--name", name], check=True)
        self.assertEqual(natlab.lab_namespaces(name), [])


if __name__ == "__main__":
    require_root()
    unittest.main()
