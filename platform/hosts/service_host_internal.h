// What the service host's sources share: the roles and the slot call that notes itself.
#pragma once

#include <mutex>
#include <string>

#include "platform/service_host.h"

namespace platform::hosts {

enum Role { kSensor = 0, kEngine = 1, kStorage = 2 };

// A slot the table leaves empty answers as a slot that is not implemented; the service still made
// the call, so it is noted.
template <class Fn, class... A>
HRESULT ServicePipeline::call(const std::string& name, Fn slot, A... args) {
  {
    std::lock_guard<std::mutex> lock(callsLock_);
    slotCalls_.push_back(name);
  }
  return slot != nullptr ? slot(args...) : E_NOTIMPL;
}

}  // namespace platform::hosts
