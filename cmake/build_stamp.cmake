# The build stamp as a header for host programs: their --version prints it, the banner of
# the monitor shows the same text. Written only when the stamp changes, so that a build
# with nothing changed compiles nothing.
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_stamp.h.in
               ${CMAKE_BINARY_DIR}/generated/vardo/build_stamp.h @ONLY)
add_library(vardo_build_stamp INTERFACE)
target_include_directories(vardo_build_stamp INTERFACE ${CMAKE_BINARY_DIR}/generated)
