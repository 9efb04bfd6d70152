// Runs user-interface work for threads that may not touch widgets. Widgets live on the
// GUI thread only: a worker hands its task to that thread and, for a question, waits
// for the answer; a caller already on the GUI thread runs the task at once. The GUI
// thread runs the task (a modal dialog) inside its own event loop, so it never waits
// for a worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QWidget;

// The owner for a pop-up: the window registered as main window while it exists, else
// the first visible top-level window of the process that is neither owned nor a
// pop-up, else none. A modal dialog that is up owns the next pop-up ("last active
// pop-up"). GUI thread only.
QWidget* GetMainWindow();
QWidget* PopupOwner();
// The upgrade dialog registers itself while it runs (nullptr to unregister).
void SetMainWindow(QWidget* window);

class CUIService {
 public:
  // The process's service; created on first use, on any thread.
  static CUIService& Instance();

  // Binds the service to the GUI thread of the running QApplication. Called by the
  // front-end on that thread once the application exists.
  void Start();
  // Runs `task` on the GUI thread and waits until it has run. False (task not run)
  // when the service is stopped or the GUI thread went away before running it.
  bool Run(const std::function<void()>& task);
  // Queues `task` for the GUI thread without waiting. False when stopped.
  bool Post(std::function<void()> task);
  // Refuses further tasks; tasks that were queued but not run are dropped, and a
  // worker waiting for one gets false. GUI thread.
  void Stop();
  bool Running() const { return started_ && !stopping_; }

 private:
  CUIService() = default;
  ~CUIService();

  // Queues `task` as an event of the context; false when stopped.
  bool Queue(std::function<void()> task);

  std::mutex mutex_;                  // guards context_ against Stop while a worker queues
  std::unique_ptr<QObject> context_;  // lives on the GUI thread; tasks are its events
  // What the start, running, exit and stop lines name: the kernel id of the thread that
  // runs the tasks, and the task context's identity. Set by Start, under the lock.
  uint32_t threadId_ = 0;
  uint32_t exitSignal_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
};
