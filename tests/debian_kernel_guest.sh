#!/usr/bin/env bash
# Inside the guest that tests/debian_kernel.sh boots: the tests labelled "kernel" (those matching
# TESTS of them), as the user "tester" and then as root, in the build at PROJECT, each user's for
# at most RUN_TIMEOUT seconds. Each failure goes to
# /srv/results/summary named with the kernel's release and the user; ctest's logs beside it. Root is
# held to the kernel giving every record, as CI's root is (tests/kernel_gives.h); the user to what
# the kernel gives that user. Then the kernel's stacks and wait channels of two programs, into
# /srv/results as JSON, and /srv/kernels-run.sh where there is one. The service that runs this powers
# the guest off when it ends.
set -uo pipefail
results=/srv/results
release=$(uname -r)
# Each user's share of the service's time (RUN_TIMEOUT seconds), so that root's run is reached
# whatever the user's did.
run_timeout=${RUN_TIMEOUT:-1200}
mkdir -p "$results"
summary=$results/summary
{
    echo "kernel $release, perf_event_paranoid $(cat /proc/sys/kernel/perf_event_paranoid)," \
        "$(nproc) processors, tracefs $(test -d /sys/kernel/tracing/events && echo mounted || echo absent)"
} >"$summary"
echo "kernel-tests: $(cat "$summary")"
# The kernel's symbols, on a disk of their own from the start, for the host to name where a stuck
# processor is.
cat /proc/kallsyms >/dev/vdb
sync

# Every minute, what is running and where each task waits in the kernel: where a run stalls, the
# last of these says on what.
watch_processes() {
    while sleep 60; do
        ps -eo pid,ppid,user,stat,etimes,wchan:32,args --sort=pid >"$results/processes.new" &&
            mv "$results/processes.new" "$results/processes-$1.txt"
    done
}

cd "$PROJECT/build" || exit 1
for user in tester root; do
    watch_processes "$user" &
    watcher=$!
    chown -R tester:tester "$PROJECT"
    as=()
    given=()
    if [ "$user" = root ]; then
        given=(KERNEL_GIVES="timeline reasons wakers")
    else
        as=(setpriv --reuid=tester --regid=tester --init-groups)
    fi
    echo "kernel-tests: the kernel's tests as $user on $release"
    started=$(date +%s)
    timeout --kill-after=20 "$run_timeout" "${as[@]}" env HOME="$(getent passwd "$user" | cut -d: -f6)" "${given[@]}" \
        ctest -L '^kernel$' -R "$TESTS" --output-on-failure --no-tests=error -j "$(nproc)" \
        --output-junit "$PWD/Testing/$user.xml" 2>&1 | tee "$results/$user.log"
    status=${PIPESTATUS[0]}
    took=$(($(date +%s) - started))
    cp "Testing/$user.xml" "$results/" 2>/dev/null
    cp Testing/Temporary/LastTest.log "$results/$user-LastTest.log" 2>/dev/null
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        echo "UNFINISHED on $release as $user: ctest ran past $run_timeout s" >>"$summary"
    fi
    # ctest's list of the tests that failed: "  12 - Suite.Case (Failed)"
    sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$results/$user.log" |
        sed -n "s/^[[:space:]]*[0-9]* - \(.*\)/FAILED on $release as $user: \1/p" >>"$summary"
    passed=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)/\2 run, \1 failed/p' \
        "$results/$user.log")
    echo "as $user: ${passed:-no count}, in $took s" >>"$summary"
    kill "$watcher"
done

# The kernel's own words for the waits of a program whose threads each wait a known way, and of the
# exercise: its stacks at each switch as root, and the functions the threads sleep in (wchan) as
# sampled unprivileged.
for program in waiting_threads thread-exercise; do
    command=()
    if [ "$program" = waiting_threads ]; then
        command=(-- tests/waiting_threads)
    fi
    ./transcript-report --run --json --stacks --turns 0 "${command[@]}" </dev/null >"$results/$program-root.json" 2>&1
    setpriv --reuid=tester --regid=tester --init-groups ./transcript-report --run --json --turns 0 "${command[@]}" \
        </dev/null >"$results/$program-tester.json" 2>&1
done
# And whatever make test-kernels was asked to run there (KERNELS_RUN), as root in the build folder.
if [ -s /srv/kernels-run.sh ]; then
    bash /srv/kernels-run.sh </dev/null 2>&1 | tee "$results/kernels-run.log"
    echo "KERNELS_RUN ended with status ${PIPESTATUS[0]}, its output in kernels-run.log" >>"$summary"
fi
sync
exit 0
