#!/usr/bin/env bash
# cmake --install into a temporary prefix: the programs run from there, each has a manual
# page that shows its commands, the bash completion of the two tools completes, and the
# installed target board runs the installed monitor program from any folder.
# Usage: install_test.sh BUILD "PROGRAM;..." [yes: the target board is built]
#        [file name of the recompiler's disassembler stand-in, when the build makes one]
set -euo pipefail
build=$1
IFS=';' read -r -a programs <<<"$2"
target_board=${3:-}
stand_in=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
    echo "install: $*" >&2
    exit 1
}
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in "${programs[@]}"; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
    page=$prefix/share/man/man1/$program.1
    [ -s "$page" ] || fail "share/man/man1/$program.1 not installed"
    grep -q "^\.TH ${program^^} \"1\"" "$page" || fail "$program.1 is no manual page of $program"
    man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "$program.1 does not format"
    "$prefix/bin/$program" --version | grep -Eq "^$program [0-9]+\.[0-9]+\.[0-9]+ \(commit ([0-9a-f]{7,}|unknown)\)$" ||
        fail "the installed $program does not run"
done
# Each page shows what its program offers, not only a heading.
declare -A shows=([vardo]=--nand [vardo-emu]=--elf [vardo-nand]=create [vardo-pkg]=verify
    [vardo-fixture]=sample-packages)
for program in "${programs[@]}"; do
    man -l "$prefix/share/man/man1/$program.1" 2>/dev/null | grep -q -- "${shows[$program]}" ||
        fail "$program.1 does not show ${shows[$program]}"
done
for command in create info ls tree cat get put rm mkdir check mount titles; do
    grep -q "^\.SS $command\$" "$prefix/share/man/man1/vardo-nand.1" ||
        fail "vardo-nand.1 has no section for $command"
done

# Completion: what bash offers for the words typed so far.
completions=$prefix/share/bash-completion/completions
complete_words() {
    local file=$1
    shift
    bash -c '
        source "$0"
        COMP_WORDS=("${@}")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        fn=$(complete -p "${COMP_WORDS[0]}" | sed "s/.*-F \([^ ]*\).*/\1/")
        "$fn"
        printf "%s\n" "${COMPREPLY[@]}"
    ' "$file" "$@"
}
expect() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@" | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || fail "completing '${*:2}': '$got', expected '$want'"
}
# Files offered, each one whole: "a b|c|" is two files, "a b" and "c".
expect_files() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@" | sort | tr '\n' '|')
    [ "$got" = "$want" ] || fail "completing '${*:2}': '$got', expected '$want'"
}
expect "map mkdir mount " "$completions/vardo-nand" vardo-nand m
expect "--json " "$completions/vardo-nand" vardo-nand check --j
expect "--foreground --gid --help --map-user --uid " "$completions/vardo-nand" vardo-nand mount img --uid 5 --
expect "verify " "$completions/vardo-pkg" vardo-pkg ver
expect "--title-id --title-type --title-version " "$completions/vardo-pkg" vardo-pkg create --title-
# After the command, files of the PC; a name with spaces is one word, however it was
# begun (plain, after a backslash, in quotes).
cd "$prefix"
expect "share " "$completions/vardo-nand" vardo-nand info sh
mkdir "$prefix/spaced"
cd "$prefix/spaced"
touch "my dev.nand" "my pkg.pkg" other
expect_files "my dev.nand|my pkg.pkg|" "$completions/vardo-nand" vardo-nand info my
expect_files "my dev.nand|" "$completions/vardo-nand" vardo-nand info 'my\ d'
expect_files "my dev.nand|" "$completions/vardo-nand" vardo-nand info '"my d'
expect_files "my pkg.pkg|" "$completions/vardo-pkg" vardo-pkg verify "my p"
# The boards: their options, and files for an option's value.
if [ -f "$completions/vardo" ]; then
    expect "--nand " "$completions/vardo" vardo --na
    expect "--snapshot --sync " "$completions/vardo" vardo --nand x --s
    expect_files "my dev.nand|" "$completions/vardo" vardo --nand 'my\ d'
else
    fail "no completion of vardo installed"
fi
if [[ " ${programs[*]} " == *" vardo-emu "* ]]; then
    [ -f "$completions/vardo-emu" ] || fail "no completion of vardo-emu installed"
    expect "--cpu " "$completions/vardo-emu" vardo-emu --cp
    expect "--gdb --gdb-wait " "$completions/vardo-emu" vardo-emu --nand x --gd
    expect_files "my dev.nand|" "$completions/vardo-emu" vardo-emu --nand "my d"
fi

# The installed target board, started from another folder on a new image, prints what the
# native board prints; its monitor program is the installed one, not the build tree's.
if [ "$target_board" = yes ]; then
    elf=$prefix/share/vardo/vardo.elf
    [ -s "$elf" ] || fail "share/vardo/vardo.elf not installed"
    work=$prefix/work
    mkdir "$work"
    cd "$work"
    printf 'help\n' | "$prefix/bin/vardo" --nand native.nand >native.out 2>&1 ||
        fail "the installed vardo failed: $(cat native.out)"
    printf 'help\n' | "$prefix/bin/vardo-emu" --nand target.nand >target.out 2>&1 ||
        fail "the installed vardo-emu failed: $(cat target.out)"
    grep -q 'Enter command' target.out || fail "the installed vardo-emu shows no prompt"
    cmp -s native.out target.out ||
        fail "the installed boards differ: $(diff native.out target.out | head -20)"
    # The recompiler engine loads the installed stand-in for its library's disassembler
    # dependency from the installed engine module's folder, and no other of that name:
    # the process's maps, read while it waits at its prompt.
    if [ -n "$stand_in" ]; then
        module=$(find "$prefix" -name vardo-emu-dynarmic.so)
        [ -n "$module" ] || fail "the recompiler engine module is not installed"
        folder=$(cd "$(dirname "$module")" && pwd -P)
        mkfifo console.fifo
        "$prefix/bin/vardo-emu" --cpu dynarmic --nand stand-in.nand <console.fifo >stand-in.out 2>&1 &
        pid=$!
        exec 3>console.fifo
        for _ in $(seq 200); do
            grep -q 'Enter command' stand-in.out && break
            sleep 0.05
        done
        loaded=$(awk -v n="/$stand_in" 'substr($NF, length($NF) - length(n) + 1) == n {print $NF}' \
            "/proc/$pid/maps" | sort -u)
        exec 3>&-
        wait "$pid" || true
        [ "$loaded" = "$folder/$stand_in" ] ||
            fail "the installed recompiler engine loads '${loaded:-nothing}', not $folder/$stand_in"
    fi
    : >"$elf"
    if printf 'help\n' | "$prefix/bin/vardo-emu" --nand damaged.nand >damaged.out 2>&1; then
        fail "vardo-emu ran with its installed monitor program emptied"
    fi
    grep -qF "$elf" damaged.out || fail "vardo-emu does not load $elf: $(cat damaged.out)"
fi
echo "install: programs, manual pages, completion and the target board in place"
