# Writes version.h: the project's version and the commit the sources come from, run at
# every build so that --version never names an older commit. From sources without git (a
# tarball) the commit is "unknown"; VARDO_COMMIT given to the build names it instead.
# Usage: cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DCOMMIT=...] -P version.cmake
if(NOT COMMIT)
    execute_process(
        COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
        OUTPUT_VARIABLE COMMIT
        RESULT_VARIABLE _rc
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    # git finds the repository of a folder above a tarball unpacked inside one: only a
    # repository whose top is the source folder itself names the commit.
    execute_process(
        COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
        OUTPUT_VARIABLE _top
        RESULT_VARIABLE _top_rc
        ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_top_rc EQUAL 0)
        file(REAL_PATH "${_top}" _top)
    endif()
    file(REAL_PATH "${SOURCE_DIR}" _source)
    if(NOT _rc EQUAL 0 OR NOT _top_rc EQUAL 0 OR NOT _top STREQUAL _source OR COMMIT STREQUAL "")
        set(COMMIT unknown)
    endif()
endif()
set(_text "// Written at build time by cmake/version.cmake.
#pragma once

namespace vardo {

inline constexpr const char kVersion[] = \"${VERSION}\";
inline constexpr const char kCommit[] = \"${COMMIT}\";

}  // namespace vardo
")
# Written only when it changes, so that a build from the same commit recompiles nothing.
set(_old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _text)
    file(WRITE "${OUTPUT}" "${_text}")
endif()
