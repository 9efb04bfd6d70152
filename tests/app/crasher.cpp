// Starts like the updater (crash handler and log) and then faults.
#include "app/upgrade_app.h"

int main() {
  CKTTUpgradApp app;
  volatile int* nowhere = nullptr;
  return *nowhere;
}
