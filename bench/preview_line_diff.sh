#!/usr/bin/env bash
# Builds and runs the preview line comparison benchmark in release mode beside GNU diff (diffutils,
# part of every Debian system). Arguments go to the benchmark: [repetitions].
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_preview_line_diff >/dev/null
exec build/bench/bench/bench_preview_line_diff "$@"
