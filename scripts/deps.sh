#!/usr/bin/env bash
# Installs the Debian packages the build needs (as root), or prints the command.
# Sourced by scripts/run and scripts/test.
VARDO_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev
    libbenchmark-dev libssl-dev libedit-dev libcli11-dev nlohmann-json3-dev
    gcc-arm-none-eabi binutils-arm-none-eabi libunicorn-dev qemu-user clang-format
    libdynarmic-dev libfuse3-dev fuse3 pkg-config gdb-multiarch help2man)

vardo_install_deps() {
    local missing=() installed
    # one query for all of them: a run with nothing missing starts at once
    installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${VARDO_PACKAGES[@]}" \
        2>/dev/null | awk '$2 == "installed" {print $1}')
    for p in "${VARDO_PACKAGES[@]}"; do
        grep -qxF "$p" <<<"$installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    else
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
