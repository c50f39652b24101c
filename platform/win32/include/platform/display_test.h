// The harness side of the console display state: what a test turns on, off or dims, and how the
// notifications reach their subscribers.
#pragma once

#include <cstddef>

#include "wintypes.h"

namespace platform::test {

class Display {
 public:
  // Back to the default: display on, the current state delivered to each new registration.
  void reset();
  // Sets the state (0 off, 1 on, 2 dimmed) and delivers it to every registration.
  void set(DWORD state);
  DWORD state() const;
  // Delivers a setting whose DataLength is `length` instead of 4, without changing the state.
  void deliverWithLength(DWORD state, DWORD length);
  // Whether a new registration is sent the current state at once (on its notification thread).
  void setDeliverCurrentOnRegister(bool deliver);
  size_t registrations() const;
};
Display& display();

// The system power status GetSystemPowerStatus answers (default: AC online, no system battery,
// percentage and times unknown). A fault point "GetSystemPowerStatus" makes it fail.
struct PowerStatusValues {
  BYTE acLineStatus = 1;
  BYTE batteryFlag = 128;
  BYTE batteryLifePercent = 255;
};
void setPowerStatus(const PowerStatusValues& values);
void resetPowerStatus();

}  // namespace platform::test
