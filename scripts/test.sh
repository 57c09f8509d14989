#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; builds the daemon alone in Release and
# runs the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Fails on the
# first failing step.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The whole-program tests spend most of their time waiting on real time (a WSPR interval is two
# minutes of paced IQ), so ctest keeps half as many tests again as there are cores running.
test_jobs=$((jobs + (jobs + 1) / 2))
# Let ccache share results between clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

scripts/install-deps.sh

# The two trees of test programs (some 360 programs, each linked with the libraries) link with
# gold, binutils' other linker, in about half the time of the default one. The Release build
# keeps the default linker, the one a user's build takes.
test_link=
if ld.gold --version >/dev/null 2>&1; then test_link=-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold; fi
export test_link

echo "== build"
# Line tables only (-g1) instead of full debug information: stack traces and profiles keep
# their functions and lines, and the compile takes about a quarter less, which on a two-core
# machine from a cold cache is minutes.
scripts/build.sh build "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  ${test_link:+"$test_link"}

# Even so the tests leave the cores more than half idle, and the two builds that come after them
# take that time instead: they run beside the tests in the idle scheduling classes of the CPU
# and of the disk, which are given a core only when nothing else wants it, so each test runs as
# it would alone. Their output is kept and shown once they are done.
later_builds_log=build/later-builds.log
later_builds() {
  # Users build the daemon in Release, where the optimiser finds warnings the default build does
  # not: build that configuration of the daemon alone (no tests, no benchmarks) to keep them out.
  echo "== Release build of the daemon"
  scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DNORVANE_BUILD_TESTS=OFF -DNORVANE_BUILD_BENCH=OFF
  echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
  # -O1 with line tables only: the sanitizers' usual set-up, and half the compile time of the
  # optimised build with full debug information on a two-core machine.
  scripts/build.sh build-asan -DNORVANE_SANITIZE=ON -DNORVANE_BUILD_BENCH=OFF -DNORVANE_BUILD_E2E=OFF \
    -DNORVANE_TEST_PER_PROGRAM=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
    ${test_link:+"$test_link"}
}
export -f later_builds
# A container may refuse a scheduling class; the builds then run at the lowest niceness instead,
# which leaves the tests most of the cores though not all of them.
idle=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi
if ionice -c 3 true 2>/dev/null; then idle+=(ionice -c 3); fi
# A session of their own, so that a failing step takes the whole of them down with it.
setsid "${idle[@]}" bash -c later_builds >"$later_builds_log" 2>&1 &
later=$!
trap 'kill -- -"$later" 2>/dev/null || true' EXIT

echo "== tests"
ctest --test-dir build --output-on-failure --parallel "$test_jobs" --timeout 600

echo "== waiting for the builds begun beside the tests"
later_status=0
wait "$later" || later_status=$?
cat "$later_builds_log"
[ "$later_status" -eq 0 ] || exit "$later_status"

echo "== unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$test_jobs" --timeout 600 -L unit
