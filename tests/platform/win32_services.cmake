# Win32 services: files below the state root, SMBIOS table, event log, console control.
kva_test(platform_win32_services_test LABELS "platform;concurrency"
  SOURCES win32_files_test.cpp win32_services_test.cpp win32_pipes_test.cpp
  LIBS platform_win32)
