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

}  // namespace platform::test
