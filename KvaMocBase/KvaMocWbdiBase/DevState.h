// The device-state machine: whether the device is powered and whether a capture request is
// pending. Each state decides what the device events do.
#pragma once

#include <windows.h>
#include <wdf.h>

class CBioDev;

class CDevState {
 public:
  explicit CDevState(CBioDev* device) : Device(device) {}
  // Virtual so that the states are destroyed whole through their base.
  virtual ~CDevState() = default;

  virtual LPCWSTR GetName() const { return u"CDevState"; }
  virtual void OnFirmwareResource(ULONG resourceId) { UNREFERENCED_PARAMETER(resourceId); }
  virtual void OnFirmwareImage(const UCHAR* image, ULONG length) {
    UNREFERENCED_PARAMETER(image);
    UNREFERENCED_PARAMETER(length);
  }
  virtual void OnD0Entry() {}
  virtual void OnD0Exit() {}
  virtual void OnCancel(WDFREQUEST request) { UNREFERENCED_PARAMETER(request); }
  virtual void OnCapture(WDFREQUEST request);

 protected:
  CBioDev* Device;
};

// Powered, no capture request pending.
class D0Idle : public CDevState {
 public:
  using CDevState::CDevState;
  LPCWSTR GetName() const override { return u"D0Idle"; }
  void OnD0Exit() override;
  void OnCancel(WDFREQUEST request) override;
  void OnCapture(WDFREQUEST request) override;
};

// Low power, no capture request pending.
class D2Idle : public CDevState {
 public:
  using CDevState::CDevState;
  LPCWSTR GetName() const override { return u"D2Idle"; }
  void OnD0Entry() override;
  void OnCancel(WDFREQUEST request) override;
  void OnCapture(WDFREQUEST request) override;
};

// Powered, a capture request pending and polled.
class D0Capture : public CDevState {
 public:
  using CDevState::CDevState;
  LPCWSTR GetName() const override { return u"D0Capture"; }
  void OnD0Exit() override;
  void OnCancel(WDFREQUEST request) override;
  void OnCapture(WDFREQUEST request) override;
};

// Low power with a capture request pending.
class D2Capture : public CDevState {
 public:
  using CDevState::CDevState;
  LPCWSTR GetName() const override { return u"D2Capture"; }
  void OnD0Entry() override;
  void OnCancel(WDFREQUEST request) override;
  void OnCapture(WDFREQUEST request) override;
};

// A firmware update from the driver's resources in progress.
class D0Download : public CDevState {
 public:
  using CDevState::CDevState;
  LPCWSTR GetName() const override { return u"D0Download"; }
  void OnFirmwareResource(ULONG resourceId) override;
  void OnFirmwareImage(const UCHAR* image, ULONG length) override;
};

enum DevStateIndex : ULONG {
  StateD0Idle = 0,
  StateD2Idle = 1,
  StateD0Capture = 2,
  StateD2Capture = 3,
  StateD0Download = 4,
  StateCount = 5,
};
