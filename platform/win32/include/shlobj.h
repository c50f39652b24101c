// Known folders, as far as the product asks for them: the ProgramData folder.
#pragma once

#include "wintypes.h"

typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
DEFINE_GUID(FOLDERID_ProgramData, 0x62AB5D82, 0xFDC1, 0x4DC3, 0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97);
#define KF_FLAG_CREATE 0x00008000u

// FOLDERID_ProgramData only: "C:\ProgramData" below the state root, created first when
// KF_FLAG_CREATE asks for it. The caller frees the path with CoTaskMemFree. Another folder, or a
// null out pointer: E_INVALIDARG. Fault point "SHGetKnownFolderPath" (result: the HRESULT); on any
// failure *path is null.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
// Frees what SHGetKnownFolderPath handed out; null is accepted.
void CoTaskMemFree(LPVOID memory);
