/*
 * Builds each command's runtime context: PrepareSoapCommandContext installs the program's socket
 * steps and the given namespace table, and each constructor names its service path, whether
 * cookies are kept and which namespace table it uses.
 */
#include "webservice/soap_command.h"

#include "webservice/soap_namespaces.h"
#include "webservice/soap_transport.h"

void PrepareSoapCommandContext(struct soap* soap, const struct Namespace* namespaceTable) {
  InstallSoapTransport(soap);
  soap_set_namespaces(soap, namespaceTable);
}

// Only the login passes 1, so only its successful answers reach the shared cookie store.
CLoginCmd::CLoginCmd() : CSoapCommand(kClientInfoServicePath, 1, FullServiceNamespaces()) {}

CCheckAccountCmd::CCheckAccountCmd() : CSoapCommand(kClientAccountServicePath, 0, FullServiceNamespaces()) {}

CGetDownloadURLListCmd::CGetDownloadURLListCmd()
    : CSoapCommand(kVersionCheckServicePath, 0, FullServiceNamespaces()) {}

CGetFileBlockInfoCmd::CGetFileBlockInfoCmd() : CSoapCommand(kVersionCheckServicePath, 0, FullServiceNamespaces()) {}

CGetPatchFileListCmd::CGetPatchFileListCmd() : CSoapCommand(kBasicServicePath, 0, BasicServiceNamespaces()) {}

CGetProgramFileListCmd::CGetProgramFileListCmd() : CSoapCommand(kBasicServicePath, 0, BasicServiceNamespaces()) {}

GetKTResourceDefinitionListCmd::GetKTResourceDefinitionListCmd()
    : CSoapCommand(kBasicServicePath, 0, BasicServiceNamespaces()) {}
