"""TLS for the simulator's servers: --tls-cert and --tls-key make a server speak https.

The handshake runs in the connection's own thread, so a client that refuses the
certificate (as it must for a bad one) costs only that connection; each refusal is
one line on standard error.
"""

import ssl
import sys


def add_arguments(parser):
    parser.add_argument("--tls-cert", help="PEM certificate (chain): serve https")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")


def enable(server, args):
    """Wraps every accepted connection of a threading socketserver in TLS."""
    if not args.tls_cert:
        return
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.tls_cert, args.tls_key)
    plain_finish = server.finish_request

    def finish_request(request, client_address):
        try:
            secure = context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("tls handshake with %s:%d failed: %s" % (client_address[0], client_address[1], error),
                  file=sys.stderr, flush=True)
            return
        try:
            plain_finish(secure, client_address)
        finally:
            secure.close()

    server.finish_request = finish_request
