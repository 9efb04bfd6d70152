/*
 * Builds, signs and posts the download report that ReportUpgradeDownload queues in the shared
 * record service. InstallUpgradeReportSender makes SendUpgradeReport that service's commit
 * callback, and the service hands it each batch. For a batch, SendUpgradeReport looks up the
 * address among the basic service's resource definitions, writes the entries as a JSON array,
 * signs the address together with the body, and posts the body with the signature in a header.
 * WaitForUpgradeReports waits on the same service singleton.
 */
#include "app/upgrade_report.h"

#include <json/json.h>

#include "common/log4c.h"
#include "common/md5.h"
#include "common/text.h"
#include "http/http_socket_proxy.h"
#include "webservice/kt_file_downloader.h"
#include "webservice/rsa.h"

namespace {

constexpr const char* kReportResourceName = "KTUpgradePackageDownloadLog";
constexpr const char* kScheme = "http://";
constexpr int kSignatureRadix = 16;

// The published address, or false when the service fails or names none.
bool FindReportResource(std::string& prefix) {
  CKTFileDownloader downloader;
  std::vector<KTResourceDefinition> resources;
  if (!downloader.GetResourceDefinitionList(resources)) {
    LogEvent("[ERROR]: Get resource definitions for the download report failed!%s",
             downloader.ErrorMessage().c_str());
    return false;
  }
  // The first definition with the matching name wins, so later duplicates are ignored.
  for (const KTResourceDefinition& resource : resources) {
    if (resource.resourceName == kReportResourceName) {
      prefix = resource.resourceURIPrefix;
      return true;
    }
  }
  LogEvent("[ERROR]: No resource '%s' is defined!", kReportResourceName);
  return false;
}

}  // namespace

std::string UpgradeReportAddress(const std::string& resourceURIPrefix) {
  if (resourceURIPrefix.rfind(kScheme, 0) == 0 || resourceURIPrefix.rfind("https://", 0) == 0) {
    return resourceURIPrefix;
  }
  return kScheme + resourceURIPrefix;
}

std::string UpgradeReportBody(const std::vector<ClientUpgradeLog>& entries) {
  Json::Value array(Json::arrayValue);
  for (const ClientUpgradeLog& entry : entries) {
    Json::Value object(Json::objectValue);
    object["username"] = entry.username;
    object["platform"] = entry.platform;
    object["hardwarecode"] = entry.hardwarecode;
    // The product id is sent as decimal text, so 12 becomes "12", not a JSON number.
    object["productid"] = StrFormat("%d", entry.productid);
    object["versionfrom"] = entry.versionfrom;
    object["versionto"] = entry.versionto;
    object["filename"] = entry.filename;
    array.append(object);
  }
  // The styled layout (three-space indentation, a closing newline), with names as
  // UTF-8 text: the old styled writer escapes every non-ASCII character as \uXXXX.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  // The newline becomes part of the body, so the signature covers it too.
  return Json::writeString(builder, array) + "\n";
}

bool SignUpgradeReport(const std::string& address, const std::string& body, const CLiveConf& conf,
                       std::string& signature) {
  CRSA rsa;
  if (!rsa.SetPublicKey(conf.ReportRsaExponent(), conf.ReportRsaModulus())) return false;
  // The digest is taken over the address followed by the body, so both must be the exact strings
  // that are later posted.
  return rsa.Encrypt(MD5OfText(address + body), kSignatureRadix, signature);
}

int SendUpgradeReport(const std::vector<ClientUpgradeLog>& entries, const CLiveConf& conf,
                      std::string& response) {
  response.clear();
  std::string prefix;
  // A failure at any step returns 0 and drops the batch; the reason goes to the log only.
  if (!FindReportResource(prefix)) return 0;
  const std::string address = UpgradeReportAddress(prefix);
  const std::string body = UpgradeReportBody(entries);
  std::string signature;
  if (!SignUpgradeReport(address, body, conf, signature)) {
    LogEvent("[ERROR]: Sign the download report failed!");
    return 0;
  }
  CHttpSocketProxy client;
  // The signature travels in this header, set before the POST.
  client.Headers()["ClientSignStr"] = signature;
  if (!client.Post(address, body, response)) {
    LogEvent("[ERROR]: Post the download report to '%s' failed!", address.c_str());
    return 0;
  }
  LogEvent("[INFO]: Download report of %zu records sent to '%s'.", entries.size(), address.c_str());
  return 1;
}

void InstallUpgradeReportSender() {
  InstallUpgradeReportSender(CLiveConf());
}

void InstallUpgradeReportSender(const CLiveConf& conf) {
  UpgradeReportService::Instance().SetCommit(
      [conf](const std::vector<ClientUpgradeLog>& entries, std::string& response) {
        return SendUpgradeReport(entries, conf, response);
      });
}

bool ReportUpgradeDownload(const std::string& packageFileName) {
  ClientUpgradeLog entry = MakeClientUpgradeLog(packageFileName);
  // A package whose source and target versions give the same text is not queued.
  if (entry.versionfrom == entry.versionto) {
    LogEvent("[INFO]: Version %s is not reported as an upgrade to itself.",
             entry.versionto.c_str());
    return false;
  }
  UpgradeReportService::Instance().Add(std::move(entry));
  return true;
}

bool WaitForUpgradeReports(int timeoutMs) {
  return UpgradeReportService::Instance().WaitUntilIdle(timeoutMs);
}
