#!/usr/bin/env bash
# Checks the target board's process image: a big-endian ARM executable entered at
# _start, each kernel call the trap word for its number followed by a return, and the
# exported stack and priority.
# Usage: check_elf.sh ELF NM OBJDUMP READELF MEMMAP_HEADER
set -euo pipefail
elf=$1 nm=$2 objdump=$3 readelf=$4 memmap=$5
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

header=$("$readelf" -h "$elf")
grep -q "big endian" <<<"$header" || fail "not a big-endian image"
grep -q "Machine: *ARM" <<<"$header" || fail "not an ARM image"
grep -q "Type: *EXEC" <<<"$header" || fail "not an executable"
entry=$(awk '/Entry point address/ {print $4}' <<<"$header")

symbols=$("$nm" -S "$elf")
symbol() { awk -v n="$1" '$NF == n {print; exit}' <<<"$symbols"; }
start=$(symbol _start)
[ -n "$start" ] || fail "_start is missing"
[ "$((16#${start%% *}))" -eq "$((entry))" ] || fail "the entry point is not _start"

# A read-only 32-bit constant's value, read from the image.
constant() {
    local line addr
    line=$(symbol "$1")
    [ -n "$line" ] || fail "$1 is missing"
    read -r addr size kind _ <<<"$line"
    [ "$((16#$size))" -eq 4 ] || fail "$1 is not 32 bits"
    case $kind in R | r) ;; *) fail "$1 is not read-only ($kind)" ;; esac
    "$objdump" -s --start-address=$((16#$addr)) --stop-address=$((16#$addr + 4)) "$elf" |
        awk '/^ [0-9a-f]+ / {print $2; exit}'
}
priority=$(constant _initPriority) || exit 1
[ "$((16#$priority))" -eq 11 ] || fail "_initPriority is not 11"
stack_size=$(constant _initStackSize) || exit 1
stack_size=$((16#$stack_size))
read -r _ size kind _ <<<"$(symbol _initStack)"
case $kind in B | b) ;; *) fail "_initStack is not zero-filled storage ($kind)" ;; esac
[ "$((16#$size))" -eq "$stack_size" ] || fail "_initStack is $((16#$size)) bytes, _initStackSize says $stack_size"
[ "$stack_size" -ge 1024 ] || fail "_initStackSize is below 1024"

# The file buffer sits at the address both boards agree on.
# (the last 16 KiB of the staging memory, an absolute symbol without a size)
macro() { awk -v name="$1" '$1 == "#define" && $2 == name {sub(/u$/, "", $3); print $3}' "$memmap"; }
want_buf=$(($(macro VARDO_STAGING_BASE) + $(macro VARDO_STAGING_SIZE) - $(macro VARDO_FILE_BUFFER_SIZE)))
buf_addr=$("$nm" "$elf" | awk '$3 == "buf" {print $1}')
[ -n "$buf_addr" ] || fail "no symbol buf"
[ "$((16#$buf_addr))" -eq "$want_buf" ] || fail "buf is at 0x$buf_addr, not $want_buf"

disassembly=$("$objdump" -d "$elf")
calls="TARN_GetProcessId=4 TARN_SetThreadPriority=9 TARN_Alloc=24 TARN_AllocAligned=25
TARN_Free=26 TARN_Open=28 TARN_Close=29 TARN_Read=30 TARN_Write=31 TARN_Seek=32 TARN_Ioctl=33
TARN_Ioctlv=34 TARN_SetUid=43 TARN_SetGid=45"
for call in $calls; do
    name=${call%=*} n=${call#*=}
    want=$(printf '%08x e12fff1e' $((0xE6000010 | (n << 5))))
    got=$(awk -v n="<$name>:" '$2 == n {f = 1; next} f && NF == 0 {exit} f {printf "%s ", $2}' \
        <<<"$disassembly")
    [ "${got% }" = "$want" ] || fail "$name is '${got% }', not trap $n then bx lr ($want)"
done
echo "image checks passed: $elf"
