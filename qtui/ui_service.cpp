#include "qtui/ui_service.h"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <condition_variable>
#include <exception>

#include "common/log4c.h"
#include "platform/process.h"

namespace {

QPointer<QWidget>& RegisteredMainWindow() {
  static QPointer<QWidget> window;
  return window;
}

bool OnGuiThread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Tasks come from other modules; nothing they throw may leave the event loop.
void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& error) {
    LogException("[EXCEPTION]: UI task failed: %s", error.what());
  } catch (...) {
    LogException("[EXCEPTION]: UI task failed.");
  }
}

}  // namespace

void SetMainWindow(QWidget* window) {
  RegisteredMainWindow() = window;
}

QWidget* GetMainWindow() {
  if (QWidget* main = RegisteredMainWindow().data()) return main;
  LogTrace("[INFO]: AfxGetApp()->GetMainWnd() failed!");
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->isVisible() && widget->parentWidget() == nullptr &&
        !(widget->windowFlags() & Qt::Popup) && widget->windowType() != Qt::ToolTip) {
      LogTrace("[INFO]: Enum process main window ok!Window handle is:0x%x,Current process Id:%d.",
               static_cast<unsigned>(widget->internalWinId()),
               static_cast<int>(QCoreApplication::applicationPid()));
      return widget;
    }
  }
  LogTrace("[INFO]: Enum process main window failed!");
  return nullptr;
}

QWidget* PopupOwner() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return GetMainWindow();
}

CUIService& CUIService::Instance() {
  static CUIService service;
  return service;
}

CUIService::~CUIService() {
  LogTrace("[INFO]: CUIService is destructing.");
}

void CUIService::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  context_ = std::make_unique<QObject>();
  stopping_ = false;
  started_ = true;
  // The tasks run on the GUI thread (its kernel id names it, as in every log line of
  // that thread); the context object is what a waiting worker's wake-up hangs on.
  threadId_ = platform::CurrentThreadId();
  exitSignal_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context_.get()));
  LogEvent("[INFO]: Start UIService success!Thread handle:0x%x,Exit signal handle:0x%x.", threadId_,
           exitSignal_);
  // Said by the loop itself, once it runs tasks.
  const uint32_t threadId = threadId_;
  const uint32_t exitSignal = exitSignal_;
  QMetaObject::invokeMethod(
      context_.get(),
      [threadId, exitSignal] {
        LogEvent("[INFO]: UIService is running!Thread handle:0x%x,Exit signal handle:0x%x.", threadId,
                 exitSignal);
      },
      Qt::QueuedConnection);
}

namespace {

// What a waiting worker knows of its task: it has run, or it was dropped.
struct Ticket {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool ran = false;
};

// Travels with the task; when the task is destroyed, run or not, the waiter wakes.
struct Release {
  std::shared_ptr<Ticket> ticket;
  ~Release() {
    if (!ticket) return;
    std::lock_guard<std::mutex> lock(ticket->mutex);
    ticket->finished = true;
    ticket->changed.notify_all();
  }
};

}  // namespace

bool CUIService::Queue(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_ || stopping_ || !context_) return false;
  const bool posted = QMetaObject::invokeMethod(
      context_.get(), [task = std::move(task)] { RunGuarded(task); }, Qt::QueuedConnection);
  if (!posted) LogEvent("[ERROR]: Post thread message failed!Error code:%d.", -1);
  return posted;
}

bool CUIService::Run(const std::function<void()>& task) {
  if (!Running()) return false;
  if (OnGuiThread()) {
    RunGuarded(task);
    return true;
  }
  auto ticket = std::make_shared<Ticket>();
  auto release = std::make_shared<Release>();
  release->ticket = ticket;
  const bool queued = Queue([task, ticket, release] {
    task();
    std::lock_guard<std::mutex> lock(ticket->mutex);
    ticket->ran = true;
  });
  release.reset();
  if (!queued) return false;
  std::unique_lock<std::mutex> lock(ticket->mutex);
  ticket->changed.wait(lock, [&] { return ticket->finished; });
  return ticket->ran;
}

bool CUIService::Post(std::function<void()> task) {
  return Queue(std::move(task));
}

void CUIService::Stop() {
  std::unique_ptr<QObject> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    LogEvent("[INFO]: Wait ui service exit!Thread handle:0x%x,Exit signal handle:0x%x.", threadId_,
             exitSignal_);
    stopping_ = true;
    started_ = false;
    context = std::move(context_);
  }
  // Deleting the context drops the tasks still queued, which wakes their waiters.
  context.reset();
  LogEvent("[INFO]: UIService exit now!Thread handle:0x%x,Exit signal handle:0x%x.", threadId_, exitSignal_);
  LogEvent("[INFO]: Wait ui service exit ok!.");
}
