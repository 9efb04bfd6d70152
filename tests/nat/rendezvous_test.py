#!/usr/bin/python3
"""The simulated rendezvous server on loopback: login, sharing and queries, hole
requests passed on, forgetting clients, and datagrams that make no sense."""

import os
import signal
import socket
import sys
import time
import unittest

sys.dont_write_bytecode = True  # the tests run from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from natcase import Rendezvous, address  # noqa: E402


class Endpoint:
    """One UDP socket on loopback."""

    def __init__(self, server):
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]

    def send(self, *fields, to=None, raw=None):
        data = raw if raw is not None else "\t".join(fields).encode("latin-1")
        self.sock.sendto(data, address(to or self.server.address))

    def recv(self, timeout=2.0):
        self.sock.settimeout(timeout)
        try:
            data, source = self.sock.recvfrom(65535)
        except socket.timeout:
            return None
        return data.decode("latin-1").split("\t")

    def ask(self, *fields):
        self.send(*fields)
        return self.recv()

    def close(self):
        self.sock.close()


class RendezvousTest(unittest.TestCase):
    def setUp(self):
        self.server = Rendezvous()
        self.endpoints = []

    def tearDown(self):
        for endpoint in self.endpoints:
            endpoint.close()
        self.server.stop()

    def endpoint(self):
        endpoint = Endpoint(self.server)
        self.endpoints.append(endpoint)
        return endpoint

    def login(self):
        """(main socket, token) of a new logged-in client."""
        main = self.endpoint()
        welcome = main.ask("LOGIN")
        self.assertEqual(welcome[:2], ["WELCOME", main.address])
        return main, welcome[2]

    def share(self, token, key, *kind):
        answer = self.endpoint().ask("SHARE_RSRC", token, key, *kind)
        self.assertEqual(answer[0], "SHARE_RSRC_RES")

    def query(self, key, block, endpoint=None):
        answer = (endpoint or self.endpoint()).ask("QUERY_RSRC", key, str(block))
        self.assertEqual(answer[0], "QUERY_RSRC_RES")
        return answer[1:]

    def test_login_answers_with_the_address_seen_a_token_and_a_number(self):
        a = self.endpoint()
        b = self.endpoint()
        first = a.ask("LOGIN")
        second = b.ask("LOGIN")
        self.assertEqual(len(first), 4)
        self.assertEqual(first[:2], ["WELCOME", a.address])
        self.assertEqual(second[:2], ["WELCOME", b.address])
        self.assertNotEqual(first[2], second[2])
        self.assertTrue(first[2] and first[3].isdigit() and second[3].isdigit())
        record = self.server.records()
        self.assertEqual([(r["source"], r["message"], r["fields"]) for r in record],
                         [(a.address, "LOGIN", []), (b.address, "LOGIN", [])])
        self.assertEqual(record[0]["sent"], [{"to": a.address, "data": "\t".join(first)}])
        self.assertIsInstance(record[0]["time"], float)

    def test_heart_beat_is_not_answered(self):
        main, token = self.login()
        self.assertIsNone(main.ask("HEART_BEAT", token))
        self.assertEqual(self.server.records()[-1]["fields"], [token])

    def test_query_lists_the_holders_of_the_block(self):
        a, token_a = self.login()
        b, token_b = self.login()
        c, token_c = self.login()
        self.share(token_a, "k1", "FULL")
        # Each announcement names only new blocks: they add up.
        self.share(token_b, "k1", "PARTIAL", " 1 2")
        self.share(token_b, "k1", "PARTIAL", " 5")
        self.share(token_c, "k2", "PARTIAL", "")
        peer = lambda e: "%s;%s" % (e.address, e.address)  # noqa: E731
        cases = [("k1", 1, [peer(a), peer(b)]),
                 ("k1", 2, [peer(a), peer(b)]),
                 ("k1", 5, [peer(a), peer(b)]),
                 ("k1", 3, [peer(a)]),
                 ("k2", 1, []),
                 ("unknown", 1, [])]
        for key, block, peers in cases:
            with self.subTest(key=key, block=block):
                self.assertEqual(self.query(key, block), peers)

    def test_query_from_a_main_socket_leaves_its_client_out(self):
        a, token_a = self.login()
        b, token_b = self.login()
        self.share(token_a, "k", "FULL")
        self.share(token_b, "k", "FULL")
        self.assertEqual(self.query("k", 1, endpoint=a), ["%s;%s" % (b.address, b.address)])

    def test_full_share_stays_full_after_partial(self):
        a, token = self.login()
        self.share(token, "k", "FULL")
        self.share(token, "k", "PARTIAL", " 1")
        self.assertEqual(len(self.query("k", 7)), 1)

    def test_make_hole_is_passed_on_and_fin_hole_returns_the_hole_address(self):
        b, token_b = self.login()
        session = self.endpoint()  # the requester's session socket, not its main one
        session.send("MAKE_HOLE", "10.0.0.5:4000", b.address)
        self.assertEqual(b.recv(), ["MAKE_HOLE", "%s;10.0.0.5:4000" % session.address])
        accept = self.endpoint()  # the target's accept socket
        accept.send("FIN_HOLE", session.address)
        self.assertEqual(session.recv(), ["FIN_HOLE", accept.address])
        # A retried burst repeats the FIN_HOLE; the requester gets it again.
        accept.send("FIN_HOLE", session.address)
        self.assertEqual(session.recv(), ["FIN_HOLE", accept.address])

    def test_make_hole_without_a_local_address_passes_the_public_one_alone(self):
        b, token_b = self.login()
        session = self.endpoint()
        session.send("MAKE_HOLE", ":4000", b.address)
        self.assertEqual(b.recv(), ["MAKE_HOLE", session.address])

    def test_fin_hole_from_another_host_than_the_target_goes_nowhere(self):
        b, token_b = self.login()
        session = self.endpoint()
        session.send("MAKE_HOLE", "10.0.0.5:4000", b.address)
        self.assertEqual(b.recv()[0], "MAKE_HOLE")
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(stranger.close)
        stranger.bind(("127.0.0.2", 0))
        stranger.sendto(("FIN_HOLE\t" + session.address).encode(), address(self.server.address))
        self.assertIsNone(session.recv(timeout=0.5))

    def test_fin_hole_without_a_hole_request_goes_nowhere(self):
        bystander = self.endpoint()
        self.endpoint().send("FIN_HOLE", bystander.address)
        self.assertIsNone(bystander.recv(timeout=0.5))
        self.assertEqual(self.server.records()[-1]["sent"], [])

    def test_make_hole_to_an_unknown_target_is_dropped(self):
        session = self.endpoint()
        session.send("MAKE_HOLE", "10.0.0.5:4000", "127.0.0.1:9")
        self.assertIsNone(session.recv(timeout=0.5))
        self.assertEqual(self.server.records()[-1]["sent"], [])

    def assert_forgotten(self, main, token, deadline=5.0):
        """The client's next messages get "WELCOME" "UNKNOW_PEER"."""
        stop = time.monotonic() + deadline
        while True:
            main.send("HEART_BEAT", token)
            answer = main.recv(timeout=0.3)
            if answer == ["WELCOME", "UNKNOW_PEER"]:
                break
            self.assertLess(time.monotonic(), stop, "client was not forgotten")
        share = self.endpoint().ask("SHARE_RSRC", token, "k", "FULL")
        self.assertEqual(share, ["WELCOME", "UNKNOW_PEER"])

    def test_sigusr1_forgets_every_client_and_they_log_in_again(self):
        a, token_a = self.login()
        b, token_b = self.login()
        self.share(token_a, "k", "FULL")
        self.server.process.send_signal(signal.SIGUSR1)
        self.assert_forgotten(a, token_a)
        self.assert_forgotten(b, token_b)
        self.assertEqual(self.query("k", 1), [])
        welcome = a.ask("LOGIN")
        self.assertEqual(welcome[:2], ["WELCOME", a.address])
        self.assertIsNone(a.ask("HEART_BEAT", welcome[2]))

    def test_forget_datagram_forgets_one_client_by_address_or_token(self):
        for which in ("address", "token"):
            with self.subTest(which=which):
                a, token_a = self.login()
                b, token_b = self.login()
                control = self.endpoint()
                target = a.address if which == "address" else token_a
                self.assertEqual(control.ask("FORGET", target), ["FORGET_RES", "1"])
                self.assert_forgotten(a, token_a, deadline=0)
                self.assertIsNone(b.ask("HEART_BEAT", token_b))

    def test_forget_datagram_without_a_field_forgets_all(self):
        self.login()
        self.login()
        self.assertEqual(self.endpoint().ask("FORGET"), ["FORGET_RES", "2"])

    def test_malformed_datagrams_are_recorded_and_dropped(self):
        main, token = self.login()
        cases = [
            b"", b"\x00\xff\xfe", b"\t\t\t", b"login", b"UNKONW", b"X" * 60000,
            b"HEART_BEAT", b"SHARE_RSRC", b"SHARE_RSRC\t" + token.encode() + b"\tk",
            b"SHARE_RSRC\t" + token.encode() + b"\tk\tSOME",
            b"SHARE_RSRC\t" + token.encode() + b"\tk\tPARTIAL\t 1 x 3",
            b"SHARE_RSRC\t" + token.encode() + b"\tk\tPARTIAL\t -1",
            b"SHARE_RSRC\t" + token.encode() + b"\t\tFULL",
            b"QUERY_RSRC", b"QUERY_RSRC\tk", b"QUERY_RSRC\tk\t-1", b"QUERY_RSRC\tk\t99999999999",
            b"MAKE_HOLE", b"MAKE_HOLE\t1.2.3.4:5", b"MAKE_HOLE\t1.2.3.4:5\tnot an address",
            b"MAKE_HOLE\t1.2.3.4:5\t1.2.3.4:70000", b"MAKE_HOLE\t1.2.3.4:5\t1.2.3.4:0",
            b"MAKE_HOLE\t1.2.3.4:5\t300.1.1.1:5", b"FIN_HOLE", b"FIN_HOLE\t:",
            b"FIN_HOLE\t1.2.3.4:-5", b"__class__", b"on_LOGIN",
        ]
        junk = self.endpoint()
        for data in cases:
            junk.send(raw=data)
        self.assertIsNone(junk.recv(timeout=0.5))
        self.assertIsNone(main.recv(timeout=0.1))
        # Still serving, and every datagram is in the record, each with its reason.
        self.assertEqual(main.ask("LOGIN")[:2], ["WELCOME", main.address])
        dropped = [r for r in self.server.records() if r["source"] == junk.address]
        self.assertEqual(len(dropped), len(cases))
        for entry in dropped:
            self.assertTrue(entry.get("error"), entry)
            self.assertEqual(entry["sent"], [])
        self.assertEqual(self.query("k", 1), [])  # none of the bad shares counted

    def test_forget_after_drops_silent_clients(self):
        self.server.stop()
        self.server = Rendezvous(extra=["--forget-after", "0.5"])
        a, token_a = self.login()
        self.share(token_a, "k", "FULL")
        time.sleep(1.0)  # silence beyond the limit, not a speed assertion
        self.assertEqual(self.query("k", 1), [])
        self.assertEqual(a.ask("HEART_BEAT", token_a), ["WELCOME", "UNKNOW_PEER"])


if __name__ == "__main__":
    unittest.main()
