#!/usr/bin/env bash
# Runs a semihosting guest under one host in a scratch folder and compares its console
# output with the expected text (a file, or the output of a reference program).
# Usage: run_guest.sh qemu|emu HOST_PROGRAM GUEST_ELF EXPECTED_FILE|--program REFERENCE
# qemu's user-mode host writes SYS_WRITE0 text to standard error, vardo-emu to standard
# output; the other stream must stay empty of console text.
set -euo pipefail
mode=$1 host=$2 guest=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$1" = "--program" ]; then
    "$2" >"$work/expected"
else
    cp "$1" "$work/expected"
fi
cd "$work"
printf '0123456789%.0s' 1 2 3 4 5 6 >semihost_input.txt
status=0
case $mode in
    qemu) printf 'hello console\r\n' | "$host" -cpu arm926 "$guest" 2>console >other || status=$? ;;
    emu) printf 'hello console\r\n' | "$host" ${VARDO_EMU_CPU:+--cpu "$VARDO_EMU_CPU"} --nand "$work/test.nand" --elf "$guest" \
        >console 2>other || status=$? ;;
    *) echo "unknown host $mode"; exit 2 ;;
esac
if [ "$status" -ne 0 ]; then
    echo "guest ended with status $status"
    cat other
    exit 1
fi
if ! cmp -s console expected; then
    echo "console output differs from the expected text:"
    diff expected console | head -20
    exit 1
fi
echo "same output ($(wc -l <expected) lines)"
