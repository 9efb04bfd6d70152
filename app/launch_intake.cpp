#include "app/launch_intake.h"

#include "common/account_store.h"
#include "common/file_mapping.h"
#include "common/log4c.h"
#include "common/md5.h"
#include "platform/process.h"

bool ReadLaunchRecord(const RecordSource& source, uint32_t hostPid, void* buffer, size_t size,
                      const char* mappingFailure) {
  if (source.isAddress) {
    if (!platform::ReadProcessMemory(hostPid, source.address, buffer, size)) {
      LogEvent("[ERROR]: OpenProcess to query startup argument failed!Error code:%d.",
               platform::LastError());
    }
    return true;
  }
  CFileMapping mapping;
  bool createdByOther = false;
  if (!mapping.Init(source.mappingName, size, createdByOther, CFileMapping::NameKind::kAsGiven)) {
    LogEvent("%s", mappingFailure);
    return false;
  }
  return mapping.Read(buffer, size);
}

void StoreAuthInfo(const AuthInfo& record, uint32_t productId) {
  AuthInfo& auth = CreateGlobalAuthInfo();
  auth = record;

  StoredAccount account;
  bool stored = CAccountStore::ReadInLookupOrder(productId, account);
  if (!stored || account.userName.empty() || account.password.empty()) {
    std::string user = FieldText(record.userName);
    std::string password = FieldText(record.password);
    account = StoredAccount();
    account.userName = user;
    if (!user.empty() && !password.empty()) {
      // The store holds passwords only in the form the login dialog writes: the MD5
      // text of what was typed. A host's plain password is never written as it is.
      account.password = MD5OfText(password);
      account.passwordLength = static_cast<uint32_t>(password.size());
      account.rememberPassword = 1;
      if (CAccountStore::Write(CAccountStore::ProductKey(productId), account)) {
        CAccountStore::Write(CAccountStore::kShareAccountKey, account);
      }
    } else {
      account.password = password;
    }
  }
  SetFieldText(auth.userName, account.userName);
  SetFieldText(auth.password, account.password);
}
