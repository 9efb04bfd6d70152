// The finish of a working file as every process sees it. While one process checks,
// copies and renames a working file, the named event "FinishFile"+MD5(path) is clear,
// and nobody opens the file. The named lock "CREATE_KERNEL_EVENT"+MD5(path) is held
// by openers only while they test the event and open, and they try it for 1 ms
// without ever blocking on it; the finisher waits for it before it clears the event,
// so an opener that already saw the event clear cannot open the file mid-finish.
#pragma once

#include <functional>
#include <memory>
#include <string>

class CAutoLock;

class CFinishEvent {
 public:
  // Runs `finish` with the event of `path` clear; sets it again afterwards.
  static void RunFinish(const std::string& path, const std::function<void()>& finish);

  // The opener's side: takes the lock (1 ms try) for as long as this object lives.
  explicit CFinishEvent(const std::string& path);
  ~CFinishEvent();
  CFinishEvent(const CFinishEvent&) = delete;
  CFinishEvent& operator=(const CFinishEvent&) = delete;
  // True while another thread or process finishes the file.
  bool Finishing() const;

 private:
  std::string key_;
  std::unique_ptr<CAutoLock> lock_;
};
