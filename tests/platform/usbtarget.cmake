# The driver runtime's USB target, driven by a small driver linked into the test, against the
# scripted USB device of the port's tests.
kva_test(platform_usbtarget_test LABELS "platform;usb;concurrency"
         SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_target_test.cpp $<TARGET_OBJECTS:platform_umdf_stub>
         LIBS platform_hosts platform_umdf platform_usb)
target_include_directories(platform_usbtarget_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../usb)
