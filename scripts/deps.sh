#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (as root), or prints the
# command that would. Sourced by scripts/run and scripts/test.
VARDO_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev
    libbenchmark-dev libssl-dev libedit-dev libcli11-dev nlohmann-json3-dev
    gcc-arm-none-eabi binutils-arm-none-eabi libunicorn-dev qemu-user clang-format
    libdynarmic-dev libfuse3-dev fuse3 pkg-config gdb-multiarch help2man man-db
    librsvg2-bin libpng-dev rsync git util-linux procps)

# Prints, one a line, the packages of the list that dpkg does not hold as installed:
# those it knows but has not installed, and those it has never heard of.
vardo_missing_packages() {
    local installed
    # One query for all of them, so a run with nothing missing starts at once.
    # dpkg-query exits 1 when it has never heard of a package it was asked about (most
    # of the list on a fresh machine): that is an answer, not a failure.
    installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${VARDO_PACKAGES[@]}" \
        2>/dev/null || true)
    installed=$(awk '$2 == "installed" {print $1}' <<<"$installed")
    local p
    for p in "${VARDO_PACKAGES[@]}"; do
        grep -qxF "$p" <<<"$installed" || echo "$p"
    done
}

vardo_install_deps() {
    local missing
    mapfile -t missing < <(vardo_missing_packages)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "vardo: installing missing packages: ${missing[*]}" >&2
        # apt's own progress goes to standard error too: the console's output is the
        # board's alone
        apt-get update >&2 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2
    else
        echo "vardo: missing packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}
