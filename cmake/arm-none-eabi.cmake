# Cross toolchain for the target board: big-endian ARMv5TE, ARM state, freestanding.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_NM arm-none-eabi-nm CACHE FILEPATH "")

# No C library to link a test executable against: try-compile a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VARDO_ARM_FLAGS "-mbig-endian -march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${VARDO_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VARDO_ARM_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${VARDO_ARM_FLAGS}")
# There is no big-endian libgcc in the toolchain: the runtime carries the helpers itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${VARDO_ARM_FLAGS} -nostdlib -nostartfiles -static")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
