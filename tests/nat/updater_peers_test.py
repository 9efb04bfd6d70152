#!/usr/bin/python3
"""Two real updaters behind two NATs, each started as a host starts it (host-sim), each
with its own product folder, private folders and SOAP services: the first downloads
the package from the download server and then waits for its installer; the second is
refused by every download server and must get the whole package from the first.
Nothing announces anything by hand: what the second finds is what the first updater
told the rendezvous server by itself. Needs root; the programs are named by
$KT_UPDATER, $KT_HOST_SIM and $KT_RELEASE_TOOL (CMake passes them)."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # the tests run from the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from natcase import ROOT, Rendezvous, natlab, require_root  # noqa: E402

SIM = os.path.join(ROOT, "tools", "vendor-sim")
PACKAGE = "studio-setup.run"
BLOCK = 64 * 1024
# Enough blocks that the last ones are committed in the task's last moments.
SIZE = 48 * BLOCK - 777
PASSWORD = "peer-password"


def tag(suffix):
    return "up%d%s" % (os.getpid(), suffix)


def announced(lab, ns, argv):
    """Starts a server in `ns` that prints "listening on <address>"; the address."""
    child = lab.spawn(ns, argv, stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline().strip()
    child.stdout.close()  # the servers print nothing more
    if not line.startswith("listening on "):
        raise RuntimeError("%s did not start: %r" % (argv[1], line))
    return line[len("listening on "):]


def md5_of(path):
    with open(path, "rb") as handle:
        return hashlib.md5(handle.read()).hexdigest()


class Machine:
    """A client of the lab: its product folder, private folders, services and host."""

    def __init__(self, lab, client, folder, name, product_id):
        self.lab, self.ns, self.product_id = lab, client["ns"], product_id
        self.root = os.path.join(folder, name)
        for sub in ("product", "temp", "config"):
            os.makedirs(os.path.join(self.root, sub))
        shutil.copy(os.environ["KT_UPDATER"], self.product("KTLiveUpgrade"))
        self.host = None

    def product(self, name=""):
        return os.path.join(self.root, "product", name)

    def delivery(self):
        return os.path.join(self.root, "temp", "Kaltosoft Upgrade", PACKAGE)

    def log(self):
        try:
            with open(self.product("log4c.log"), encoding="utf-8", errors="replace") as text:
                return text.read()
        except OSError:
            return ""

    def serve(self, package_path, package_url, files_folder, files_url, rendezvous):
        """SOAP services on the client's own loopback, naming `package_url` alone."""
        scenario = {
            "accounts": {"peer": hashlib.md5(PASSWORD.encode()).hexdigest()},
            "session": {"required": True},
            "resources": True,
            "answers": {
                "getKTUpgradeFileInfo": {"return": {
                    "blocksInfo": {"$block_info": {"file": package_path, "block_size": BLOCK}},
                    "fileType": 0}},
                "getVersionDownloadURLList": {"return": [package_url]},
            },
            "program_files": {"folder": files_folder, "url_prefixes": [files_url],
                              "sub_product_version": 12, "default_version": "3.3.0.12"},
        }
        with open(os.path.join(self.root, "scenario.json"), "w") as out:
            json.dump(scenario, out)
        soap = announced(self.lab, self.ns, [sys.executable, os.path.join(SIM, "soap_server.py"),
                                             "--port", "0", "--scenario",
                                             os.path.join(self.root, "scenario.json")])
        with open(self.product("live.conf"), "w") as out:
            out.write("[SERVER OPTION]\nZAVOZO SERVER=%s\nZAVOZO BACKUP=\nP2P SERVER=%s\n"
                      "[PRODUCT OPTION]\nPRODUCT APP=kalto-studio\n" % (soap, rendezvous))

    def start(self):
        env = ["env", "XDG_CONFIG_HOME=" + os.path.join(self.root, "config"),
               "TMPDIR=" + os.path.join(self.root, "temp"), "KT_FRONTEND=console"]
        argv = [os.environ["KT_HOST_SIM"], "--updater", self.product("KTLiveUpgrade"),
                "--host-exe", "kalto-studio", "--kind", "1", "--product-id", str(self.product_id),
                "--product-name", "Kalto Studio", "--version-from", "3.2",
                "--version-to", "3.3.0.12", "--package-name", PACKAGE,
                "--package-size", str(SIZE), "--user", "peer", "--password", PASSWORD,
                "--lock-number", "LN-9"]
        self.output = open(os.path.join(self.root, "host.out"), "w")
        self.host = self.lab.spawn(self.ns, env + argv, stdin=subprocess.DEVNULL,
                                   stdout=self.output, stderr=subprocess.STDOUT)

    def wait_for_delivery(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(self.delivery()) and os.path.getsize(self.delivery()) == SIZE:
                return True
            if self.host.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def finish(self):
        try:
            return self.host.wait(60)
        finally:
            self.output.close()


class UpdaterPeersTest(unittest.TestCase):
    def test_refused_updater_gets_the_package_from_an_updater_that_finished(self):
        folder = tempfile.mkdtemp(prefix="updater-peers-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        lab = natlab.Lab(tag("pk"), "two")
        lab.__enter__()
        self.addCleanup(lab.__exit__, None, None, None)
        pub = lab.pub
        c1, c2 = lab.clients

        # The package is a program-file upgrade (mode 0): the updater waits for its
        # installer, which waits for `release` and then records its run.
        release = os.path.join(folder, "release")
        record = os.path.join(folder, "installer.record")
        script = ("#!/bin/sh\ni=0\nwhile [ ! -e '%s' ] && [ $i -lt 1200 ]; do sleep 0.05; "
                  "i=$((i+1)); done\necho \"installed $1\" >> '%s'\nexit 0\n" % (release, record))
        rng = random.Random(5)
        package = (script.encode() + rng.randbytes(SIZE))[:SIZE]
        os.makedirs(os.path.join(folder, "server", "files", "bin"))
        os.makedirs(os.path.join(folder, "program-files", "bin"))
        for where in ("server/files/bin/solver", "program-files/bin/solver"):
            with open(os.path.join(folder, where), "w") as out:
                out.write("#!/bin/sh\necho solver 12\n")
        package_path = os.path.join(folder, "server", PACKAGE)
        with open(package_path, "wb") as out:
            out.write(package)

        download_record = os.path.join(folder, "download.record")
        download = announced(lab, pub["ns"], [
            sys.executable, os.path.join(SIM, "download_server.py"), "--host", pub["ip"],
            "--port", "0", "--root", os.path.join(folder, "server"), "--record", download_record])
        rendezvous = Rendezvous(host=pub["ip"], prefix=["ip", "netns", "exec", pub["ns"]])
        self.addCleanup(rendezvous.stop)

        first = Machine(lab, c1, folder, "first", 700000 + os.getpid() % 50000 * 2)
        second = Machine(lab, c2, folder, "second", first.product_id + 1)
        url = "http://%s/%s" % (download, PACKAGE)
        files_url = "http://%s/files/" % download
        files = os.path.join(folder, "program-files")
        first.serve(package_path, url, files, files_url, rendezvous.address)
        # The second machine's only package server refuses every request.
        second.serve(package_path, url + "?status=403", files, files_url, rendezvous.address)

        first.start()
        self.assertTrue(first.wait_for_delivery(60), first.log()[-4000:])
        # The first updater now waits for its installer: still running, still a peer.
        second.start()
        delivered = second.wait_for_delivery(60)
        with open(release, "w"):
            pass
        self.assertEqual(first.finish(), 0, first.log()[-4000:])
        if not delivered:
            second.host.kill()
        self.assertTrue(delivered, second.log()[-4000:])
        self.assertEqual(second.finish(), 0, second.log()[-4000:])

        expected = hashlib.md5(package).hexdigest()
        self.assertEqual(md5_of(first.delivery()), expected)
        self.assertEqual(md5_of(second.delivery()), expected)
        # Every byte of the package the server sent went to the first machine.
        with open(download_record) as text:
            requests = text.read()
        self.assertIn("GET /%s?status=403" % PACKAGE, requests)
        # Each installer ran once, after its package was whole.
        deadline = time.monotonic() + 5
        installed = ""
        while time.monotonic() < deadline and installed.count("installed") < 2:
            time.sleep(0.05)
            with open(record) as text:
                installed = text.read()
        for machine in (first, second):
            self.assertEqual(installed.count("installed path<%s>" % machine.product()), 1, installed)


if __name__ == "__main__":
    require_root()
    unittest.main()
