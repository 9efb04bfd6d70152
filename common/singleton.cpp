#include "common/singleton.h"

#include <cstdlib>
#include <vector>

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ISingleton*> instances;
  bool shutDown = false;
};

// Never destroyed itself: singletons may be used from other objects' destructors
// during exit, after this registry has already destroyed what it holds.
Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();
    std::atexit([] { SingletonRegistry::DestroyAll(); });
    return r;
  }();
  return *registry;
}

}  // namespace

std::recursive_mutex& SingletonRegistry::CreationMutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

void SingletonRegistry::Register(ISingleton* instance) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  // After shutdown nothing destroys it any more; it simply lives to the end.
  if (!registry.shutDown) registry.instances.push_back(instance);
}

void SingletonRegistry::DestroyAll() {
  Registry& registry = TheRegistry();
  std::vector<ISingleton*> instances;
  {
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.shutDown = true;
    instances.swap(registry.instances);
  }
  for (auto it = instances.rbegin(); it != instances.rend(); ++it) delete *it;
}
