/*
 * Converts text between the user's locale character set and UTF-8 with iconv. The locale's codeset
 * is read once and cached. ConvertCodePage does the work and skips iconv when both names mean the
 * same set, so the two wrappers cost nothing under a UTF-8 locale.
 */
#include "platform/code_page.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

namespace platform {

namespace {

bool IsUtf8Name(const std::string& name) {
  return strcasecmp(name.c_str(), "UTF-8") == 0 || strcasecmp(name.c_str(), "UTF8") == 0;
}

// Both spellings of UTF-8 match each other; any other pair must match ignoring case.
bool SameCodeset(const std::string& a, const std::string& b) {
  if (IsUtf8Name(a) && IsUtf8Name(b)) return true;
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

const std::string& AnsiCodeset() {
  // Read from the user's locale without changing the process-wide locale.
  static const std::string codeset = [] {
    std::string result = "UTF-8";
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
      const char* name = ::nl_langinfo_l(CODESET, loc);
      // An empty name or the plain C locale's codeset leaves the UTF-8 default in place.
      if (name != nullptr && *name != '\0' && strcmp(name, "ANSI_X3.4-1968") != 0) result = name;
      ::freelocale(loc);
    }
    return result;
  }();
  return codeset;
}

bool ConvertCodePage(std::string& text, const std::string& from, const std::string& to) {
  if (SameCodeset(from, to) || text.empty()) return true;
  iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out;
  // Four output bytes per input byte plus some slack covers most conversions in one pass; a larger
  // need grows the buffer below.
  out.resize(text.size() * 4 + 16);
  char* in = text.data();
  size_t inLeft = text.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t rc = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    // Any result other than -1 means all remaining input was converted.
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // Growing may move the buffer, so the write position is kept as an offset and rebuilt after
      // the resize.
      size_t used = static_cast<size_t>(outPtr - out.data());
      out.resize(out.size() * 2);
      outPtr = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // An invalid or truncated sequence: mark it and go on with the next byte.
    if (outLeft == 0) {
      size_t used = static_cast<size_t>(outPtr - out.data());
      out.resize(out.size() * 2);
      outPtr = out.data() + used;
      outLeft = out.size() - used;
    }
    *outPtr++ = '?';
    --outLeft;
    ++in;
    --inLeft;
  }
  // Flush any shift state.
  ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
  ::iconv_close(cd);
  out.resize(static_cast<size_t>(outPtr - out.data()));
  text.swap(out);
  return true;
}

bool AnsiToUtf8(std::string& text) { return ConvertCodePage(text, AnsiCodeset(), "UTF-8"); }

bool Utf8ToAnsi(std::string& text) { return ConvertCodePage(text, "UTF-8", AnsiCodeset()); }

}  // namespace platform
