#!/usr/bin/env bash
# Runs one registered test many copies at once, for some rounds, and prints the test functions
# that failed. A window test that passes alone can still race with the window manager or with a
# busy machine; this is how it is shown to hold before it lands.
#
#   scripts/stress-test.sh [-n COPIES] [-r ROUNDS] [--openbox] [-b BUILD_DIR] [-k] TEST [ARG...]
#
# TEST is a name that CTest knows (tst_browserwindowsystem). Each copy runs with the command,
# environment and time limit of that registration, so a window test gets its own virtual X server
# with the same server arguments; --openbox takes the <TEST>_openbox registration instead. Every
# copy has a HOME and a TMPDIR of its own. ARGs go to the test program (test functions, -v2, ...).
# The logs of failed copies are kept (all of them with -k). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

copies=12
rounds=3
build=build
keep=no
suffix=

usage() {
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
        -n) copies=$2; shift 2 ;;
        -r) rounds=$2; shift 2 ;;
        -b) build=$2; shift 2 ;;
        -k) keep=yes; shift ;;
        --openbox) suffix=_openbox; shift ;;
        -h|--help) usage ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || usage
name=$1$suffix
shift

# The registration as CTest holds it: command, environment, time limit, working directory.
registration=$(ctest --test-dir "$build" --show-only=json-v1 | jq -c --arg name "$name" '.tests[] | select(.name == $name)')
if [ -z "$registration" ]; then
    echo "no test named $name in $build" >&2
    exit 2
fi
mapfile -t command < <(jq -r '.command[]' <<<"$registration")
mapfile -t environment < <(jq -r '.properties[] | select(.name == "ENVIRONMENT") | .value[]' <<<"$registration")
limit=$(jq -r '(.properties[] | select(.name == "TIMEOUT") | .value) // 1500' <<<"$registration")
directory=$(jq -r '(.properties[] | select(.name == "WORKING_DIRECTORY") | .value) // empty' <<<"$registration")

work=$(mktemp -d -t "stress-$name.XXXXXX")
echo "$name: $copies copies at once, $rounds rounds; logs in $work"

runs=0
failed_runs=0
declare -A failures=()

for ((round = 1; round <= rounds; round++)); do
    pids=()
    for ((copy = 1; copy <= copies; copy++)); do
        dir=$work/round$round-copy$copy
        mkdir -p "$dir/home" "$dir/tmp"
        run=("${command[@]}")
        # Copies started together would try the same free display numbers in step, and after ten
        # tries xvfb-run runs the test without a server: each copy starts its search apart.
        if [ "$(basename "${command[0]}")" = xvfb-run ]; then
            run=("${command[0]}" -n $((200 + 10 * copy)) "${command[@]:1}")
        fi
        (
            cd "${directory:-$dir}"
            exec env "${environment[@]}" HOME="$dir/home" TMPDIR="$dir/tmp" \
                timeout --kill-after=10 "$limit" "${run[@]}" "$@"
        ) >"$dir/log" 2>&1 &
        pids+=($!)
    done

    round_failed=0
    for ((copy = 1; copy <= copies; copy++)); do
        dir=$work/round$round-copy$copy
        status=0
        wait "${pids[copy - 1]}" || status=$?
        runs=$((runs + 1))
        if [ "$status" -eq 0 ]; then
            [ "$keep" = yes ] || rm -rf "$dir"
            continue
        fi
        round_failed=$((round_failed + 1))
        echo "round $round, copy $copy: exit status $status ($dir/log)"
        # QtTest's failures: the function with its message, then where it failed.
        if grep -q '^FAIL!' "$dir/log"; then
            grep -A1 '^FAIL!' "$dir/log" | grep -v '^--$' | sed 's/^/    /'
            while read -r function; do
                failures[$function]=$((${failures[$function]:-0} + 1))
            done < <(sed -n 's/^FAIL!  : \([^ ]*\).*/\1/p' "$dir/log")
        else
            # A crash or the time limit: no function named its failure.
            tail -n 5 "$dir/log" | sed 's/^/    /'
            failures["(exit status $status)"]=$((${failures["(exit status $status)"]:-0} + 1))
        fi
    done
    failed_runs=$((failed_runs + round_failed))
    echo "round $round: $((copies - round_failed)) of $copies passed"
done

echo "$name: $((runs - failed_runs)) of $runs runs passed"
for function in "${!failures[@]}"; do
    echo "    ${failures[$function]} x $function"
done
[ "$keep" = yes ] || [ "$failed_runs" -gt 0 ] || rmdir "$work"
[ "$failed_runs" -eq 0 ]
