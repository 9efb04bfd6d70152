/*
 * Writes a logged-in account to its product's key and to the shared key, and keeps a typed account
 * under a lock until SaveOnce writes it and forgets it.
 */
#include "app/account_saving.h"

#include "common/log4c.h"

bool SaveLoggedInAccount(uint32_t productId, const StoredAccount& account) {
  const bool product = CAccountStore::Write(CAccountStore::ProductKey(productId), account);
  const bool shared = CAccountStore::Write(CAccountStore::kShareAccountKey, account);
  if (!product || !shared) {
    LogEvent("[ERROR]: Save account '%s' of product %u failed!", account.userName.c_str(), productId);
  }
  return product && shared;
}

void CTypedAccount::Set(uint32_t productId, std::optional<StoredAccount> account) {
  std::lock_guard<std::mutex> lock(mutex_);
  account_ = std::move(account);
  productId_ = productId;
}

void CTypedAccount::SaveOnce() {
  std::optional<StoredAccount> account;
  uint32_t productId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the remembered slot, so a repeated call saves nothing, and the write runs
    // after the lock is released.
    account.swap(account_);
    productId = productId_;
  }
  if (account) SaveLoggedInAccount(productId, *account);
}
