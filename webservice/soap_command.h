// Commands: one service operation each, wrapped so that the command layer can aim it
// at a host, prepare the call and run it. A command is also the runtime context of
// its call (it derives from the service's proxy): it lives for one typed call and
// frees everything the call allocated when it is destroyed.
#pragma once

#include <string>
#include <utility>

#include "gsoap/soapKTBasicWebServiceServiceSoapBindingProxy.h"
#include "gsoap/soapKTClientAccountWebServiceServiceSoapBindingProxy.h"
#include "gsoap/soapKTClientInfoWebServiceServiceSoapBindingProxy.h"
#include "gsoap/soapKTVersionCheckWebServiceServiceSoapBindingProxy.h"

// Service paths, appended to "http://" + host + "/". The case differs between the
// client-information and the client-account paths on the server, and is kept.
inline constexpr const char* kVersionCheckServicePath = "webservice/upgrade/KTVersionCheck";
inline constexpr const char* kClientInfoServicePath = "webservice/clientInfo/KTClient";
inline constexpr const char* kBasicServicePath = "webservice/ktcommon/KTBasic";
inline constexpr const char* kClientAccountServicePath = "webservice/clientinfo/clientAccount";

class ISoapCommand {
 public:
  virtual ~ISoapCommand() = default;
  ISoapCommand(const ISoapCommand&) = delete;
  ISoapCommand& operator=(const ISoapCommand&) = delete;

  // Runs the command's operation with its request and answer records (of the
  // command's Request and Response types) and returns the runtime's error code
  // (0: success).
  virtual int Execute(void* request, void* response) = 0;
  // The runtime context of the call: the command itself.
  virtual struct soap* Context() = 0;

  // Whether the cookies that come back with a successful answer go to the shared
  // cookie store (only the login sets this).
  bool SaveCookies() const { return saveCookies_ != 0; }
  const std::string& ServicePath() const { return servicePath_; }
  // Aims the next call at `url`; the text must live until the call returns.
  void SetEndpoint(const char* url) { *endpointSlot_ = url; }

 protected:
  ISoapCommand(int saveCookies, std::string servicePath, const char** endpointSlot)
      : saveCookies_(saveCookies), servicePath_(std::move(servicePath)), endpointSlot_(endpointSlot) {}

 private:
  int saveCookies_;
  std::string servicePath_;
  const char** endpointSlot_;
};

// Installs the program's socket steps and the service's namespace table on a new
// command's context.
void PrepareSoapCommandContext(struct soap* soap, const struct Namespace* namespaceTable);

// A command over `Proxy`'s operation `Operation`.
template <class Proxy, class RequestRecord, class ResponseRecord,
          int (Proxy::*Operation)(RequestRecord*, ResponseRecord*)>
class CSoapCommand : public Proxy, public ISoapCommand {
 public:
  using Request = RequestRecord;
  using Response = ResponseRecord;

  int Execute(void* request, void* response) override {
    return (this->*Operation)(static_cast<Request*>(request), static_cast<Response*>(response));
  }
  struct soap* Context() override { return this; }

 protected:
  CSoapCommand(const char* servicePath, int saveCookies, const struct Namespace* namespaceTable)
      : ISoapCommand(saveCookies, servicePath, &this->soap_endpoint) {
    PrepareSoapCommandContext(this, namespaceTable);
  }
};

using KTVersionCheckProxy = KTVersionCheckWebServiceServiceSoapBindingProxy;
using KTClientInfoProxy = KTClientInfoWebServiceServiceSoapBindingProxy;
using KTBasicProxy = KTBasicWebServiceServiceSoapBindingProxy;
using KTClientAccountProxy = KTClientAccountWebServiceServiceSoapBindingProxy;

class CLoginCmd final
    : public CSoapCommand<KTClientInfoProxy, ns2__login, ns2__loginResponse, &KTClientInfoProxy::login> {
 public:
  CLoginCmd();
};

class CCheckAccountCmd final
    : public CSoapCommand<KTClientAccountProxy, ns4__checkAccountRTUserInfo, ns4__checkAccountRTUserInfoResponse,
                          &KTClientAccountProxy::checkAccountRTUserInfo> {
 public:
  CCheckAccountCmd();
};

class CGetDownloadURLListCmd final
    : public CSoapCommand<KTVersionCheckProxy, ns1__getVersionDownloadURLList,
                          ns1__getVersionDownloadURLListResponse, &KTVersionCheckProxy::getVersionDownloadURLList> {
 public:
  CGetDownloadURLListCmd();
};

class CGetFileBlockInfoCmd final
    : public CSoapCommand<KTVersionCheckProxy, ns1__getKTUpgradeFileInfo, ns1__getKTUpgradeFileInfoResponse,
                          &KTVersionCheckProxy::getKTUpgradeFileInfo> {
 public:
  CGetFileBlockInfoCmd();
};

class CGetPatchFileListCmd final
    : public CSoapCommand<KTBasicProxy, ns3__getPatchFileFiles, ns3__getPatchFileFilesResponse,
                          &KTBasicProxy::getPatchFileFiles> {
 public:
  CGetPatchFileListCmd();
};

class CGetProgramFileListCmd final
    : public CSoapCommand<KTBasicProxy, ns3__getProgramFiles, ns3__getProgramFilesResponse,
                          &KTBasicProxy::getProgramFiles> {
 public:
  CGetProgramFileListCmd();
};

class GetKTResourceDefinitionListCmd final
    : public CSoapCommand<KTBasicProxy, ns3__getKTResourceDefinitionList, ns3__getKTResourceDefinitionListResponse,
                          &KTBasicProxy::getKTResourceDefinitionList> {
 public:
  GetKTResourceDefinitionListCmd();
};
