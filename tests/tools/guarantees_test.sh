#!/usr/bin/env bash
# docs/guarantees.md names the tests that hold each documented promise: every gtest
# (Suite.Test), transcript case (transcript:NAME) and ctest test it names must exist, so
# that a test renamed or removed shows here instead of leaving a promise held by nothing.
# Usage: guarantees_test.sh SOURCE_DIR
set -euo pipefail
src=$1
doc=$src/docs/guarantees.md
missing=0 named=0
tests=$(grep -rhoE '^TEST(_F|_P)?\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\)' "$src/tests" |
    sed -E 's/^TEST(_F|_P)?\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\)/\2.\3/' | sort -u)
for name in $(grep '^|' "$doc" | grep -oE '\b[A-Z][A-Za-z0-9]+\.[A-Z][A-Za-z0-9]+\b' | sort -u); do
    named=$((named + 1))
    if ! grep -qxF "$name" <<<"$tests"; then
        echo "docs/guarantees.md names $name, which is no test"
        missing=$((missing + 1))
    fi
done
for case in $(grep '^|' "$doc" | grep -oE 'transcript:[a-z0-9-]+' | sed 's/^transcript://' | sort -u); do
    named=$((named + 1))
    if [ ! -d "$src/tests/transcripts/cases/$case" ]; then
        echo "docs/guarantees.md names transcript:$case, which is no case"
        missing=$((missing + 1))
    fi
done
# ctest names in backquotes (`target.native.import_lends_the_package`, `fuzz.*`): an
# add_test of that name, a CMake variable in it standing for any part.
ctests=$(grep -rhoE 'add_test\(NAME +[^ )]+' --include=CMakeLists.txt --exclude-dir='build*' "$src" |
    sed -E 's/^add_test\(NAME +//; s/\$\{[A-Za-z_]+\}/*/g' | sort -u)
for name in $(grep '^|' "$doc" | grep -oE '`[a-z][a-z0-9_-]*\.[a-z0-9_.*-]+`' | tr -d '`' | sort -u); do
    named=$((named + 1))
    if ! grep -qxF "$name" <<<"$ctests"; then
        echo "docs/guarantees.md names $name, which is no ctest test"
        missing=$((missing + 1))
    fi
done
echo "$named tests named, $missing missing"
[ "$named" -gt 0 ] && [ "$missing" -eq 0 ]
