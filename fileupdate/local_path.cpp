#include "fileupdate/local_path.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/log4c.h"
#include "platform/file.h"

namespace {

// The components of a relative path; false when one of them climbs out.
bool SplitComponents(const std::string& text, std::vector<std::string>& parts) {
  std::string part;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      if (part == "..") return false;
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.push_back(text[i]);
    }
  }
  return true;
}

bool HasForbiddenByte(const std::string& text) {
  return text.find('\0') != std::string::npos || text.find(':') != std::string::npos;
}

}  // namespace

bool StaysInFolder(const std::string& productFolder, const std::string& path) {
  std::string folder = platform::ResolvedPath(productFolder);
  if (folder.empty()) return false;
  // Every link in the existing part is followed; a link that points nowhere cannot be
  // resolved and is refused.
  std::string resolved = platform::ResolvedExistingPart(path);
  if (resolved.empty()) return false;
  if (folder == "/") return true;
  return resolved == folder || resolved.compare(0, folder.size() + 1, folder + "/") == 0;
}

std::optional<std::string> LocalPathInFolder(const std::string& productFolder, const std::string& relativeDir,
                                             const std::string& name) {
  // The server's folders are written with '\' and joined to the product folder with
  // one more, doubled separators counting as one: a folder that starts with '\' is
  // still below the product folder. What is left must be relative.
  std::string dir = relativeDir.substr(std::min(relativeDir.find_first_not_of('\\'), relativeDir.size()));
  std::string file = name;
  for (char& c : dir) c = c == '\\' ? '/' : c;
  for (char& c : file) c = c == '\\' ? '/' : c;
  std::vector<std::string> parts;
  bool acceptable = !HasForbiddenByte(dir) && !HasForbiddenByte(file) && (dir.empty() || dir.front() != '/') &&
                    !file.empty() && file.find('/') == std::string::npos && file != "." && file != ".." &&
                    SplitComponents(dir, parts);
  if (acceptable) {
    parts.push_back(file);
    std::string path = productFolder;
    for (size_t i = 0; i < parts.size(); ++i) path += (i == 0 ? "" : "/") + parts[i];
    if (StaysInFolder(productFolder, path)) return path;
  }
  LogEvent("[ERROR]: File('%s','%s') of the list would be stored outside the product folder,refuse it!",
           relativeDir.c_str(), name.c_str());
  return std::nullopt;
}

std::optional<std::string> NormalizedMd5Text(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  std::string lower;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lower;
}
