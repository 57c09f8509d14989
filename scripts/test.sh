#!/usr/bin/env bash
# Installs what is missing, builds in Release with line tables, and runs every test; then runs
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer. Fails on the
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

# The test programs of both trees (some 360 programs, each linked with the libraries) link with
# gold, binutils' other linker, in about half the time of the default one. The daemon and the
# stand-ins keep the default linker, the one a user's build takes.
test_link=
if ld.gold --version >/dev/null 2>&1; then test_link=-DNORVANE_TEST_LINK_OPTIONS=-fuse-ld=gold; fi
export test_link

echo "== build"
# The Release configuration users build (-O3 -DNDEBUG), where the optimiser finds warnings that
# -O2 does not, with line tables added (-g1): stack traces and profiles keep their functions and
# lines. Debug information changes neither the code generated nor the warnings, so this one tree
# holds the Release build to warnings as errors too, where a second build of the daemon in Release
# took seven CPU-minutes more. -g1 instead of full debug information takes about a quarter off the
# compile, which on a two-core machine from a cold cache is minutes. Each unit test program runs
# whole, as one test (a process and the program's set-up per case took more CPU than the cases);
# the whole-program tests keep one test per case. A failure shows the program's output. A
# folder's unit test files are compiled as one program, in both trees: the headers and templates
# they share are compiled once, which took three tenths off the test programs' compile.
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g1" \
  "-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -g1" -DNORVANE_TEST_PER_PROGRAM=ON -DNORVANE_TEST_GROUPED=ON \
  ${test_link:+"$test_link"}

# Even so the tests leave the cores more than half idle, and the build that comes after them
# takes that time instead: it runs beside the tests in the idle scheduling classes of the CPU
# and of the disk, which are given a core only when nothing else wants it, so each test runs as
# it would alone. Its output is kept and shown once it is done.
later_builds_log=build/later-builds.log
later_builds() {
  echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
  # -O1 with line tables only: the sanitizers' usual set-up, and half the compile time of the
  # optimised build with full debug information on a two-core machine.
  scripts/build.sh build-asan -DNORVANE_SANITIZE=ON -DNORVANE_BUILD_BENCH=OFF -DNORVANE_BUILD_E2E=OFF \
    -DNORVANE_TEST_PER_PROGRAM=ON -DNORVANE_TEST_GROUPED=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
    ${test_link:+"$test_link"}
}
export -f later_builds
# A container may refuse a scheduling class; the build then runs at the lowest niceness instead,
# which leaves the tests most of the cores though not all of them.
idle=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi
if ionice -c 3 true 2>/dev/null; then idle+=(ionice -c 3); fi
# A session of its own, so that a failing step takes the whole of it down with it.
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
