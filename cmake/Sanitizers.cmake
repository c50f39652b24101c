# KVA_SANITIZE = address (ASan + UBSan) | thread | empty. Applied to every target so that
# the hosts, the stand-in and the dlopen'd deliverables agree on the runtime.
set(KVA_SANITIZE "" CACHE STRING "Sanitizer set: address, thread or empty")
if(KVA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KVA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KVA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown KVA_SANITIZE value '${KVA_SANITIZE}'")
endif()
