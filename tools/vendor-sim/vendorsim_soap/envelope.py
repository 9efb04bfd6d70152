"""Reading SOAP requests and writing SOAP answers.

A request is reduced to a plain structure that the tests compare as JSON: the
namespace declarations of the Envelope in document order, the SOAP header entries in
order, and the operation element with its children in order. An element without a
namespace is written by its local name; a qualified one as "{uri}name", so a wrongly
qualified element is visible in the record.
"""

import io
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

SOAP11_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP12_ENV = "http://www.w3.org/2003/05/soap-envelope"
XSI = "http://www.w3.org/2001/XMLSchema-instance"


class BadRequest(Exception):
    """The body is not a SOAP envelope the server can read."""


def _split(tag):
    if tag.startswith("{"):
        uri, local = tag[1:].split("}", 1)
        return uri, local
    return "", tag


def _name(tag):
    uri, local = _split(tag)
    return local if not uri else "{%s}%s" % (uri, local)


def _element_value(element):
    """[name, text] for a leaf (text "" when empty), [name, [children]] otherwise."""
    children = list(element)
    if not children:
        return [_name(element.tag), element.text or ""]
    return [_name(element.tag), [_element_value(child) for child in children]]


def _has_xsi_type(root):
    return any(("{%s}type" % XSI) in element.attrib for element in root.iter())


def parse_request(body):
    """The record of one request body (bytes)."""
    declarations = []
    root = None
    try:
        for event, item in ET.iterparse(io.BytesIO(body), events=("start-ns", "start")):
            if event == "start-ns":
                if root is None:
                    declarations.append([item[0], item[1]])
            elif root is None:
                root = item
    except ET.ParseError as error:
        raise BadRequest("not well-formed: %s" % error)
    if root is None:
        raise BadRequest("empty body")
    env_uri, env_local = _split(root.tag)
    if env_local != "Envelope" or env_uri not in (SOAP11_ENV, SOAP12_ENV):
        raise BadRequest("no SOAP envelope")
    header = root.find("{%s}Header" % env_uri)
    body_element = root.find("{%s}Body" % env_uri)
    if body_element is None or len(body_element) == 0:
        raise BadRequest("no operation in the body")
    operation = body_element[0]
    op_uri, op_local = _split(operation.tag)
    return {
        "soap_version": "1.1" if env_uri == SOAP11_ENV else "1.2",
        "envelope_ns": declarations,
        "header": [] if header is None else [_element_value(child) for child in header],
        "has_header": header is not None,
        "operation": op_local,
        "operation_ns": op_uri,
        "body": [_element_value(child) for child in operation],
        "xsi_type": _has_xsi_type(root),
    }


def _text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return escape(str(value))


def serialize_value(name, value):
    """XML for one element named `name`: a list repeats the element once per item,
    an object gives child elements in its key order, None omits the element."""
    if value is None:
        return ""
    if isinstance(value, list):
        return "".join(serialize_value(name, item) for item in value)
    if isinstance(value, dict):
        inner = "".join(serialize_value(key, item) for key, item in value.items())
        return "<%s>%s</%s>" % (name, inner, name)
    return "<%s>%s</%s>" % (name, _text(value), name)


def answer(operation, namespace, fields):
    """A SOAP 1.1 answer: <ns:operationResponse> holding `fields` (name -> value)."""
    inner = "".join(serialize_value(key, value) for key, value in fields.items())
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<soap:Envelope xmlns:soap="%s" xmlns:ns="%s">'
        "<soap:Body><ns:%sResponse>%s</ns:%sResponse></soap:Body>"
        "</soap:Envelope>" % (SOAP11_ENV, escape(namespace), operation, inner, operation)
    ).encode("utf-8")


# SOAP 1.2 names the 1.1 codes differently.
_CODES_12 = {"Server": "Receiver", "Client": "Sender"}


def fault(details):
    """A fault envelope from a scenario's fault object:
    soap "1.1" (default) or "1.2"; code "Server" (default), "Client", or a 1.2 name;
    prefix of the envelope namespace (default "SOAP-ENV"); string; detail; repeat: how
    many times the string is said (a huge fault text from a short scenario)."""
    version = details.get("soap", "1.1")
    prefix = details.get("prefix", "SOAP-ENV")
    code = details.get("code", "Server")
    text = details.get("string", "") * int(details.get("repeat", 1))
    detail = details.get("detail")
    if version == "1.2":
        code = _CODES_12.get(code, code)
        inner = (
            "<%(p)s:Code><%(p)s:Value>%(p)s:%(code)s</%(p)s:Value></%(p)s:Code>"
            '<%(p)s:Reason><%(p)s:Text xml:lang="en">%(text)s</%(p)s:Text></%(p)s:Reason>'
            % {"p": prefix, "code": code, "text": escape(text)}
        )
        if detail is not None:
            inner += "<%s:Detail>%s</%s:Detail>" % (prefix, escape(detail), prefix)
        uri = SOAP12_ENV
    else:
        inner = "<faultcode>%s:%s</faultcode><faultstring>%s</faultstring>" % (
            prefix, code, escape(text))
        if detail is not None:
            inner += "<detail>%s</detail>" % escape(detail)
        uri = SOAP11_ENV
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<%(p)s:Envelope xmlns:%(p)s="%(uri)s"><%(p)s:Body><%(p)s:Fault>%(inner)s'
        "</%(p)s:Fault></%(p)s:Body></%(p)s:Envelope>"
        % {"p": prefix, "uri": uri, "inner": inner}
    ).encode("utf-8")
