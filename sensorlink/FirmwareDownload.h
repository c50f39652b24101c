// Downloading a firmware image into the sensor: the image header from the image's 136-byte tail,
// the whole image in 1024-byte memory-write blocks, then the download status polled until the
// sensor gives its verdict.
#pragma once

#include <windows.h>

class CSensorCommand;

// Fixed results of the download.
constexpr ULONG DownloadFailedBySensor = 0xE1460001;  // the sensor reported failure
constexpr ULONG DownloadStillBusy = 0xE1460002;       // no verdict after 100 polls

// 0 on success; 0xC000000D for a null image; 0xC0000206 for an image shorter than its tail
// (nothing is sent then); otherwise the ExtendedError of the first failing step or one of the two
// fixed results.
NTSTATUS DownloadImage(CSensorCommand& command, const UCHAR* image, ULONG length);
