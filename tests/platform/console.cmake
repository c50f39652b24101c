# The console session stand-in: the session query and what the harness sets.
kva_test(platform_console_test LABELS "platform" SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_session_test.cpp
         LIBS platform_win32)
