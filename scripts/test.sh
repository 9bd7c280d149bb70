#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plainly, once
# more under AddressSanitizer and UndefinedBehaviorSanitizer (leaks checked),
# then replays the fuzzers' inputs and runs each fuzzer for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# The Debian packages: built from the clean tree, installed, used, purged.
bash scripts/package-test.sh

# Only leaks inside system libraries are suppressed (see the file).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOXLIN_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure
fuzz_seconds=${VOXLIN_FUZZ_SECONDS:-60}
targets=(intake scanner codec names tls server)
pids=()
for target in "${targets[@]}"; do
    work=build-fuzz/run-$target
    rm -rf "$work" && mkdir -p "$work/corpus"
    build-fuzz/voxlin-fuzz-$target -max_total_time="$fuzz_seconds" -timeout=10 -dict=fuzz/voxlin.dict -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$target" > "$work/log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    work=build-fuzz/run-${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz ${targets[$i]}: $(grep -o 'number_of_executed_units: *[0-9]*' "$work/log" | head -n 1), nothing found"
    else
        echo "fuzz ${targets[$i]}: FAILED, the input is kept in $work/"
        tail -n 40 "$work/log"
        failed=1
    fi
done
exit "$failed"
