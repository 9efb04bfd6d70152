// Keeping an account that logged in with values the user typed, where the login
// dialog looks for it next time and where the host product reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/account_store.h"

// Writes `account` to the product's key and to the shared-account key. False when a
// write failed (logged).
bool SaveLoggedInAccount(uint32_t productId, const StoredAccount& account);

// The account a prompt last handed back from what the user typed, kept until its login
// is confirmed. Prompts are asked from any worker: every operation takes the lock.
class CTypedAccount {
 public:
  // Remembers `account` of `productId`, or forgets (nullopt: the question was declined).
  void Set(uint32_t productId, std::optional<StoredAccount> account);
  // Saves the remembered account (SaveLoggedInAccount) and forgets it; nothing when
  // none is remembered.
  void SaveOnce();

 private:
  std::mutex mutex_;
  std::optional<StoredAccount> account_;
  uint32_t productId_ = 0;
};
