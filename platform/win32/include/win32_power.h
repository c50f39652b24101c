// Power-setting notifications: the console display state.
#pragma once

#include "wintypes.h"

// {6FE69556-704A-47A0-8F24-C28D936FDA47}
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {0x6fe69556, 0x704a, 0x47a0, {0x8f, 0x24, 0xc2, 0x8d, 0x93, 0x6f, 0xda, 0x47}};

#define DEVICE_NOTIFY_CALLBACK 2
#define PBT_POWERSETTINGCHANGE 0x8013

// Power events the biometric service passes to the adapters.
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMRESUMEAUTOMATIC 0x0012

typedef ULONG(CALLBACK* PDEVICE_NOTIFY_CALLBACK_ROUTINE)(PVOID Context, ULONG Type, PVOID Setting);

typedef struct _DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
  PVOID Context;
} DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS, *PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS;
static_assert(sizeof(DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS) == 16);
static_assert(offsetof(DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS, Context) == 8);

typedef struct _POWERBROADCAST_SETTING {
  GUID PowerSetting;
  DWORD DataLength;
  UCHAR Data[1];
} POWERBROADCAST_SETTING, *PPOWERBROADCAST_SETTING;
static_assert(sizeof(POWERBROADCAST_SETTING) == 24);
static_assert(offsetof(POWERBROADCAST_SETTING, DataLength) == 16);
static_assert(offsetof(POWERBROADCAST_SETTING, Data) == 20);

typedef HPOWERNOTIFY* PHPOWERNOTIFY;

typedef struct _SYSTEM_POWER_STATUS {
  BYTE ACLineStatus;        // 0 offline, 1 online, 255 unknown
  BYTE BatteryFlag;         // 8 charging, 128 no system battery
  BYTE BatteryLifePercent;  // 255 unknown
  BYTE SystemStatusFlag;
  DWORD BatteryLifeTime;
  DWORD BatteryFullLifeTime;
} SYSTEM_POWER_STATUS, *LPSYSTEM_POWER_STATUS;
static_assert(sizeof(SYSTEM_POWER_STATUS) == 12);

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status);

// With DEVICE_NOTIFY_CALLBACK the recipient is a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS.
DWORD PowerSettingRegisterNotification(LPCGUID settingGuid, DWORD flags, HANDLE recipient,
                                       PHPOWERNOTIFY registrationHandle);
DWORD PowerSettingUnregisterNotification(HPOWERNOTIFY registrationHandle);
