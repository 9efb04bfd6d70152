// The typed service calls of the upgrade flow. Each call builds its request, runs its
// command through the command layer with this object's invoker, and copies the answer
// out before the command (and the answer's memory) goes. Texts of the account and
// basic services are UTF-8 on the wire and in the local code page here; the
// version-check texts are ASCII and pass unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webservice/soap_invoker.h"

// The version-check service's answer about an upgrade package; a field the server
// left out is empty.
struct KTUpgradeFileInfo {
  std::optional<std::string> blocksInfo;  // block description, handed on unchanged
  std::optional<int> fileType;
};

// One file of the program-file or patch-file list. Texts the server left out are
// empty; numbers it left out are unset.
struct KTFileInfo {
  std::string compressType;  // "gzip" when the download is compressed
  std::string compressedFileMd5;
  std::vector<std::string> downloadURLList;
  std::string fileMD5;
  std::string fileName;
  std::optional<int> fileSize;
  std::string fileVersion;
  std::string relativeDirAtClient;
};

struct KTURLLinkInfo {
  std::string linkName;
  std::string linkTo;
};

// One page of the program-file list.
struct KTProgramFilePage {
  std::vector<KTURLLinkInfo> links;
  std::vector<KTFileInfo> files;
  std::optional<int> subProductVersion;
  std::optional<int> totalCount;  // over all pages
  std::string updateInfo;
};

// One page of the patch-file list.
struct KTPatchFilePage {
  std::vector<KTFileInfo> files;
  std::optional<int> totalCount;  // over all pages
};

struct KTResourceDefinition {
  std::string description;
  std::string resourceName;
  std::string resourceURIPrefix;
};

class CKTFileDownloader {
 public:
  // Logs in with the stored account (the product's key, the shared key, the common
  // key: the first that holds one), this computer's facts and the launch records.
  // True only when the server answered and validated the login; the session cookie
  // it set then goes to the shared cookie store.
  bool Login();

  // Checks an account (user name in the local code page, password in stored form).
  // On success the account name the server gives (the user name when it gives none)
  // and the password become the account of the launch records; `accountName`
  // receives the name. False with ErrorMessage() set when the call failed.
  bool CheckAccount(const std::string& userName, const std::string& password, std::string* accountName = nullptr);

  // One page of the program-file list (pages count from 1); `page` is empty when the
  // answer has no "return". False with ErrorMessage() set when the call failed.
  bool GetProgramFileList(int pageNumber, int pageSize, std::optional<KTProgramFilePage>& page);
  // One page of the file list of the patch `fullPatchFileVersion`.
  bool GetPatchFileList(int pageNumber, int pageSize, const std::string& fullPatchFileVersion,
                        std::optional<KTPatchFilePage>& page);
  // The resource definitions, in the server's order.
  bool GetResourceDefinitionList(std::vector<KTResourceDefinition>& resources);

  // The download URLs of an upgrade, in the server's order (empty when the answer has
  // none). False with ErrorMessage() set when the call failed.
  bool GetDownloadURLList(int productId, const std::string& version, const std::string& serverVersion,
                          const std::string& lockNumber, std::vector<std::string>& urls);

  // How the upgrade package is cut into blocks; `info` is empty when the answer has no
  // "return". False with ErrorMessage() set when the call failed.
  bool GetFileBlockInfo(const std::string& version, const std::string& serverVersion,
                        std::optional<KTUpgradeFileInfo>& info);

  // The "softwareEnvironment" text of the login: the updater's version (from the
  // "KTLiveUpgrade" program in `programDirectory`) and the operating system.
  static std::string SoftwareEnvironment(const std::string& programDirectory);
  // The updater's file version without its last part ("2.2.0.5" gives "2.2.0");
  // "0.0.0" when the program carries no version.
  static std::string UpdaterVersion(const std::string& programDirectory);

  const std::string& ErrorMessage() const { return invoker_.errorMessage; }
  CSoapInvoker& Invoker() { return invoker_; }

 private:
  CSoapInvoker invoker_;
};
