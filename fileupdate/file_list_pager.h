// Pages through the server's list of program files (or of a patch's files) and
// gathers the whole list. Pages are asked for through the command layer; a server
// message of a failed page goes to the process's server-message handling, which
// decides whether the page is asked for again.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "webservice/kt_file_downloader.h"

struct FileListPages {
  std::vector<KTFileInfo> files;
  // The program-file set's version of the first page (program files only).
  std::optional<int> subProductVersion;
};

class CFileListPager {
 public:
  static constexpr int kPageSize = 30;
  // A server message with this code ends the list early, with what was gathered.
  static constexpr int kListEndCode = 1005;
  // A list that keeps changing while it is read is given up after this many restarts.
  static constexpr int kMaxRestarts = 10;

  // `stop` (optional) is polled between pages.
  CFileListPager(CKTFileDownloader& downloader, const std::atomic<bool>* stop)
      : downloader_(downloader), stop_(stop) {}

  // The program-file list when `patchVersion` is empty, else the file list of that
  // patch. False (logged) when a page failed and may not be repeated, when the
  // gathered count does not match the server's and the handling gives up, when the
  // list kept changing, or on stop.
  bool Fetch(const std::string& patchVersion, FileListPages& result);

 private:
  struct Page {
    std::vector<KTFileInfo> files;
    std::optional<int> totalCount;
    std::optional<int> version;
  };
  enum class Request { kGot, kRepeat, kEndOfList, kFail };

  Request RequestPage(const std::string& patchVersion, int number, Page& page);
  // Whether the handling of a message lets the paging go on.
  static bool MayGoOn(const std::string& message);

  CKTFileDownloader& downloader_;
  const std::atomic<bool>* stop_;
};
