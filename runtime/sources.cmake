# The runtime: console and host-file input/output, memory and string routines.
list(APPEND VARDO_MONITOR_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stdio/format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stdio/hostio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/string/string.cpp)

# Target board only: process entry, kernel traps, semihosting requests, compiler helpers.
list(APPEND VARDO_MONITOR_TARGET_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crt0.S
    ${CMAKE_CURRENT_LIST_DIR}/syscall.S
    ${CMAKE_CURRENT_LIST_DIR}/stdio/vio_arm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stdio/semihost_call.S
    ${CMAKE_CURRENT_LIST_DIR}/aeabi/aeabi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aeabi/divmod64.S)
