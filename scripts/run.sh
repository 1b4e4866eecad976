#!/usr/bin/env bash
# Sets up a fresh machine and builds the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
eval "$(bash scripts/firebird.sh)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAK_TESTS=OFF
cmake --build build/release -j "$(nproc)"
echo "Built the shared library. The service programs are not built yet."
