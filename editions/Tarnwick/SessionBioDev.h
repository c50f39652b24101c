// The Tarnwick device class: the common device object plus the raw session channel, through which
// a privileged caller opens a session on the sensor, moves raw bytes over the record channel and
// closes the session again. The driver does not interpret the bytes.
#pragma once

#include "EditionCodes.h"
#include "MocIoctl.h"

class CSessionBioDev : public CCodeEditionBioDev<CSessionBioDev> {
 public:
  using CCodeEditionBioDev::CCodeEditionBioDev;

  void OpenSession(WDFREQUEST request);
  void CloseSessionRequest(WDFREQUEST request);
  NTSTATUS CloseSession();
  void SendSessionData(WDFREQUEST request);
  void ReceiveSessionData(WDFREQUEST request);

  static constexpr EditionCode<CSessionBioDev> kEditionCodes[] = {
      {IOCTL_MOC_SESSION_OPEN, &CSessionBioDev::OpenSession},
      {IOCTL_MOC_SESSION_CLOSE, &CSessionBioDev::CloseSessionRequest},
      {IOCTL_MOC_SESSION_SEND, &CSessionBioDev::SendSessionData},
      {IOCTL_MOC_SESSION_RECEIVE, &CSessionBioDev::ReceiveSessionData},
  };

  // 1 between a successful open and a successful close. Touched only on the sequential queue.
  ULONG SessionOpenFlag = 0;
};
