#!/usr/bin/python3
"""The vendor's SOAP web services on loopback.

    soap_server.py --port 0 --scenario FILE --record FILE [--tls-cert PEM --tls-key PEM]

Prints "listening on 127.0.0.1:<port>" as its first line, then serves until killed.
"""

import argparse
import sys

# The tests run the server from the source tree: leave no bytecode caches there.
sys.dont_write_bytecode = True

from vendorsim_soap.record import Recorder  # noqa: E402
from vendorsim_soap.scenario import Scenario, ScenarioError  # noqa: E402
from vendorsim_soap.server import SoapServer  # noqa: E402
import tls_option  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario", default="")
    parser.add_argument("--record", default="")
    tls_option.add_arguments(parser)
    args = parser.parse_args()
    try:
        scenario = Scenario.load(args.scenario)
    except ScenarioError as error:
        print("soap_server.py: %s" % error, file=sys.stderr, flush=True)
        return 2
    server = SoapServer(args.port, scenario, Recorder(args.record),
                        "https" if args.tls_cert else "http")
    tls_option.enable(server, args)
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
