// The namespace tables of the SOAP proxies. Every envelope declares the prefixes of
// its proxy's table; the basic service's table stops at ns3, the other services
// declare ns1 to ns4. The URIs are fixed when the client is generated (CMake settings).
#pragma once

struct Namespace;

// ns1 to ns4: the version-check, client-information and client-account services.
const struct Namespace* FullServiceNamespaces();
// ns1 to ns3: the basic service.
const struct Namespace* BasicServiceNamespaces();
