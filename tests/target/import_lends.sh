#!/usr/bin/env bash
# An import of a package of 1 MiB or more borrows the file's pages under a lease, on
# every board: while the session goes on after the import, a truncate of the package
# (which will not wait) is turned away once, and the next one goes through once the
# board has copied what it borrowed; the session then lists the title as installed.
# Usage: import_lends.sh VARDO_FIXTURE VARDO_NAND BOARD_COMMAND...
set -uo pipefail
fixture=$1 nand=$2
shift 2
work=$(mktemp -d)
board_pid=
cleanup() {
    [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null
    exec 3>&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# Leases are lent on local file systems only.
case $(stat -f -c %T .) in
    ext2/ext3 | xfs | btrfs | tmpfs) ;;
    *) echo "SKIP: $(stat -f -c %T .) lends no pages"; exit 77 ;;
esac
head -c $((4 << 20)) /dev/urandom >content.bin
"$fixture" package big.pkg --title 0x0001000142454e43 --content content.bin:0:0:1 >/dev/null ||
    { echo "FAIL: no package"; exit 1; }
"$nand" create nand.img >/dev/null || { echo "FAIL: no image"; exit 1; }
mkfifo input
"$@" --nand nand.img <input >out 2>err &
board_pid=$!
exec 3>input
printf 'import big.pkg\n' >&3

# Waits up to 60 s for the output to hold text.
await() {
    for _ in $(seq 600); do
        grep -q "$1" out && return 0
        kill -0 "$board_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL: no '$1' in the output:"
    cat out err
    exit 1
}
await 'Importing title -> OK'

first=$(truncate -s 0 big.pkg 2>&1)
first_status=$?
# The board copies what it borrowed when told of the truncate: soon after, not at once.
for _ in $(seq 100); do
    second=$(truncate -s 0 big.pkg 2>&1)
    second_status=$?
    [ "$second_status" -eq 0 ] && break
    sleep 0.05
done
printf 'list\n' >&3
exec 3>&-
wait "$board_pid"
board_pid=
echo "first truncate: status $first_status: $first"
echo "second truncate: status $second_status: $second"
[ "$first_status" -ne 0 ] && grep -q 'Resource temporarily unavailable' <<<"$first" ||
    { echo "FAIL: the first truncate was not turned away: the package was not lent"; exit 1; }
[ "$second_status" -eq 0 ] || { echo "FAIL: the second truncate was turned away too"; exit 1; }
[ "$(stat -c %s big.pkg)" -eq 0 ] || { echo "FAIL: the package was not truncated"; exit 1; }
grep -q '0001000142454e43' out ||
    { echo "FAIL: the imported title is not listed:"; cat out err; exit 1; }
echo "the package was lent, given back when asked, and the title is installed"
