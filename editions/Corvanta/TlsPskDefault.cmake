# The pre-shared key and identity that the Corvanta sensor firmware holds for its TLS channel, as
# one project-wide value: the Corvanta driver takes it as the default of its TlsPsk and
# TlsPskIdentity settings, and the simulated sensor's TLS client proves it. Including this file
# generates the header that carries it (CorvantaTlsPsk.h) and sets KVA_CORVANTA_TLS_PSK_INCLUDE_DIR.
set(KVA_CORVANTA_TLS_PSK "122C2833588D00794A980BB574A909C7D2BB5D22E09B6DFA14858CAD6861C1C5")
set(KVA_CORVANTA_TLS_PSK_IDENTITY "KvaMoc-Corvanta-Sensor-TLS-PSK-Identity-v1-00001")

string(LENGTH "${KVA_CORVANTA_TLS_PSK}" _pskDigits)
string(LENGTH "${KVA_CORVANTA_TLS_PSK_IDENTITY}" _identityLength)
if(NOT _pskDigits EQUAL 64 OR NOT _identityLength EQUAL 48)
  message(FATAL_ERROR "The Corvanta TLS key takes 32 bytes and its identity 48 characters")
endif()
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " KVA_CORVANTA_TLS_PSK_BYTES "${KVA_CORVANTA_TLS_PSK}")
set(KVA_CORVANTA_TLS_PSK_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/corvanta)
configure_file(${CMAKE_CURRENT_LIST_DIR}/CorvantaTlsPsk.h.in ${KVA_CORVANTA_TLS_PSK_INCLUDE_DIR}/CorvantaTlsPsk.h @ONLY)
