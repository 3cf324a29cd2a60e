#!/usr/bin/env bash
# Builds and runs the ingest peak-memory benchmark in release mode. Arguments go to the benchmark:
# [--work DIR] [--sizes MIB,...] [--kinds unknown,ole,docx,rtf,text]; by default the files (up to
# 1 GiB each, one at a time) are written under build/bench, on the disk that holds the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_ingest_peak_memory >/dev/null
mkdir -p build/bench/peak-memory-work
exec build/bench/bench/bench_ingest_peak_memory --work build/bench/peak-memory-work "$@"
