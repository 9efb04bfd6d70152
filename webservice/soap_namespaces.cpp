#include "webservice/soap_namespaces.h"

#include <cstring>
#include <vector>

#include "gsoap/soapH.h"
// Defines the global table `namespaces` (ns1 to ns4), which the runtime library
// refers to and the program must provide exactly once.
#include "gsoap/KTVersionCheckWebServiceServiceSoapBinding.nsmap"

const struct Namespace* FullServiceNamespaces() { return namespaces; }

const struct Namespace* BasicServiceNamespaces() {
  static const std::vector<Namespace> table = [] {
    std::vector<Namespace> entries;
    for (const Namespace* entry = namespaces; entry->id != nullptr; ++entry) {
      if (std::strcmp(entry->id, "ns4") != 0) entries.push_back(*entry);
    }
    entries.push_back(Namespace{});
    return entries;
  }();
  return table.data();
}
