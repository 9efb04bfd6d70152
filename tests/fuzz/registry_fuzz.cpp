// Feeds arbitrary bytes to the registry store as its file. Whatever the file holds,
// a value just written must read back, and every complete line of the file must still
// be there after the write: lines the store does not understand are kept as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "tests/fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = kttest::FuzzFilePath("reg");
  platform::RegistryKey::SetStorePathForTesting(path);
  kttest::WriteFuzzFile(path, data, size);
  platform::RegistryKey key;
  if (key.Create("Software\\Fuzz\\Key") != platform::kRegSuccess) std::abort();
  if (key.SetString("\x01 fuzz value", "written") != platform::kRegSuccess) std::abort();
  std::string text;
  if (key.QueryString("\x01 fuzz value", text) != platform::kRegSuccess || text != "written") std::abort();
  platform::RegValue value;
  for (uint32_t i = 0; key.EnumValue(i, value) == platform::kRegSuccess; ++i) {
  }

  std::string after;
  if (!kttest::ReadFuzzFile(path, after)) std::abort();
  std::string_view before(reinterpret_cast<const char*>(data), size);
  for (size_t end = before.find('\n'); end != std::string_view::npos; end = before.find('\n')) {
    std::string_view line = before.substr(0, end + 1);
    // A line of the value written here is the one line that may change.
    if (line.find("fuzz value") == std::string_view::npos && after.find(line) == std::string::npos) std::abort();
    before.remove_prefix(end + 1);
  }
  return 0;
}
