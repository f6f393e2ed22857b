#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each for a bounded time
# (FUZZ_SECONDS, 30 by default) under AddressSanitizer and UndefinedBehaviorSanitizer. Fails on
# any finding; the input that caused it is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKRVA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --parallel "$(nproc)"

mkdir -p build-fuzz/findings
for folder in fuzz/*/; do
    name="$(basename "$folder")"
    # New inputs go to a scratch corpus; the committed seeds are only read.
    scratch="build-fuzz/corpus/$name"
    mkdir -p "$scratch"
    echo "Fuzzing $name for ${seconds}s"
    "build-fuzz/bin/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/findings/$name-" "$scratch" "${folder%/}/corpus"
done
