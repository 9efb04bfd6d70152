// Feeds arbitrary bytes to the INI reader and writer as a file's text. Whatever the
// file holds, reading must not fail, and a key just written must read back as written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/profile.h"
#include "tests/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = kttest::FuzzFilePath("ini");
  kttest::WriteFuzzFile(path, data, size);
  (void)platform::GetPrivateProfileString("PRODUCT OPTION", "PRODUCT APP", "d", 100, path);
  (void)platform::GetPrivateProfileInt("HTTP OPTION", "ENABLE_HTTP_RNAGE_HEADER", 0, path);
  if (!platform::WritePrivateProfileString("FUZZ SECTION", "fuzz key", "fuzz value", path)) std::abort();
  if (platform::GetPrivateProfileString("FUZZ SECTION", "fuzz key", "", 100, path) != "fuzz value") std::abort();
  if (!platform::DeletePrivateProfileKey("FUZZ SECTION", "fuzz key", path)) std::abort();
  if (platform::GetPrivateProfileString("FUZZ SECTION", "fuzz key", "gone", 100, path) != "gone") std::abort();
  return 0;
}
