// Starts like the updater (crash handler and log) and then faults.
#include "app/upgrade_app.h"

// Not instrumented: the sanitizers would report the null access instead of letting
// it fault.
__attribute__((no_sanitize("address", "undefined"), noinline)) static int Fault(volatile int* p) {
  return *p;
}

int main() {
  CKTTUpgradApp app;
  return Fault(nullptr);
}
