// A process-wide queue of records that a worker thread hands, batch by batch, to a
// commit callback (the download report's sender). Add never waits for the network:
// it queues the record and makes sure a worker runs. The worker takes everything
// queued at once, so records added while a batch is being sent go out together in
// the next batch, and it ends after kIdleEndMs without records.
//
// Threads: Add, SetCommit and WaitUntilIdle from any thread (the main thread in the
// updater); the commit callback runs on the worker, outside the queue lock. The
// queue lock (a mutex private to the process) guards the queue, the worker state and
// the callback. The worker shares that state with the service object, so a worker
// still sending when the service is destroyed at process end touches nothing freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log4c.h"
#include "common/named_thread.h"
#include "common/singleton.h"
#include "common/tls_channel.h"

template <class T>
class CRecordLogService : public ISingleton {
 public:
  // Sends one batch; the integer result and the text are not used by the service.
  using Commit = std::function<int(const std::vector<T>& entries, std::string& result)>;

  // The worker ends after this much time without records, polling every kIdlePollMs.
  static constexpr int kIdleEndMs = 1000;
  static constexpr int kIdlePollMs = 10;
  // How long destruction waits for a worker that is still sending.
  static constexpr int kStopWaitMs = 1000;

  static CRecordLogService& Instance() { return SingletonTemplate<CRecordLogService>::Instance(); }

  CRecordLogService() : state_(std::make_shared<State>()) {}
  ~CRecordLogService() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                             [this] { return !state_->workerRunning; });
    if (!state_->worker.joinable()) return;
    if (state_->workerRunning) {
      // Still inside a commit: it keeps the shared state alive and ends with the
      // process.
      state_->worker.detach();
    } else {
      std::thread ended = std::move(state_->worker);
      lock.unlock();
      ended.join();
    }
  }
  CRecordLogService(const CRecordLogService&) = delete;
  CRecordLogService& operator=(const CRecordLogService&) = delete;

  void SetCommit(Commit commit) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->commit = std::move(commit);
  }

  // Queues `entry` and starts a worker unless one runs. When no thread can be
  // started the entry stays queued for the next Add.
  void Add(T entry) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->queue.push_back(std::move(entry));
    if (!state_->workerRunning && !state_->stop) StartWorkerLocked();
  }

  // Waits until nothing is queued and no batch is being sent, at most `timeoutMs`.
  // True at once when nothing is queued; false when records are left at the end.
  bool WaitUntilIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                    [this] { return state_->queue.empty() && !state_->sending; });
  }

  bool WorkerRunning() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->workerRunning;
  }
  // How many workers were started so far.
  int WorkersStarted() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->workersStarted;
  }

 private:
  struct State {
    mutable std::mutex mutex;  // the queue lock
    std::condition_variable changed;
    Commit commit;
    std::vector<T> queue;
    std::thread worker;
    bool workerRunning = false;
    bool sending = false;
    bool stop = false;
    int workersStarted = 0;
  };

  // Queue lock held. The worker before has left its loop (it clears workerRunning
  // under the lock as its last step), so joining it here does not wait for the lock.
  void StartWorkerLocked() {
    if (state_->worker.joinable()) state_->worker.join();
    if (!StartNamedThread(
            "RecordLogWorker", [state = state_] { Work(*state); }, state_->worker))
      return;
    state_->workerRunning = true;
    ++state_->workersStarted;
  }

  static void Work(State& state) {
    int idleMs = 0;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stop) {
      std::vector<T> batch;
      batch.swap(state.queue);
      if (batch.empty()) {
        // Deciding to end under the lock leaves no gap in which an Add could queue
        // a record that no worker takes.
        if (idleMs >= kIdleEndMs) break;
        state.changed.wait_for(lock, std::chrono::milliseconds(kIdlePollMs),
                               [&state] { return state.stop; });
        idleMs += kIdlePollMs;
        continue;
      }
      idleMs = 0;
      state.sending = true;
      Commit commit = state.commit;
      lock.unlock();
      if (commit) {
        try {
          std::string result;
          commit(batch, result);
        } catch (const std::exception& e) {
          LogEvent("[EXCEPTION]: Commit of %zu records failed: %s", batch.size(), e.what());
        } catch (...) {
          LogEvent("[EXCEPTION]: Commit of %zu records failed.", batch.size());
        }
        // The worker may still be waiting for records when the process exits.
        ReleaseTlsThreadState();
      }
      lock.lock();
      state.sending = false;
      state.changed.notify_all();
    }
    state.workerRunning = false;
    state.changed.notify_all();
  }

  std::shared_ptr<State> state_;
};
