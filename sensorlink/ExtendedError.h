// The 32-bit code the sensor link reports next to an NTSTATUS: the site of the failing step in
// the high 16 bits, the Win32 error of the step's NTSTATUS in the low 16 bits (0 for a status the
// fixed map does not hold).
#pragma once

#include <windows.h>

struct StatusToWin32Entry {
  NTSTATUS Status;
  ULONG Win32Error;
};

// The fixed, read-only map of thirteen pairs.
extern const StatusToWin32Entry StatusToWin32Map[13];

// The Win32 error that StatusToWin32Map gives for `status`, or 0.
ULONG StatusToWin32(NTSTATUS status);

inline ULONG MakeExtendedError(ULONG site, NTSTATUS status) { return (site << 16) | StatusToWin32(status); }

// Writes the code through an optional out pointer.
inline void SetExtendedError(ULONG* extendedError, ULONG site, NTSTATUS status) {
  if (extendedError != nullptr) *extendedError = MakeExtendedError(site, status);
}

// Sites. A site ending in 1 marks an argument or request-size check, one ending in 6 a non-zero
// status byte; 0xE002 to 0xE005 are the transfers of one exchange.
enum ExtendedErrorSite : ULONG {
  SiteConnectArgs = 0xE001,  // the secure-connection request's sizes, and the connect command's arguments
  SiteCommandOut = 0xE002,   // bulk OUT of the CommandBlock
  SiteDataOut = 0xE003,      // bulk OUT data phase
  SiteDataIn = 0xE004,       // bulk IN data phase
  SiteStatusIn = 0xE005,     // bulk IN of the StatusBlock
  SiteConnectStatus = 0xE006,
  SiteConnectResponseArgs = 0xE011,
  SiteConnectResponseStatus = 0xE016,
  SiteReconnectArgs = 0xE021,
  SiteReconnectStatus = 0xE026,
  SiteReconnectResponseArgs = 0xE031,
  SiteReconnectResponseStatus = 0xE036,
  SiteSecureEnrollBeginArgs = 0xE041,
  SiteSecureEnrollBeginStatus = 0xE046,
  SiteSecureEnrollCommitArgs = 0xE051,
  SiteSecureEnrollCommitStatus = 0xE056,
  SiteSecureMatchArgs = 0xE061,
  SiteSecureMatchStatus = 0xE066,
  SiteSecureMatchResultArgs = 0xE071,
  SiteEnrollBeginRequest = 0xE081,
  SiteEnrollBeginStatus = 0xE086,
  SiteEnrollCommitArgs = 0xE091,
  SiteEnrollCommitStatus = 0xE096,
  SiteMatchArgs = 0xE0A1,
  SiteStartCaptureStatus = 0xE0B6,
  SiteCaptureStatusArgs = 0xE0C1,
  SiteCaptureStatusStatus = 0xE0C6,
  SiteCancelCaptureStatus = 0xE0D6,
  SiteCheckSampleArgs = 0xE0E1,
  SiteCheckDuplicateArgs = 0xE0F1,
  SiteDeleteTemplateStatus = 0xE106,
  SiteTemplateListArgs = 0xE111,
  SiteTemplateListStatus = 0xE116,
  SiteImageHeaderStatus = 0xE126,
  SiteMemoryBlockStatus = 0xE136,
  SiteOperatingModeStatus = 0xE146,
  SiteDownloadStatus = 0xE146,  // the download status poll shares the site of the mode read
  SiteRestartWrite = 0xE152,
  SiteInitializeStatus = 0xE166,
  SiteParametersArgs = 0xE171,
  SiteParametersStatus = 0xE176,
  SiteMatchSuccessStatus = 0xE186,
  SiteDeactivateStatus = 0xE196,  // also the display-state notice
  SiteSensorModeStatus = 0xE1A6,
  SiteDeleteTemplateRequest = 0xE1F1,
  SiteTemplateListRequest = 0xE2F1,
  SiteSensorIdArgs = 0xEF31,
  SiteSensorIdStatus = 0xEF36,
};
