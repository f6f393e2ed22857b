#!/usr/bin/env bash
# Installs what is missing, builds, and shows what was built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

echo
echo "Built:"
find build/bin -maxdepth 2 -type f \( -perm -u+x -o -name '*.so' \) | sort
