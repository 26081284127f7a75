#!/usr/bin/env bash
# An installed vardo-emu runs the monitor program installed beside it and nothing else:
# in a prefix that lacks it, it names the place it looked and exits 1 without running
# anything (the build tree's program is never a fallback); once the program is there,
# it runs it. From the build tree it runs the build's program.
# Usage: installed_program.sh VARDO_EMU MONITOR_ELF
set -uo pipefail
emu=$1 elf=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $1"
    cat "$work/err" 2>/dev/null
    exit 1
}
mkdir -p "$work/prefix/bin" "$work/prefix/lib/vardo"
cp "$emu" "$work/prefix/bin/vardo-emu"
# The engines the board loads when a run chooses them, where an install puts them.
for module in "$(dirname "$emu")"/vardo-emu-*.so; do
    [ -e "$module" ] && cp "$module" "$work/prefix/lib/vardo/"
done
installed="$work/prefix/share/vardo/vardo.elf"

timeout 60 "$work/prefix/bin/vardo-emu" --nand "$work/a.img" </dev/null >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 1 ] || fail "without its program the installed board ended with $rc, not 1"
grep -qF "no monitor program at $installed" "$work/err" || fail "the message does not name $installed"
[ ! -s "$work/out" ] || fail "the installed board ran a program it was not given"
[ ! -e "$work/a.img" ] || fail "the installed board made an image before it had a program"

mkdir -p "$(dirname "$installed")"
cp "$elf" "$installed"
echo help | timeout 60 "$work/prefix/bin/vardo-emu" --nand "$work/a.img" >"$work/out" 2>"$work/err" ||
    fail "the installed board did not run its installed program"
grep -q "Enter command" "$work/out" || fail "the installed program did not prompt"

echo help | timeout 60 "$emu" --nand "$work/b.img" >"$work/out" 2>"$work/err" ||
    fail "the build tree's board did not run the build's program"
grep -q "Enter command" "$work/out" || fail "the build's program did not prompt"
echo "installed and build-tree boards find their programs"
