#!/usr/bin/env bash
# Builds the extension module and the native tests with a sanitizer, then runs the native tests and
# the whole Python suite against that build.
#   bash scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, in build/asan
#   bash scripts/sanitize.sh tsan   ThreadSanitizer, in build/tsan
# Arguments after the mode go to pytest. Exits non-zero on any failing test and on any sanitizer
# report: every report is made fatal (halt_on_error / exitcode), and the logs are checked as well.
# Needs the venv that `bash dev.sh test` creates (pybind11, numpy and the test packages).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode="${1:-}"
shift || true
python="$root/.venv/bin/python"

case "$mode" in
    asan)
        flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
        runtime=$(g++ -print-file-name=libasan.so)
        ;;
    tsan)
        flags="-fsanitize=thread"
        runtime=$(g++ -print-file-name=libtsan.so)
        ;;
    *)
        echo "usage: bash scripts/sanitize.sh asan|tsan [pytest arguments]" >&2
        exit 2
        ;;
esac
[ -x "$python" ] || { echo "no $python: run 'bash dev.sh test' once first" >&2; exit 2; }
[ -e "$runtime" ] || { echo "the $mode runtime is missing: $runtime" >&2; exit 2; }
# The C++ runtime is preloaded right after the sanitizer's: the interpreter does not link it, and the
# sanitizer binds its exception-throw interceptor when it starts, which fails ("CHECK failed ...
# real___cxa_throw") unless the C++ runtime is already loaded then.
preload="$runtime $(g++ -print-file-name=libstdc++.so.6)"

build="$root/build/$mode"
logs="$build/reports"
cmake_bin=$(command -v cmake || echo "$root/.venv/bin/cmake")
ninja_bin=$(command -v ninja || echo "$root/.venv/bin/ninja")

echo "== configuring $mode build in $build"
# Debug with empty per-configuration flags: the sanitizer flags alone decide optimisation and debug
# info, NDEBUG stays undefined so assertions run, and pybind11 neither strips nor LTO-links the
# module (it does both for Release), which keeps the reports' stack traces readable.
"$cmake_bin" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja_bin" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer -g -O1" \
    -DKORVEX_BUILD_MODULE=ON -DKORVEX_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$python" \
    -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
echo "== building"
"$cmake_bin" --build "$build" -- -j"$(nproc)" >/dev/null

rm -rf "$logs"
mkdir -p "$logs"
# Each process writes its reports to $logs/<tool>.<pid>; an empty folder after the runs means clean.
suppressions="$root/scripts/tsan.supp"
export ASAN_OPTIONS="suppressions=$root/scripts/asan.supp:detect_leaks=0:allocator_may_return_null=1:abort_on_error=0:halt_on_error=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$suppressions:log_path=$logs/tsan"

# ThreadSanitizer maps its shadow memory at fixed addresses, which the wide address randomisation of
# recent kernels can overlap ("unexpected memory mapping"); run its processes without randomisation.
launcher=()
if [ "$mode" = tsan ] && command -v setarch >/dev/null; then launcher=(setarch "$(uname -m)" -R); fi
# The cluster tests start Ray's own programs and worker processes, which inherit the preloaded
# runtime and report races inside Ray's uninstrumented thread pools by the hundred. The scans that
# Ray's workers run are the module's ordinary scans, which the rest of the suite checks directly.
skipped=()
if [ "$mode" = tsan ]; then skipped=(--ignore="$root/tests/tools/dataset"); fi

status=0
echo "== native tests"
"${launcher[@]}" "$build/tests/native/korvex_native_tests" --gtest_brief=1 || status=$?

echo "== Python tests against the $mode module"
# The sanitizer runtime must come first in the process, before the uninstrumented interpreter's own
# libraries; PYTHONPATH puts the sanitizer build of the module ahead of the installed one.
module_dir="$build"
check=$(LD_PRELOAD="$preload" PYTHONPATH="$module_dir" "${launcher[@]}" "$python" -c \
    'import korvex; print(korvex.__file__)')
echo "korvex imported from $check"
case "$check" in
    "$module_dir"/*) ;;
    *) echo "the $mode build of korvex was not the one imported" >&2; exit 1 ;;
esac
LD_PRELOAD="$preload" PYTHONPATH="$module_dir" KORVEX_SANITIZER="$mode" \
    "${launcher[@]}" "$python" -m pytest "$root/tests" "${skipped[@]}" -q -p no:cacheprovider \
    -n "$(nproc)" --dist loadgroup "$@" ||
    status=$?

# With allocator_may_return_null the runtime notes each allocation it refuses (the tests that ask for
# more memory than exists expect a MemoryError); such a note alone is not a finding.
for report in "$logs"/*; do
    [ -e "$report" ] || continue
    if ! grep -v -E "WARNING: (Address|Thread)Sanitizer failed to allocate 0x[0-9a-f]+ bytes" "$report" |
        grep -q .; then
        rm -f "$report"
    fi
done
if compgen -G "$logs/*" >/dev/null; then
    echo "== $mode reports:" >&2
    for report in "$logs"/*; do
        echo "-- $report" >&2
        head -n 60 "$report" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "== $mode run failed (exit status $status)" >&2
    exit "$status"
fi
echo "== $mode run clean"
