# The runtime: console and host-file input/output, memory and string routines.
list(APPEND VARDO_MONITOR_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stdio/format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stdio/hostio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/string/string.cpp)

# Target board only (process entry, kernel traps, semihosting requests).
list(APPEND VARDO_MONITOR_TARGET_SOURCES)
