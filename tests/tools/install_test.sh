#!/usr/bin/env bash
# cmake --install into a temporary prefix: the programs run from there, each has a manual
# page that shows its commands, and the bash completion of the two tools completes.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
    echo "install: $*" >&2
    exit 1
}
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in vardo vardo-nand vardo-pkg; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
    page=$prefix/share/man/man1/$program.1
    [ -s "$page" ] || fail "share/man/man1/$program.1 not installed"
    grep -q "^\.TH ${program^^} \"1\"" "$page" || fail "$program.1 is no manual page of $program"
    man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "$program.1 does not format"
done
"$prefix/bin/vardo-nand" --version | grep -q '^vardo-nand (vardo) built: ' ||
    fail "the installed vardo-nand does not run"
"$prefix/bin/vardo-pkg" --version | grep -q '^vardo-pkg (vardo) built: ' ||
    fail "the installed vardo-pkg does not run"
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
expect "mkdir mount " "$completions/vardo-nand" vardo-nand m
expect "--json " "$completions/vardo-nand" vardo-nand check --j
expect "--foreground --gid --help --uid " "$completions/vardo-nand" vardo-nand mount img --uid 5 --
expect "verify " "$completions/vardo-pkg" vardo-pkg ver
expect "--title-id --title-type --title-version " "$completions/vardo-pkg" vardo-pkg create --title-
# After the command, files of the PC.
cd "$prefix"
expect "share " "$completions/vardo-nand" vardo-nand info sh
echo "install: programs, manual pages and completion in place"
