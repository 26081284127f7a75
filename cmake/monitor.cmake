# The monitor: freestanding C++ built from the sources each subsystem lists in its
# sources.cmake. On the native board it becomes one relocatable object whose C library
# names are renamed (cmake/monitor-rename.txt), so it never meets the host's C library.

set(VARDO_MONITOR_SOURCES "")
set(VARDO_MONITOR_TARGET_SOURCES "")  # target board only (traps, semihosting, crt0)
foreach(sub monitor titles es fs runtime)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${sub}/sources.cmake)
        include(${CMAKE_SOURCE_DIR}/${sub}/sources.cmake)
    endif()
endforeach()

set(VARDO_MONITOR_FLAGS -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -nostdinc++
                        -fno-threadsafe-statics -fno-asynchronous-unwind-tables)
set(VARDO_MONITOR_FLAGS ${VARDO_MONITOR_FLAGS} CACHE INTERNAL "")

add_library(vardo_monitor_objs OBJECT ${VARDO_MONITOR_SOURCES})
target_compile_options(vardo_monitor_objs PRIVATE ${VARDO_MONITOR_FLAGS})
target_compile_definitions(vardo_monitor_objs PRIVATE main=vardoMain
                           VARDO_BUILD_STAMP="${VARDO_BUILD_STAMP}")

set(VARDO_MONITOR_OBJECT ${CMAKE_BINARY_DIR}/monitor/vardo_monitor.o)
add_custom_command(
    OUTPUT ${VARDO_MONITOR_OBJECT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/monitor
    COMMAND ${CMAKE_LINKER} -r -o ${VARDO_MONITOR_OBJECT}.tmp $<TARGET_OBJECTS:vardo_monitor_objs>
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${CMAKE_SOURCE_DIR}/cmake/monitor-rename.txt
            ${VARDO_MONITOR_OBJECT}.tmp ${VARDO_MONITOR_OBJECT}
    DEPENDS vardo_monitor_objs $<TARGET_OBJECTS:vardo_monitor_objs>
            ${CMAKE_SOURCE_DIR}/cmake/monitor-rename.txt
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the monitor into one object with its C library names renamed")
set_source_files_properties(${VARDO_MONITOR_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

# Link this to get the monitor (vardoMain and the monitor's functions; the C library
# names carry the prefix vardo_, see tests/support/monitor_libc.h).
add_library(vardo_monitor STATIC ${VARDO_MONITOR_OBJECT})
set_target_properties(vardo_monitor PROPERTIES LINKER_LANGUAGE CXX)
