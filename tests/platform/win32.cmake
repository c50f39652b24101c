# Win32 calls: registry, OS profile and system information, modules and resources.
kva_test(platform_win32_test LABELS "platform"
  SOURCES win32_registry_test.cpp win32_sysinfo_test.cpp win32_modules_test.cpp
  LIBS platform_win32)
