#!/usr/bin/env bash
# The three bundles under ThreadSanitizer, each driven as a host drives it. Builds everything in
# build/tsan instrumented (our libraries, the JUCE modules, the bundles and a host process for
# them: bench/tsan_bundles/tsan_bundle_cycle.cpp), then runs each case's cycles, one host process
# a cycle: load the bundle, join a session at the fake relay, play blocks in real time, remove
# the instance at a random moment of its streaming, unload the module. Prints, for each case, the
# cycles run, those with reports, and each distinct report with the cycles it came in; fails when
# a cycle has a report or failed. Run by hand: too heavy for CI.
#
#   scripts/tsan-bundles.sh [cycles]    cycles per case (default 20); the cases: sonvia,
#                                       instrument, and the receiver twice (receiver, receiver-long)
#
# Some races show in a few cycles only: a report needs the two accesses to meet in time, and
# each cycle gives them one chance (a transmitter's race while its connection opens, for one).
#
# SONVIA_BUILD_JOBS limits the build's parallel jobs (default: every core). Each run keeps its
# logs in build/tsan/tsan-bundles/<time>/: <case>-<n>.out (the host's output) and
# <case>-<n>.tsan.<pid> (the reports). Suppressions: bench/tsan_bundles/suppressions.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/tsan"
cycles=${1:-20}
cases=(sonvia instrument receiver receiver-long)
suppressions="$root/bench/tsan_bundles/suppressions.txt"

started=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONVIA_BUILD_TESTS=ON \
    -DSONVIA_SANITIZE=thread >/dev/null
cmake --build "$build" -j"${SONVIA_BUILD_JOBS:-$(nproc)}" --target sonvia_tsan_bundle_cycle
built=$SECONDS

run="$build/tsan-bundles/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run"
for c in "${cases[@]}"; do
    for ((i = 1; i <= cycles; i++)); do
        status=0
        TSAN_OPTIONS="log_path=$run/$c-$i.tsan suppressions=$suppressions ${TSAN_OPTIONS:-}" \
            timeout -k 10 300 "$build/bench/sonvia_tsan_bundle_cycle" "$c" "$i" >"$run/$c-$i.out" 2>&1 ||
            status=$?
        line=$(grep -a '^cycle: ' "$run/$c-$i.out" || echo "cycle: $c $i: no end (exit $status)")
        failed=0
        # 66: ThreadSanitizer's exit code after a report; anything else is a pass that failed.
        if [[ "$line" == *"failed:"* || "$line" == *"no end"* ]] || ((status != 0 && status != 66)); then
            failed=1
        fi
        echo "$c $i $failed" >>"$run/cycles"
        echo "$line"
    done
done

# The distinct reports of each case, with the cycles they came in (in cycle order).
mapfile -t logs < <(find "$run" -name '*.tsan.*' | sort -V)
{ [ ${#logs[@]} -eq 0 ] || awk -v root="$root" -f "$root/scripts/tsan-reports.awk" "${logs[@]}"; } >"$run/reports"
echo
echo "ThreadSanitizer over the bundles: build $((built - started)) s," \
    "$cycles cycles a case in $((SECONDS - built)) s; logs in $run"
awk -F'\t' -v order="${cases[*]}" '
    FILENAME ~ /cycles$/ { split($0, f, " "); runs[f[1]]++; failed[f[1]] += f[3]; next }
    {
        name = $1; sub(/.*\//, "", name); sub(/\.tsan\..*$/, "", name)
        c = name; sub(/-[0-9]+$/, "", c); n = substr(name, length(c) + 2)
        key = c SUBSEP $2
        if (!((key, n) in seen)) { seen[key, n] = 1; count[key]++; where[key] = where[key] " " n }
        if (!((c, n) in hit)) { hit[c, n] = 1; reported[c]++ }
        if (!(key in listed)) { listed[key] = 1; keys[c] = keys[c] $2 "\n" }
    }
    END {
        bad = 0
        split(order, names, " ")
        for (k = 1; names[k] != ""; k++) {
            c = names[k]
            printf "%s: %d cycles, %d with reports, %d failed\n", c, runs[c], reported[c], failed[c]
            bad += reported[c] + failed[c]
            m = split(keys[c], list, "\n")
            for (j = 1; j < m; j++) {
                key = c SUBSEP list[j]
                printf "    %d of %d cycles (%s): %s\n", count[key], runs[c], substr(where[key], 2), list[j]
            }
        }
        exit (bad > 0 ? 1 : 0)
    }' "$run/cycles" "$run/reports"
