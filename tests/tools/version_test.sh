#!/usr/bin/env bash
# The commit --version names, as cmake/version.cmake finds it: a repository's own commit;
# "unknown" for sources without git and for a tarball unpacked inside another repository;
# a commit given to the build wins. The header is rewritten only when it changes.
# Usage: version_test.sh VERSION_SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
commit_of() {  # folder -> the commit written into its header
    cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/version.h" -DVERSION=1.2.3 ${2:+-DCOMMIT=$2} \
        -P "$script"
    sed -n 's/.*kCommit\[\] = "\(.*\)";/\1/p' "$work/version.h"
}
expect() {  # what, got, wanted
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1: got '$2', wanted '$3'"
        fail=1
    fi
}
mkdir "$work/tarball"
expect "no git" "$(commit_of "$work/tarball")" unknown
git -c init.defaultBranch=main init -q "$work/repo"
git -C "$work/repo" -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
expect "a repository" "$(commit_of "$work/repo")" "$(git -C "$work/repo" rev-parse --short=7 HEAD)"
mkdir "$work/repo/unpacked"
expect "a tarball inside a repository" "$(commit_of "$work/repo/unpacked")" unknown
expect "given to the build" "$(commit_of "$work/tarball" 0123abc)" 0123abc
grep -q 'kVersion\[\] = "1.2.3"' "$work/version.h" || { echo "FAIL: version"; fail=1; }
touch -d '2001-01-01' "$work/version.h"
commit_of "$work/tarball" 0123abc >/dev/null
if [ "$(stat -c %Y "$work/version.h")" != "$(date -d 2001-01-01 +%s)" ]; then
    echo "FAIL: the header was rewritten with nothing changed"
    fail=1
fi
exit $fail
