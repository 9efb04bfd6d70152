/*
 * Gathers a whole file list page by page and checks that it stayed the same while it was read.
 * Page 1 fixes the expected count and, for program files, the version; a later page that
 * disagrees, or a final tally that differs from the count, makes Fetch start again at page 1.
 * RequestPage turns one server call into got, repeat, end-of-list or fail.
 */
#include "fileupdate/file_list_pager.h"

#include "common/log4c.h"
#include "common/server_message.h"
#include "http/error_message.h"

bool CFileListPager::MayGoOn(const std::string& message) {
  return ServerMessageHandler().Handle(message);
}

CFileListPager::Request CFileListPager::RequestPage(const std::string& patchVersion, int number, Page& page) {
  // Cleared first, so a page the server answered with no content comes back empty yet still counts
  // as got.
  page = Page{};
  bool answered;
  if (patchVersion.empty()) {
    std::optional<KTProgramFilePage> answer;
    answered = downloader_.GetProgramFileList(number, kPageSize, answer);
    if (answered && answer) {
      page.files = std::move(answer->files);
      page.totalCount = answer->totalCount;
      page.version = answer->subProductVersion;
    }
  } else {
    std::optional<KTPatchFilePage> answer;
    answered = downloader_.GetPatchFileList(number, kPageSize, patchVersion, answer);
    if (answered && answer) {
      page.files = std::move(answer->files);
      page.totalCount = answer->totalCount;
    }
  }
  if (answered) return Request::kGot;
  const std::string& message = downloader_.ErrorMessage();
  // Fetch then returns true with what it has gathered so far.
  if (ServerMessageCode(message) == kListEndCode) return Request::kEndOfList;
  return MayGoOn(message) ? Request::kRepeat : Request::kFail;
}

bool CFileListPager::Fetch(const std::string& patchVersion, FileListPages& result) {
  const bool programFiles = patchVersion.empty();
  result = FileListPages{};
  Page first;
  int restarts = 0;
  int number = 1;
  // Starts over from page 1 with an empty list; false once the list changed too often.
  auto restart = [&]() {
    if (++restarts > kMaxRestarts) {
      LogEvent("[ERROR]: File list has been changed %d times while reading it,give up!", kMaxRestarts);
      return false;
    }
    result.files.clear();
    number = 1;
    return true;
  };
  for (;;) {
    if (stop_ != nullptr && *stop_) return false;
    Page page;
    Request request = RequestPage(patchVersion, number, page);
    if (request == Request::kEndOfList) return true;
    if (request == Request::kFail) return false;
    // The same page number is asked for again; how often is up to the server-message handling.
    if (request == Request::kRepeat) continue;

    if (number == 1) {
      first = page;
      result.subProductVersion = page.version;
    } else if (page.totalCount != first.totalCount || (programFiles && page.version != first.version)) {
      if (programFiles) {
        LogEvent("[ERROR]: Program file version(%d-%d) or count(%d-%d) has been changed!Go back to 1st page!",
                 first.version.value_or(0), page.version.value_or(0), first.totalCount.value_or(0),
                 page.totalCount.value_or(0));
      } else {
        LogEvent("[ERROR]: Patch package file count has been changed(%d-%d)!Go back to 1st page!",
                 first.totalCount.value_or(0), page.totalCount.value_or(0));
      }
      // The handling of an empty message decides whether the paging may go on at all before the
      // restart is counted.
      if (!MayGoOn("") || !restart()) return false;
      continue;
    }
    result.files.insert(result.files.end(), page.files.begin(), page.files.end());

    // An absent count is taken as 0. Example with 65 files and 30 a page: page 1 gives 30 (30 <
    // 65, next), page 2 gives 60 (60 < 65, next), page 3 gives 65 and Fetch returns true; had page
    // 3 brought only 3, the tally 63 with 90 ≥ 65 falls through to the mismatch below.
    const int64_t total = first.totalCount.value_or(0);
    const int64_t gathered = static_cast<int64_t>(result.files.size());
    if (gathered == total) return true;
    if (gathered < total && int64_t{kPageSize} * number < total) {
      ++number;
      continue;
    }
    LogEvent("[Error]: getProgramFiles error:size Unmatch!");
    // Asking for the same page again would add its entries twice: a new reading of the
    // whole list is the only one that can match.
    if (!MayGoOn("") || !restart()) return false;
  }
}
