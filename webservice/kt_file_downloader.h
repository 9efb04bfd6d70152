// The typed service calls of the upgrade flow. Each call builds its request, runs its
// command through the command layer with this object's invoker, and copies the answer
// out before the command (and the answer's memory) goes.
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

class CKTFileDownloader {
 public:
  // The download URLs of an upgrade, in the server's order (empty when the answer has
  // none). False with ErrorMessage() set when the call failed.
  bool GetDownloadURLList(int productId, const std::string& version, const std::string& serverVersion,
                          const std::string& lockNumber, std::vector<std::string>& urls);

  // How the upgrade package is cut into blocks; `info` is empty when the answer has no
  // "return". False with ErrorMessage() set when the call failed.
  bool GetFileBlockInfo(const std::string& version, const std::string& serverVersion,
                        std::optional<KTUpgradeFileInfo>& info);

  const std::string& ErrorMessage() const { return invoker_.errorMessage; }
  CSoapInvoker& Invoker() { return invoker_; }

 private:
  CSoapInvoker invoker_;
};
