# Target board only: process entry, kernel traps, semihosting, compiler helpers.
list(APPEND VARDO_MONITOR_TARGET_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crt0.S
    ${CMAKE_CURRENT_LIST_DIR}/syscall.S
    ${CMAKE_CURRENT_LIST_DIR}/stdio/vio_arm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stdio/semihost_call.S
    ${CMAKE_CURRENT_LIST_DIR}/aeabi/aeabi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aeabi/divmod64.S)
