#!/usr/bin/env bash
# Builds the helper and the staged-to-snapshot benchmark in release mode and runs it. Arguments go to
# the benchmark: [--captures N] [--idle-seconds S].
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_staged_to_snapshot_latency >/dev/null
exec build/bench/bench/bench_staged_to_snapshot_latency "$@"
