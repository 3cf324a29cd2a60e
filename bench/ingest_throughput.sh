#!/usr/bin/env bash
# Builds and runs the ingest-throughput benchmark in release mode beside `restic backup` of the same
# corpus (restic is installed when missing). The restic repository is a temporary one; its password
# is RESTIC_PASSWORD when set, otherwise a random one made for this run. Arguments go to the
# benchmark: [--work DIR] [--small COUNT] [--large COUNT] [--runs COUNT]; by default the corpus is written under
# build/bench, on the disk that holds the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup
# restic is only a comparison: when it cannot be installed, the benchmark runs without its row.
install_restic() {
    local run_as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || return 1
        run_as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends restic >/dev/null ||
        { "${run_as_root[@]}" apt-get update -qq && "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends restic >/dev/null; }
}
if ! command -v restic >/dev/null 2>&1 && ! install_restic; then
    echo "ingest_throughput: restic could not be installed; measuring without it" >&2
fi
if [ -z "${RESTIC_PASSWORD:-}" ]; then
    RESTIC_PASSWORD=$(head -c 24 /dev/urandom | base64)
fi
export RESTIC_PASSWORD

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DINKVAULT_BUILD_BENCH=ON -DINKVAULT_BUILD_TESTS=ON >/dev/null
cmake --build build/bench -j"$(nproc)" --target bench_ingest_throughput >/dev/null
mkdir -p build/bench/ingest-work
exec build/bench/bench/bench_ingest_throughput --work build/bench/ingest-work "$@"
