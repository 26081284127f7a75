#!/usr/bin/env bash
# The install step of scripts/run and scripts/test on machines that hold none, some or
# all of the packages, as root and as another user. dpkg-query, apt-get, cmake and ctest
# are fakes on PATH that log what they are asked, and the board and the fixture tool are
# fakes in a copy of the repository's scripts: nothing is installed, fetched or built.
#   install_step_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# the real list, as the scripts have it
# shellcheck source=/dev/null
source "$src/scripts/deps.sh"
all=("${VARDO_PACKAGES[@]}")
[ ${#all[@]} -ge 3 ] || { echo "FAIL: the package list has fewer than 3 packages"; exit 1; }

# --- the fakes -----------------------------------------------------------------------
fakes=$work/fakes
mkdir -p "$fakes"
# dpkg-query -W -f=FORMAT PKG...: FAKE_DB holds "PACKAGE STATUS" lines for the packages
# dpkg knows; one it has never heard of gets dpkg's own message and status 1.
cat >"$fakes/dpkg-query" <<'EOF'
#!/usr/bin/env bash
fmt='${Package}\n'
pkgs=()
for a in "$@"; do
    case $a in
    -W) ;;
    -f=*) fmt=${a#-f=} ;;
    -*) echo "fake dpkg-query: unexpected option $a" >&2; exit 99 ;;
    *) pkgs+=("$a") ;;
    esac
done
rc=0
for p in "${pkgs[@]}"; do
    status=$(awk -v p="$p" '$1 == p {print $2}' "$FAKE_DB")
    if [ -z "$status" ]; then
        echo "dpkg-query: no packages found matching $p" >&2
        rc=1
        continue
    fi
    line=${fmt//'${Package}'/$p}
    line=${line//'${db:Status-Status}'/$status}
    printf "${line//%/%%}"
done
exit $rc
EOF
# apt-get: logs "UID ARGS" and, on install, records the packages as installed; prints
# to standard output as apt does. FAKE_APT_FAIL makes it fail.
cat >"$fakes/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "$(id -u) $*" >>"$FAKE_LOG/apt"
echo "Reading package lists... Done"
[ -n "${FAKE_APT_FAIL:-}" ] && { echo "E: fake failure" >&2; exit 100; }
if [ "$1" = install ]; then
    for p in "$@"; do
        case $p in install|-y|-*) ;; *) echo "$p installed" >>"$FAKE_DB" ;; esac
    done
fi
exit 0
EOF
# cmake and ctest: log, and print build progress to standard output as ninja does
for tool in cmake ctest; do
    cat >"$fakes/$tool" <<EOF
#!/usr/bin/env bash
echo "$tool \$*" >>"\$FAKE_LOG/build"
echo "[1/76] Building CXX object monitor/CMakeFiles/monitor.dir/shell.cpp.o"
exit 0
EOF
done
chmod 0755 "$fakes"/*

# a copy of the repository's scripts, with fake build products for scripts/run to start
repo=$work/repo
mkdir -p "$repo/build/bin"
cp -r "$src/scripts" "$repo/"
touch "$repo/build/build.ninja"
cat >"$repo/build/bin/vardo" <<'EOF'
#!/usr/bin/env bash
echo "board: $*"
EOF
cat >"$repo/build/bin/vardo-fixture" <<'EOF'
#!/usr/bin/env bash
mkdir -p "$2" && echo "fixture wrote $2"
EOF
# the other user builds in it too
chmod -R a+rwX "$repo"
chmod 0755 "$repo/build/bin"/*

failures=0
fail() {
    echo "FAIL [$case]: $*"
    failures=$((failures + 1))
}

as_root=
[ "$(id -u)" -eq 0 ] && as_root=yes
other_uid=65534

# run_case NAME SCRIPT USER(root|other) DB_KIND(none|all|mixed) [apt-fails]
# Leaves the case's standard output, standard error, status and logs in $out.
run_case() {
    case=$1
    local script=$2 who=$3 kind=$4 aptfail=${5:-}
    out=$work/cases/$case
    mkdir -p "$out/log"
    : >"$out/db"
    case $kind in
    all) for p in "${all[@]}"; do echo "$p installed" >>"$out/db"; done ;;
    # the first installed, the second known but not installed, the rest never heard of
    mixed) printf '%s installed\n%s not-installed\n' "${all[0]}" "${all[1]}" >"$out/db" ;;
    esac
    chmod -R a+rwX "$out"
    rm -rf "$repo/build/samples"
    local runner=()
    if [ "$who" = other ]; then
        if [ -n "$as_root" ]; then
            runner=(setpriv --reuid=$other_uid --regid=$other_uid --clear-groups)
        fi
    elif [ -z "$as_root" ]; then
        echo "SKIP [$case]: the root cases need root"
        return 1
    fi
    (cd "$work" && env -i PATH="$fakes:/usr/bin:/bin" HOME="$work" FAKE_DB="$out/db" \
        FAKE_LOG="$out/log" FAKE_APT_FAIL="$aptfail" "${runner[@]}" \
        bash "$repo/scripts/$script" --nand x.nand </dev/null >"$out/stdout" 2>"$out/stderr")
    echo $? >"$out/status"
    return 0
}

apt_calls() { cat "$out/log/apt" 2>/dev/null; }
built() { [ -s "$out/log/build" ]; }
status() { cat "$out/status"; }

# What the root cases must ask of apt: one update, then one install of exactly the
# missing packages, in the list's order.
expect_apt() {
    local want_install="0 install -y $*"
    local got
    got=$(apt_calls)
    [ "$got" = "$(printf '0 update\n%s' "$want_install")" ] ||
        fail "apt was asked:
$got
instead of:
0 update
$want_install"
}

# What the other user's cases must print: the exact command, and nothing asked of apt.
expect_printed() {
    local want="  sudo apt-get update && sudo apt-get install -y $*"
    [ -z "$(apt_calls)" ] || fail "a user who is not root ran apt-get: $(apt_calls)"
    grep -qxF -- "$want" "$out/stderr" || fail "standard error lacks the line '$want':
$(cat "$out/stderr")"
    [ "$(status)" -ne 0 ] || fail "exit status 0 with packages missing"
    built && fail "built with packages missing: $(cat "$out/log/build")"
}

for script in run test; do
    if run_case "$script/fresh/root" "$script" root none; then
        expect_apt "${all[@]}"
        [ "$(status)" -eq 0 ] || fail "status $(status): $(cat "$out/stderr")"
        built || fail "nothing built after the install"
    fi
    if run_case "$script/fresh/other" "$script" other none; then
        expect_printed "${all[@]}"
    fi
    if run_case "$script/mixed/root" "$script" root mixed; then
        expect_apt "${all[@]:1}"
        [ "$(status)" -eq 0 ] || fail "status $(status): $(cat "$out/stderr")"
    fi
    if run_case "$script/mixed/other" "$script" other mixed; then
        expect_printed "${all[@]:1}"
    fi
    for who in root other; do
        if run_case "$script/all/$who" "$script" $who all; then
            [ -z "$(apt_calls)" ] || fail "apt asked with every package installed: $(apt_calls)"
            [ "$(status)" -eq 0 ] || fail "status $(status): $(cat "$out/stderr")"
            built || fail "nothing built"
            grep -qi 'missing' "$out/stderr" && fail "reports missing packages: $(cat "$out/stderr")"
        fi
    done
    if run_case "$script/apt-fails/root" "$script" root none yes; then
        [ "$(status)" -ne 0 ] || fail "status 0 although apt-get failed"
        built && fail "built although apt-get failed"
    fi
done

# scripts/run: its standard output is the board's alone, even on a first run that
# installs packages and builds; what came before goes to standard error.
for c in run/fresh/root run/all/other; do
    out=$work/cases/$c
    case=$c
    [ -f "$out/status" ] || continue
    want="board: --nand x.nand"
    [ "$(cat "$out/stdout")" = "$want" ] || fail "standard output is not the board's alone:
$(cat "$out/stdout")"
    grep -q 'Building CXX' "$out/stderr" || fail "the build's progress is not on standard error"
done

if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "install step: every case as expected"
