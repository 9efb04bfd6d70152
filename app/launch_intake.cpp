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

namespace {

// The stored form of a password: the MD5 text the login dialog keeps, 32 lower-case
// hexadecimal digits. A host that remembered the account hands this form over.
bool IsStoredPasswordForm(const std::string& password) {
  if (password.size() != 32) return false;
  for (char c : password) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "pwdlen" sizes the login dialog's placeholder of "*". The typed length of a password
// that arrives in stored form is unknown; a typical length shows that a password is
// remembered without telling anything about it.
constexpr uint32_t kUnknownTypedLength = 8;

}  // namespace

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
      // text of what was typed. A host's plain password is never written as it is; a
      // password already in that form is kept, since hashing it again would give a
      // digest of a digest that no login accepts.
      if (IsStoredPasswordForm(password)) {
        account.password = password;
        account.passwordLength = kUnknownTypedLength;
      } else {
        account.password = MD5OfText(password);
        account.passwordLength = static_cast<uint32_t>(password.size());
      }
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
