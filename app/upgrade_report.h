// The download report: when an upgrade package has been downloaded completely, one
// signed JSON record goes to the address that the basic service publishes as
// "KTUpgradePackageDownloadLog". The report is best effort: a missing address, a
// failed service call or a failed POST drops the batch with a log line, no retry.
#pragma once

#include <string>
#include <vector>

#include "app/client_upgrade_log.h"
#include "app/record_log_service.h"
#include "common/live_conf.h"

using UpgradeReportService = CRecordLogService<ClientUpgradeLog>;

// Installs the sender as the service's commit callback (the main dialog does it at
// start). The signing key comes from `conf` ("CIPHER OPTION", read for each batch);
// by default the live.conf of the program directory.
void InstallUpgradeReportSender();
void InstallUpgradeReportSender(const CLiveConf& conf);

// The report trigger: builds the entry for `packageFileName` and queues it; false when
// nothing was queued (the installed and the target version normalise to the same text).
bool ReportUpgradeDownload(const std::string& packageFileName);

// At exit: waits until queued reports are sent, at most timeoutMs. True when none is
// left; true at once when nothing was queued.
bool WaitForUpgradeReports(int timeoutMs = 5000);

// The sender's steps, each usable on its own.
//
// The address as it is posted to: "http://" in front unless it begins with it.
std::string UpgradeReportAddress(const std::string& resourceURIPrefix);
// The JSON array of the entries, in order, written with the styled (indented) writer.
std::string UpgradeReportBody(const std::vector<ClientUpgradeLog>& entries);
// The "ClientSignStr" value: the MD5 text of address + body, RSA-encrypted (radix 16)
// under the report key of `conf`. False (logged) when the key is unusable.
bool SignUpgradeReport(const std::string& address, const std::string& body, const CLiveConf& conf,
                       std::string& signature);
// Looks up the address, signs and POSTs one batch; 1 when the POST succeeded, else 0.
// `response` receives the server's answer.
int SendUpgradeReport(const std::vector<ClientUpgradeLog>& entries, const CLiveConf& conf,
                      std::string& response);
