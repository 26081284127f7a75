#!/usr/bin/env bash
# Runs every command that the documents show, in their order, in a fresh folder with the
# programs of this build on the PATH (and under build/bin). A command followed by lines
# of a program's messages must fail with exactly those lines on standard error; any other
# must succeed. The manifest example of docs/tools.md must build a package.
# Usage: docs_test.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
ln -s "$bin" "$work/build/bin"
export PATH=$bin:$PATH
cd "$work"
# The content files the examples name.
head -c 5000 /dev/zero | tr '\0' 'm' >main.bin
head -c 300 /dev/zero | tr '\0' 'd' >data.bin
head -c 64 /dev/zero | tr '\0' 'x' >meta.bin

failures=0 ran=0
# One record per line: "C command", "E expected message line" or "B" where a block ends,
# from the indented code
# blocks; continuation lines joined, synopses (with [...] or upper-case placeholders) left
# out, and so are sessions that wait for a debugger (--gdb).
extract() {
    awk '
        function flush() { if (pending != "") { print pending; pending = "" } }
        /^    +[^ ]/ && (inblock || prev ~ /^ *$/) {
            inblock = 1
            line = $0; sub(/^ +/, "", line)
            if (joined != "") { line = joined " " line; joined = "" }
            if (line ~ /\\$/) { sub(/ *\\$/, "", line); joined = line; prev = $0; next }
            if (line ~ /^(vardo-nand|vardo-pkg|vardo|vardo-emu): / || line ~ /^Run with --help/) {
                if (pending != "") { flush() }
                print "E " line
            } else if (line ~ /^(vardo-pkg|vardo-nand|build\/bin\/vardo|build\/bin\/vardo-emu|printf|echo) / &&
                       line !~ /[\[<]/ && line !~ /(^|[ =])[A-Z][A-Z]+( |$)/ &&
                       line !~ / --gdb /) {
                flush(); pending = "C " line
            }
            prev = $0; next
        }
        { flush(); if (inblock) { print "B" } inblock = 0; prev = $0 }
        END { flush() }
    ' "$1"
}

check() {
    local doc=$1 command=$2 expected=$3
    ran=$((ran + 1))
    local status=0
    timeout 120 bash -c "$command" >out 2>err </dev/null || status=$?
    if [ -z "$expected" ]; then
        if [ $status -ne 0 ]; then
            echo "$doc: '$command' exited $status: $(cat err)" >&2
            failures=$((failures + 1))
        fi
    elif [ $status -eq 0 ] || [ "$(cat err)" != "$expected" ]; then
        echo "$doc: '$command' exited $status with:" >&2
        cat err >&2
        echo "  where the document shows:" >&2
        echo "$expected" >&2
        failures=$((failures + 1))
    fi
}

for doc in README.md docs/tools.md docs/nandfs.md; do
    command="" expected=""
    while IFS= read -r record; do
        kind=${record:0:1} text=${record:2}
        if [ "$kind" = B ]; then
            # A block ends: messages in the next one belong to no command of this one.
            [ -n "$command" ] && check "$doc" "$command" "$expected"
            command="" expected=""
        elif [ "$kind" = C ]; then
            [ -n "$command" ] && check "$doc" "$command" "$expected"
            command=$text expected=""
        elif [ -n "$command" ]; then
            expected=${expected:+$expected$'\n'}$text
        fi
    done < <(extract "$src/$doc")
    [ -n "$command" ] && check "$doc" "$command" "$expected"
done

# The manifest example: the block that opens with "{" in docs/tools.md.
awk '/^ +[{]$/ { on = 1 } on { end = /^ +[}]$/; sub(/^      /, ""); print; if (end) on = 0 }' \
    "$src/docs/tools.md" >manifest.json
ran=$((ran + 1))
if ! vardo-pkg create -m manifest.json -o manifest.pkg 2>err || ! vardo-pkg verify -q manifest.pkg; then
    echo "docs/tools.md: the manifest example does not build a package: $(cat err)" >&2
    failures=$((failures + 1))
fi
echo "documents: $ran commands run, $failures failed"
[ $failures -eq 0 ]
