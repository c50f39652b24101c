kva_test(platform_umdf_test LABELS "platform;concurrency"
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/umdf_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runtime_driver.cpp
                 $<TARGET_OBJECTS:platform_umdf_stub>
         LIBS platform_hosts platform_umdf platform_iomgr platform_win32)
kva_test(platform_misuse_test LABELS "platform;concurrency"
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/misuse_test.cpp ${CMAKE_CURRENT_LIST_DIR}/runtime_driver.cpp
                 $<TARGET_OBJECTS:platform_umdf_stub>
         LIBS platform_hosts platform_umdf platform_iomgr platform_win32)
