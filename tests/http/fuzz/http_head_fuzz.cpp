// libFuzzer target: the response-head parsers take any bytes a server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"Content-Length", "Content-Range", "msg", "Transfer-Encoding"}) {
    std::optional<std::string_view> value = FindHeaderLine(input, name);
    // A value found is a piece of the input.
    if (value && !value->empty() &&
        (value->data() < input.data() || value->data() + value->size() > input.data() + size)) {
      __builtin_trap();
    }
  }
  IsChunkedHead(input);
  ContentRange range;
  if (ParseContentRange(input, range) &&
      (range.first < 0 || range.last < range.first || (range.total >= 0 && range.total <= range.last))) {
    __builtin_trap();
  }
  int64_t chunk = 0;
  if (ParseChunkSizeLine(input, chunk) && chunk < 0) __builtin_trap();
  return 0;
}
