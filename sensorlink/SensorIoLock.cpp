#include "SensorIoLock.h"

#include <mutex>

CRITICAL_SECTION SensorIoLock;

namespace {
// Guards the user count; held only around the count and the (non-blocking) initialise and delete.
std::mutex g_usersMu;
unsigned g_users = 0;
}  // namespace

void SensorIoLockInitialize() {
  std::lock_guard<std::mutex> lk(g_usersMu);
  if (g_users++ == 0) InitializeCriticalSection(&SensorIoLock);
}

void SensorIoLockDelete() {
  std::lock_guard<std::mutex> lk(g_usersMu);
  if (g_users == 0) return;
  if (--g_users == 0) DeleteCriticalSection(&SensorIoLock);
}
