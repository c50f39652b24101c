// The one process-wide lock that serialises every exchange with the sensor (a command with its
// data and status phases, one vendor request, one raw write and read, one record transfer).
//
// Every sensor link of the process shares it. It is initialised by the first user and deleted by
// the last: a second sensor plugged into the same host process must not re-initialise the lock
// under the first one's feet, nor delete it while the first one still exchanges.
#pragma once

#include <windows.h>

extern CRITICAL_SECTION SensorIoLock;

// A sensor link starts using the lock (the first one initialises it).
void SensorIoLockInitialize();
// A sensor link stops using the lock (the last one deletes it). Unmatched calls are ignored.
void SensorIoLockDelete();

// Holds SensorIoLock for one exchange.
class SensorIoLockHolder {
 public:
  SensorIoLockHolder() { EnterCriticalSection(&SensorIoLock); }
  ~SensorIoLockHolder() { LeaveCriticalSection(&SensorIoLock); }
  SensorIoLockHolder(const SensorIoLockHolder&) = delete;
  SensorIoLockHolder& operator=(const SensorIoLockHolder&) = delete;
};
