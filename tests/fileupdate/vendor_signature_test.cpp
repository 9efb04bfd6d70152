// Where a signature is looked for and under which name the vendor knows a file; the
// checks themselves run through the update service and the package's installer.
#include "fileupdate/vendor_signature.h"

#include <gtest/gtest.h>

namespace {

TEST(VendorSignatureTest, SignatureLiesBesideTheFileBeforeAnyQuery) {
  const struct {
    const char* url;
    const char* signature;
  } cases[] = {
      {"http://h/studio-setup.run", "http://h/studio-setup.run.minisig"},
      {"https://h:8443/a/b/tool.dat?x=1&y=2", "https://h:8443/a/b/tool.dat.minisig?x=1&y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignatureUrlOf(c.url), c.signature) << c.url;
}

TEST(VendorSignatureTest, FileNameIsTheLastPartOfTheUrlPathDecoded) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://h/studio-setup.run", "studio-setup.run"},
      {"http://h:80/pub/3.3/studio-setup.run?lock=7#top", "studio-setup.run"},
      {"http://h/pub/studio%20setup.run", "studio setup.run"},
      {"http://h/pub/bad%2", "bad%2"},
      {"http://h/pub/%zz.run", "%zz.run"},
      {"http://h/pub/", ""},
      {"http://h", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameOfUrl(c.url), c.name) << c.url;
}

}  // namespace
