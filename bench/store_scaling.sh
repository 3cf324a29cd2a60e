#!/usr/bin/env bash
# Builds and runs the store-scaling benchmark in release mode. Arguments go to the benchmark:
# [--sizes 1000,10000,100000] [--runs COUNT] [--work DIR].
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_store_scaling >/dev/null
exec build/bench/bench/bench_store_scaling "$@"
