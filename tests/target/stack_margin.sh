#!/usr/bin/env bash
# The monitor on the target board with scripts nested as deep as `source` allows and
# the deepest commands at the bottom: it must run without a fault, and its stack
# high-water mark must stay below half of the stack the image declares.
# Usage: stack_margin.sh VARDO_EMU TARGET_ELF VARDO_FIXTURE NM
set -euo pipefail
emu=$1 elf=$2 fixture=$3 nm=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 40000 /dev/urandom >content.bin
"$fixture" package title.pkg --title 0x0001000153544b31 --content content.bin:0:0:1 >/dev/null
printf 'mkdir /tmp/a\ncp /title/00000001/00000002/content/title.tmd /tmp/a/x\nimport title.pkg\nlist\nview 0\nattr /tmp/a/x\nmv /tmp/a/x /tmp/a/y\n' >s4
printf 'source s4\n' >s3
printf 'source s3\n' >s2
printf 'source s2\n' >s1
printf 'list\nsource s1\n' >input
"$emu" ${VARDO_EMU_CPU:+--cpu "$VARDO_EMU_CPU"} --elf "$elf" --nand nand.img --stats <input >out 2>err || {
    cat err
    echo "FAIL: the run did not end cleanly"
    exit 1
}
grep -q "Importing title -> OK" out || { echo "FAIL: the import at the bottom did not run"; exit 1; }
used=$(awk '/stack high-water mark/ {print $(NF - 1)}' err)
size=$((16#$("$nm" -S "$elf" | awk '$NF == "_initStack" {print $2}')))
echo "stack high-water mark $used of $size bytes"
[ "$used" -gt 0 ] && [ $((used * 2)) -lt "$size" ] || { echo "FAIL: not enough margin"; exit 1; }
