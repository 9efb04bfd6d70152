/*
 * Wraps each web-service call of the upgrade flow in a typed method: it copies the caller's values
 * into locals, points the generated request's fields at them, runs the call through TryCommand
 * with the object's invoker, and copies what it needs out of the answer into plain structs. Each
 * output is cleared first, so a failed call leaves it empty, and a missing "return" is a success
 * with an empty result. Account and basic-service texts are converted between UTF-8 and the local
 * code page; the login also gathers the stored account and this computer's facts.
 */
#include "webservice/kt_file_downloader.h"

#include <algorithm>
#include <cstring>

#include "common/account_store.h"
#include "common/hardware_info.h"
#include "common/launch_records.h"
#include "common/log4c.h"
#include "common/text.h"
#include "platform/code_page.h"
#include "platform/file_version.h"
#include "platform/paths.h"

// The version-check texts (versions, lock number, block description) are ASCII and
// pass unchanged in both directions.

bool CKTFileDownloader::GetDownloadURLList(int productId, const std::string& version,
                                           const std::string& serverVersion, const std::string& lockNumber,
                                           std::vector<std::string>& urls) {
  // Cleared first, so a failed call returns no URLs rather than a stale list.
  urls.clear();
  // The request holds non-const pointers, so the const arguments are copied into locals that must
  // live until TryCommand returns.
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
  // A missing return leaves info empty yet counts as success; missing fields inside it stay unset.
  if (response.return_ != nullptr) {
    KTUpgradeFileInfo result;
    if (response.return_->blocksInfo != nullptr) result.blocksInfo = *response.return_->blocksInfo;
    if (response.return_->fileType != nullptr) result.fileType = *response.return_->fileType;
    info = std::move(result);
  }
  return true;
}

namespace {

constexpr const char* kUpdaterProgram = "KTLiveUpgrade";
constexpr int kWidePlatform = 64;

// A null text, an element the server left out, becomes an empty string.
std::string FromUtf8(const std::string* text) {
  if (text == nullptr) return {};
  std::string local = *text;
  platform::Utf8ToAnsi(local);
  return local;
}

std::string ToUtf8(std::string text) {
  platform::AnsiToUtf8(text);
  return text;
}

// A left-out number stays unset rather than becoming zero, so callers can tell 0 from absent.
std::optional<int> Number(const int* value) {
  return value != nullptr ? std::optional<int>(*value) : std::nullopt;
}

std::vector<std::string> FromUtf8(const std::vector<std::string>& texts) {
  std::vector<std::string> local;
  for (const std::string& text : texts) local.push_back(FromUtf8(&text));
  return local;
}

// The two file records differ only in the spelling and place of the name element.
template <class Record>
KTFileInfo FileInfo(const Record& record, const std::string* name) {
  KTFileInfo info;
  info.compressType = FromUtf8(record.compressType);
  info.compressedFileMd5 = FromUtf8(record.compressedFileMd5);
  info.downloadURLList = FromUtf8(record.downloadURLList);
  info.fileMD5 = FromUtf8(record.fileMD5);
  info.fileName = FromUtf8(name);
  // fileSize alone is kept as a number; every other field goes through the code-page conversion.
  info.fileSize = Number(record.fileSize);
  info.fileVersion = FromUtf8(record.fileVersion);
  info.relativeDirAtClient = FromUtf8(record.relativeDirAtClient);
  return info;
}

}  // namespace

std::string CKTFileDownloader::UpdaterVersion(const std::string& programDirectory) {
  std::string version;
  // The directory is joined to the program name with no separator, so it must end in one; a
  // program without a readable version gives "0.0.0".
  if (!platform::ReadFileVersion(programDirectory + kUpdaterProgram, version)) return "0.0.0";
  size_t last = version.rfind('.');
  // Drops everything from the last dot on; a version with no dot is returned whole.
  return last == std::string::npos ? version : version.substr(0, last);
}

std::string CKTFileDownloader::SoftwareEnvironment(const std::string& programDirectory) {
  CHardwareInfo& hardware = CHardwareInfo::Instance();
  int major = 0;
  int minor = 0;
  hardware.GetOSVersion(major, minor);
  // OSVer joins major and minor with a dash, so 10 and 0 give "OSVer=10-0"; hostVer is the updater
  // version without its last part.
  return StrFormat("hostType=KTTUpgrad;hostVer=%s;OSName=%s;OSBit=%d;OSVer=%d-%d",
                   UpdaterVersion(programDirectory).c_str(), hardware.GetOSName().c_str(), hardware.GetOSBit(), major,
                   minor);
}

bool CKTFileDownloader::Login() {
  const UpdateInfo& update = GlobalUpdateInfo();
  StoredAccount account;
  if (!CAccountStore::ReadInLookupOrder(update.productId, account)) {
    // The server's answer to an empty account tells the user what to do.
    LogEvent("[ERROR]: No stored account found for product %u.", update.productId);
  }
  CHardwareInfo& hardware = CHardwareInfo::Instance();
  std::string computerName = ToUtf8(hardware.GetComputerName());
  std::string hardwareCodes = hardware.GetHardwareCodes();
  std::string intranetIP = hardware.GetIntranetIP();
  // Only the computer name and the user name are converted to UTF-8; the password, hardware codes
  // and intranet IP go as they are.
  std::string password = account.password;
  int productId = static_cast<int>(update.productId);
  int widePlatform = kWidePlatform;
  std::string environment = SoftwareEnvironment(platform::ProgramDirectory());
  std::string userName = ToUtf8(account.userName);
  std::string version = FieldText(update.versionTo);

  // The request points at these locals, so they must outlive the TryCommand call below.
  ns2__ktLoginParam param;
  param.computerName = &computerName;
  param.hardwareCodes = &hardwareCodes;
  param.intranet_USCOREIP = &intranetIP;
  param.password = &password;
  // Only a 64-bit host says so; a 32-bit one sends no platform at all.
  if (GlobalLaunchArguments().platform == kWidePlatform) param.platform = &widePlatform;
  param.productId = &productId;
  param.softwareEnvironment = &environment;
  param.username = &userName;
  param.version = &version;
  ns2__login request;
  request.KTLoginParam = &param;
  ns2__loginResponse response;
  CLoginCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  // An answer is not yet a login: the server must say that it validated the account.
  bool validated = response.return_ != nullptr && response.return_->isValidated != nullptr &&
                   *response.return_->isValidated;
  // Logs the name in its local form, not the UTF-8 copy that was sent.
  if (!validated) LogEvent("[ERROR]: Login of '%s' was not validated by the server.", account.userName.c_str());
  return validated;
}

bool CKTFileDownloader::CheckAccount(const std::string& userName, const std::string& password,
                                     std::string* accountName) {
  // Only the user name is converted to UTF-8; the password goes in its stored form.
  std::string userText = ToUtf8(userName);
  std::string passwordText = password;
  ns4__checkAccountRTUserInfo request;
  request.username = &userText;
  request.password = &passwordText;
  ns4__checkAccountRTUserInfoResponse response;
  CCheckAccountCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  // The server's accountName is preferred; otherwise the UTF-8 user name that was sent is
  // converted back, so both paths end in the local code page.
  const std::string* serverName = response.return_ != nullptr ? response.return_->accountName : nullptr;
  std::string name = FromUtf8(serverName != nullptr ? serverName : &userText);
  // The launch records' account is touched only after a successful call.
  AuthInfo& auth = CreateGlobalAuthInfo();
  // The record's fields are fixed-size; a text that fills one has no terminator,
  // which its readers allow for.
  auto put = [](auto& field, const std::string& text) {
    // Zeroing the whole field first clears any longer earlier value; a text longer than the field
    // is cut at its size, so a 40-byte name in a 32-byte field keeps its first 32 bytes.
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field)));
  };
  put(auth.userName, name);
  // The password parameter is stored as received, not the copy that was sent.
  put(auth.password, password);
  if (accountName != nullptr) *accountName = name;
  return true;
}

bool CKTFileDownloader::GetProgramFileList(int pageNumber, int pageSize, std::optional<KTProgramFilePage>& page) {
  page.reset();
  ns3__getProgramFiles request;
  request.pageNumber = &pageNumber;
  request.pageSize = &pageSize;
  ns3__getProgramFilesResponse response;
  CGetProgramFileListCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  // No return is a success with an empty page.
  if (response.return_ == nullptr) return true;
  const ns3__programFileTO& answer = *response.return_;
  KTProgramFilePage result;
  // Null links and files in the answer are skipped, so the page can hold fewer items than the
  // server's arrays.
  for (const ns3__kturlLinkInfo* link : answer.KTURLLinkInfoArray) {
    if (link != nullptr) result.links.push_back({FromUtf8(link->linkName), FromUtf8(link->linkTo)});
  }
  for (const ns3__programFileInfo* file : answer.programFileInfos) {
    if (file != nullptr) result.files.push_back(FileInfo(*file, file->fileName));
  }
  result.subProductVersion = Number(answer.subProductVersion);
  result.totalCount = Number(answer.totalCount);
  result.updateInfo = FromUtf8(answer.updateInfo);
  page = std::move(result);
  return true;
}

bool CKTFileDownloader::GetPatchFileList(int pageNumber, int pageSize, const std::string& fullPatchFileVersion,
                                         std::optional<KTPatchFilePage>& page) {
  page.reset();
  std::string versionText = fullPatchFileVersion;
  ns3__getPatchFileFiles request;
  request.pageNumber = &pageNumber;
  request.pageSize = &pageSize;
  request.fullPatchFileVersion = &versionText;
  ns3__getPatchFileFilesResponse response;
  CGetPatchFileListCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  if (response.return_ == nullptr) return true;
  KTPatchFilePage result;
  for (const ns3__patchFileInfo* file : response.return_->patchFileInfoList) {
    if (file != nullptr) result.files.push_back(FileInfo(*file, file->filename));
  }
  result.totalCount = Number(response.return_->totalCount);
  page = std::move(result);
  return true;
}

bool CKTFileDownloader::GetResourceDefinitionList(std::vector<KTResourceDefinition>& resources) {
  resources.clear();
  ns3__getKTResourceDefinitionList request;
  ns3__getKTResourceDefinitionListResponse response;
  GetKTResourceDefinitionListCmd command;
  if (!TryCommand(invoker_, command, &request, &response)) return false;
  // Here return_ is a list rather than a pointer, so an answer without one simply yields no
  // resources; null entries are skipped.
  for (const ns3__ktResourceDefinition* resource : response.return_) {
    if (resource == nullptr) continue;
    resources.push_back(
        {FromUtf8(resource->description), FromUtf8(resource->resourceName), FromUtf8(resource->resourceURIPrefix)});
  }
  return true;
}
