#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

ctest --test-dir build --output-on-failure --parallel "$(nproc)"

# The cipher, the link (alone and in the agent over a session of connections) and the wire form
# once more, under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitized='tst_qaesencryption tst_messenger tst_agentconnections tst_servicedouble tst_wireform tst_wireformoracle'
cmake -S . -B build-asan -DKRVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build build-asan --target $sanitized --parallel "$(nproc)"
ctest --test-dir build-asan -R "^(${sanitized// /|})\$" --output-on-failure --parallel "$(nproc)"

# The fuzz targets, each for a bounded time, built with clang under the same sanitizers.
bash scripts/fuzz.sh
