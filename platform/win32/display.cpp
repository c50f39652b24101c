// Console display-state notifications: registrations, one notification thread each, deliveries in
// order and never overlapping, and an unregistration that waits for a delivery in progress; and the
// system power status.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel32_core.h"
#include "platform/core.h"
#include "platform/display_test.h"
#include "platform/worker.h"
#include "win32_power.h"

namespace {

// One registration. active is cleared under D().mu when it is unregistered, so deliveries still
// queued drop out. worker is the registration's own serial delivery thread.
struct Registration {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE callback = nullptr;
  PVOID context = nullptr;
  bool active = true;
  std::unique_ptr<platform::core::SerialWorker> worker;
};

struct DisplayState {
  std::mutex mu;
  // Starts at 1, the value Display::reset restores.
  DWORD state = 1;
  bool deliverOnRegister = true;
  // Only numbers the worker thread names.
  uint64_t next = 0;
  std::vector<std::shared_ptr<Registration>> live;
  // Workers of registrations removed from their own callback: they end later, from another thread.
  std::vector<std::unique_ptr<platform::core::SerialWorker>> retired;
  platform::test::PowerStatusValues powerStatus;
};
DisplayState& D() {
  static DisplayState* d = new DisplayState;
  return *d;
}

// Queues one delivery on the registration's thread; it is dropped if the registration is gone by
// then.
void post(const std::shared_ptr<Registration>& r, DWORD state, DWORD length) {
  std::lock_guard<std::mutex> guard(D().mu);
  // The check runs under D().mu. After unregistration, worker is null because it was moved out.
  if (!r->active || !r->worker) return;
  r->worker->post([r, state, length] {
    {
      // This re-checks at run time, since unregistration can happen between posting and running.
      // The lock is released before the callback, so the callback may call
      // PowerSettingUnregisterNotification without deadlocking.
      std::lock_guard<std::mutex> lk(D().mu);
      if (!r->active) return;
    }
    // Room for the setting header plus the 4 state bytes. DataLength takes `length` as given, so
    // deliverWithLength can report a length other than 4, while only the 4 state bytes are copied.
    alignas(8) UCHAR buffer[sizeof(POWERBROADCAST_SETTING) + 4] = {};
    auto* setting = reinterpret_cast<PPOWERBROADCAST_SETTING>(buffer);
    setting->PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
    setting->DataLength = length;
    std::memcpy(setting->Data, &state, sizeof(state));
    r->callback(r->context, PBT_POWERSETTINGCHANGE, setting);
  });
}

void dropRetired(std::vector<std::unique_ptr<platform::core::SerialWorker>>& retired) {
  // The caller has already swapped these workers out of D(), so they are destroyed without D().mu
  // held.
  for (auto& w : retired) w.reset();
  retired.clear();
}

}  // namespace

DWORD PowerSettingRegisterNotification(LPCGUID settingGuid, DWORD flags, HANDLE recipient,
                                       PHPOWERNOTIFY registrationHandle) {
  platform::core::noteCall("PowerSettingRegisterNotification");
  // Only callback registrations for the console display state are accepted. These checks return
  // before *registrationHandle is touched.
  if (settingGuid == nullptr || recipient == nullptr || registrationHandle == nullptr ||
      flags != DEVICE_NOTIFY_CALLBACK || !IsEqualGUID(*settingGuid, GUID_CONSOLE_DISPLAY_STATE))
    return ERROR_INVALID_PARAMETER;
  *registrationHandle = nullptr;
  // The handle is nulled first, so an injected failure leaves it null.
  if (auto f = platform::core::faultHit("PowerSettingRegisterNotification")) return static_cast<DWORD>(*f);
  const auto* params = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
  if (params->Callback == nullptr) return ERROR_INVALID_PARAMETER;
  auto r = std::make_shared<Registration>();
  r->callback = params->Callback;
  r->context = params->Context;
  std::vector<std::unique_ptr<platform::core::SerialWorker>> retired;
  DWORD current;
  bool deliver;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    // Creating the worker and making the registration live happen under one lock. The same lock
    // also collects workers retired by earlier self-unregistrations, which are destroyed only
    // after the lock is released.
    r->worker = std::make_unique<platform::core::SerialWorker>("display#" + std::to_string(++D().next));
    D().live.push_back(r);
    current = D().state;
    deliver = D().deliverOnRegister;
    retired.swap(D().retired);
  }
  dropRetired(retired);
  // The first delivery is queued before the handle is written, so the callback may run before this
  // call returns.
  if (deliver) post(r, current, sizeof(DWORD));
  *registrationHandle = r.get();
  return ERROR_SUCCESS;
}

DWORD PowerSettingUnregisterNotification(HPOWERNOTIFY registrationHandle) {
  platform::core::noteCall("PowerSettingUnregisterNotification");
  std::unique_ptr<platform::core::SerialWorker> worker;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    // Linear search by address. An unknown or already removed handle ends in ERROR_INVALID_HANDLE.
    for (auto it = D().live.begin(); it != D().live.end(); ++it)
      if (it->get() == registrationHandle) {
        (*it)->active = false;
        worker = std::move((*it)->worker);
        D().live.erase(it);
        break;
      }
    if (!worker) return ERROR_INVALID_HANDLE;
    // Waiting on the worker from its own thread would wait on itself, so the worker is parked in
    // retired. The next registration destroys it.
    if (worker->onWorkerThread()) {
      // From its own callback: the delivery in progress is this one.
      D().retired.push_back(std::move(worker));
      return ERROR_SUCCESS;
    }
  }
  // Waits for a delivery in progress; what is still queued finds the registration inactive.
  worker->run([] {});
  worker.reset();
  return ERROR_SUCCESS;
}

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  platform::core::noteCall("GetSystemPowerStatus");
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto f = platform::core::faultHit("GetSystemPowerStatus")) {
    SetLastError(static_cast<DWORD>(*f));
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(D().mu);
  status->ACLineStatus = D().powerStatus.acLineStatus;
  status->BatteryFlag = D().powerStatus.batteryFlag;
  status->BatteryLifePercent = D().powerStatus.batteryLifePercent;
  // The fields the harness does not model get fixed values.
  status->SystemStatusFlag = 0;
  status->BatteryLifeTime = 0xFFFFFFFF;
  status->BatteryFullLifeTime = 0xFFFFFFFF;
  return TRUE;
}

namespace platform::test {

void setPowerStatus(const PowerStatusValues& values) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().powerStatus = values;
}

// Restores the default-constructed values.
void resetPowerStatus() { setPowerStatus({}); }

void Display::reset() {
  std::lock_guard<std::mutex> lk(D().mu);
  // Registrations and the power status are left as they are.
  D().state = 1;
  D().deliverOnRegister = true;
}

void Display::set(DWORD state) {
  std::vector<std::shared_ptr<Registration>> live;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    D().state = state;
    // The registrations are snapshotted under the lock and posted to after it is released, because
    // post locks D().mu itself.
    live = D().live;
  }
  for (auto& r : live) post(r, state, sizeof(DWORD));
}

DWORD Display::state() const {
  std::lock_guard<std::mutex> lk(D().mu);
  return D().state;
}

// The stored state is not changed; only the delivered state and DataLength come from the
// arguments.
void Display::deliverWithLength(DWORD state, DWORD length) {
  std::vector<std::shared_ptr<Registration>> live;
  {
    std::lock_guard<std::mutex> lk(D().mu);
    live = D().live;
  }
  for (auto& r : live) post(r, state, length);
}

void Display::setDeliverCurrentOnRegister(bool deliver) {
  std::lock_guard<std::mutex> lk(D().mu);
  D().deliverOnRegister = deliver;
}

size_t Display::registrations() const {
  std::lock_guard<std::mutex> lk(D().mu);
  // Registrations removed from their own callback are already gone from live, even while their
  // worker waits in retired.
  return D().live.size();
}

Display& display() {
  static Display d;
  return d;
}

}  // namespace platform::test
