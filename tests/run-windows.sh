#!/usr/bin/env bash
# Builds the 32-bit Windows kvadrat.exe and runs the test suite against it
# under Wine, each on every core there is. Arguments go to the .exe's
# configure step, for instance -DCMAKE_COMPILE_WARNING_AS_ERROR=ON.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

cores=$(nproc)
cmake --preset windows-i686 "$@"
cmake --build --preset windows-i686 --parallel "$cores"
cmake --preset windows-i686-tests
cmake --build --preset windows-i686-tests --parallel "$cores"

# A Wine prefix of the run's own. Wine's first start in a new prefix sets it
# up and says so on standard error; do that once here, so the tests see only
# what the program writes. One wineserver serves every test: a wineserver that
# a test's run started would hold that run's output pipes open for seconds
# after the program has ended.
# Wine keeps its server's socket and lock in TMPDIR, and leaves the lock
# behind: it gets a folder of its own there, removed when the run ends.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wine_tmp=$(mktemp -d)
export TMPDIR=$wine_tmp
wineserver --persistent
trap 'wineserver --kill; rm -rf "$wine_tmp"' EXIT
wineboot --init >/dev/null 2>&1

ctest --preset windows-i686-tests --parallel "$cores"
