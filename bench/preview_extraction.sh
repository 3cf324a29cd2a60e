#!/usr/bin/env bash
# Builds and runs the preview-extraction benchmark in release mode, with unzip and docx2txt installed
# for comparison. Arguments go to the benchmark: [documents per set] [repetitions].
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
missing=()
for program in unzip docx2txt; do
    command -v "$program" >/dev/null 2>&1 || missing+=("$program")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then run_as_root=(); else run_as_root=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        { "${run_as_root[@]}" apt-get update -qq && "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_preview_extraction >/dev/null
exec build/bench/bench/bench_preview_extraction "$@"
