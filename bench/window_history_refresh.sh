#!/usr/bin/env bash
# Builds and runs the history browser's refresh benchmark in release mode, offscreen, beside the
# same refresh without a window and the former widget-per-row snapshot list. Arguments go to the
# benchmark: [repetitions].
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"${INKVAULT_JOBS:-$(nproc)}" --target bench_window_history_refresh >/dev/null
QT_QPA_PLATFORM=offscreen exec build/bench/bench/bench_window_history_refresh "$@"
