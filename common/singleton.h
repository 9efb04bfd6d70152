// Process-wide singletons: created on first use under a creation mutex, registered
// with one registry, and destroyed by that registry at process end (newest first, so
// a singleton created while another was being built outlives it).
#pragma once

#include <atomic>
#include <mutex>


class ISingleton {
 public:
  virtual ~ISingleton() = default;
};

class SingletonRegistry {
 public:
  // Takes ownership; the instance is destroyed at process end.
  static void Register(ISingleton* instance);
  // Destroys every registered singleton now, newest first. Called at process end;
  // a singleton created afterwards is never destroyed (it outlives everything else).
  static void DestroyAll();
  static std::recursive_mutex& CreationMutex();
};

template <class T>
class SingletonTemplate {
 public:
  // The one instance, created on first use. Two threads that ask first at the same
  // time get the same instance.
  static T& Instance() {
    T* instance = instance_.load(std::memory_order_acquire);
    if (instance == nullptr) {
      std::lock_guard<std::recursive_mutex> guard(SingletonRegistry::CreationMutex());
      instance = instance_.load(std::memory_order_relaxed);
      if (instance == nullptr) {
        instance = new T();
        SingletonRegistry::Register(new Holder(instance));
        instance_.store(instance, std::memory_order_release);
      }
    }
    return *instance;
  }

 private:
  // Lets the registry own instances of classes that are not ISingleton themselves and
  // clears the cached pointer when the instance goes away.
  struct Holder : ISingleton {
    explicit Holder(T* p) : instance(p) {}
    ~Holder() override {
      instance_.store(nullptr, std::memory_order_release);
      delete instance;
    }
    T* instance;
  };

  static inline std::atomic<T*> instance_{nullptr};
};
