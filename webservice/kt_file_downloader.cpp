#include "webservice/kt_file_downloader.h"

// The version-check texts (versions, lock number, block description) are ASCII and
// pass unchanged in both directions.

bool CKTFileDownloader::GetDownloadURLList(int productId, const std::string& version,
                                           const std::string& serverVersion, const std::string& lockNumber,
                                           std::vector<std::string>& urls) {
  urls.clear();
  std::string versionText = version;
  std::string serverVersionText = serverVersion;
  std::string lockNumberText = lockNumber;
  ns1__getVersionDownloadURLList request;
  request.productId = &productId;
  request.vsersion = &versionText;
  request.serverVersion = &serverVersionText;
  request.lockNumber = &lockNumberText;
  ns1__getVersionDownloadURLListResponse response;
  CGetDownloadURLListCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  urls = response.return_;
  return true;
}

bool CKTFileDownloader::GetFileBlockInfo(const std::string& version, const std::string& serverVersion,
                                         std::optional<KTUpgradeFileInfo>& info) {
  info.reset();
  std::string versionText = version;
  std::string serverVersionText = serverVersion;
  ns1__getKTUpgradeFileInfo request;
  request.version = &versionText;
  request.serverVersion = &serverVersionText;
  ns1__getKTUpgradeFileInfoResponse response;
  CGetFileBlockInfoCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  if (response.return_ != nullptr) {
    KTUpgradeFileInfo result;
    if (response.return_->blocksInfo != nullptr) result.blocksInfo = *response.return_->blocksInfo;
    if (response.return_->fileType != nullptr) result.fileType = *response.return_->fileType;
    info = std::move(result);
  }
  return true;
}
