#!/usr/bin/env bash
# The tests that depend on the kernel, on Debian's own kernel (linux-image-amd64) booted in QEMU, as
# root and as an unprivileged user. A Debian root like make test-fresh's is made with the kernel and
# systemd in it; the project, as it stands in this working tree, is copied in and built there as the
# README says (make); the root becomes a disk image, and the root's own kernel boots it. A service
# of the guest runs the tests, first as the user "tester", then as root, and powers the guest off
# however they end. Their results are read out of the image, and each failure is named with the
# guest's kernel release and the user.
# The root and the build within it are kept in KERNELS_DIR between runs, and made anew only when
# the package list or this script changed: a second run copies the sources and builds what changed.
# KERNELS_TIMEOUT (seconds) bounds the guest's whole run; KERNELS_TESTS, a ctest regular expression,
# runs those tests of the kernel-labelled ones alone; KERNELS_RUN, a shell command, is run there as
# root in the build folder after them, its output in the results.
# Usage: tests/debian_kernel.sh (as root: it mounts and chroots)
set -euo pipefail
# Read whole before it runs, so that editing this file leaves a run of it as it began.
{
project=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
kernels_dir=${KERNELS_DIR:-$project/build-kernels}
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
root=$kernels_dir/root
image=$kernels_dir/root.img
results=$kernels_dir/results
archives=$kernels_dir/apt-archives
# Outside /root, so that the tests' unprivileged runs can reach the build.
inside=/srv/thread-exercise
guest_timeout=${KERNELS_TIMEOUT:-3600}
tests=${KERNELS_TESTS:-.}
# What QEMU gives the guest: as many processors as a small machine, and room for the build's tests.
guest_processors=4
guest_memory=6G
# Emulated, its processors on one thread of QEMU's: with a thread each, a guest processor could run
# on in kernel code that another had just patched (the int3 of a tracepoint's static branch, as a
# BPF program is attached), and every processor came to trap there for ever. KERNELS_ACCEL=kvm
# where the machine has it.
accelerator=${KERNELS_ACCEL:-tcg,thread=single}

failed() {
    echo "make test-kernels: $1" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    failed "needs root, to make the root and chroot into it"
fi

# What the root has beyond an apt system: what boots it, and what the README asks of a new user.
included=linux-image-amd64,initramfs-tools,systemd-sysv,udev,git,make
# The root is made anew when what it is made from changes; make installs the rest from the list.
key=$( (echo "$suite $included"; cat "$project/debian-packages.txt") | sha256sum | cut -d' ' -f1)
if [ ! -f "$kernels_dir/root.key" ] || [ "$(cat "$kernels_dir/root.key")" != "$key" ]; then
    sources=()
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        if [ -s "$file" ]; then
            sources+=("$file")
        fi
    done
    echo "make test-kernels: a fresh Debian $suite root in $root, with its kernel, systemd, git and make"
    rm -f "$kernels_dir/root.key"
    rm -rf --one-file-system "$root"
    mkdir -p "$archives"
    mmdebstrap --quiet --variant=apt --include="$included" "$suite" "$root" "${sources[@]}" ||
        failed "mmdebstrap failed"
    echo "$key" >"$kernels_dir/root.key"
fi

# The working tree's files as they are, committed or not, beside the build kept from the last run.
echo "make test-kernels: the project's files into $root$inside"
mkdir -p "$root$inside"
find "$root$inside" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
git -C "$project" ls-files -z --cached --others --exclude-standard |
    (cd "$project" && xargs -0 tar --create --no-recursion --ignore-failed-read --file=- 2>/dev/null) |
    tar --extract --directory="$root$inside" --file=-

# Runs COMMAND in the project inside the root, as a new root login would, with no input.
in_the_root() {
    echo "make test-kernels: $1"
    unshare --mount --propagation private -- bash -euc '
        root=$1 archives=$2 inside=$3 command=$4
        mount -t proc proc "$root/proc"
        mount --bind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mkdir -p "$root/var/cache/apt/archives"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            bash -c "cd $inside && $command" </dev/null' \
        kernels "$root" "$archives" "$inside" "$1" || failed "$1 failed in the root $root"
}
in_the_root "make"

# The guest: a user of its own, a service that runs the tests and then powers off, and nothing on
# the console but the kernel's and the tests' words.
chroot "$root" sh -c 'id tester >/dev/null 2>&1 || useradd --create-home --shell /bin/bash tester'
echo kernels >"$root/etc/hostname"
install -m 755 "$project/tests/debian_kernel_guest.sh" "$root/usr/local/bin/kernel-tests"
cat >"$root/etc/systemd/system/kernel-tests.service" <<EOF
[Unit]
Description=The project's tests that depend on the kernel
After=multi-user.target
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
Environment=PROJECT=$inside TESTS=$tests RUN_TIMEOUT=$(((guest_timeout - 300) / 2))
ExecStart=/usr/local/bin/kernel-tests
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
TimeoutStartSec=$((guest_timeout - 120))

[Install]
WantedBy=multi-user.target
EOF
ln -sf /etc/systemd/system/kernel-tests.service "$root/etc/systemd/system/multi-user.target.wants/"
ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
ln -sf /dev/null "$root/etc/systemd/system/getty@tty1.service"
rm -rf "$root/srv/results"
printf '%s\n' "cd $inside/build" "${KERNELS_RUN:-}" >"$root/srv/kernels-run.sh"
if [ -z "${KERNELS_RUN:-}" ]; then
    rm "$root/srv/kernels-run.sh"
fi

# The image: the root and room for what the tests write.
rm -f "$image"
size_mb=$(($(du -sm --one-file-system "$root" | cut -f1) + 2048))
echo "make test-kernels: the root as an image of $size_mb MiB"
mke2fs -q -t ext4 -d "$root" "$image" "${size_mb}M" || failed "mke2fs failed"

# Warnings and worse on the console, a stuck processor's stack among them; a kernel that locks up
# (a processor held in the kernel for 20 s) panics with every processor's stack, and its guest
# ends at once rather than at the time limit.
kernel_options="loglevel=5 softlockup_panic=1 softlockup_all_cpu_backtrace=1 panic=-1"
kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n 1)
release=${kernel#*/boot/vmlinuz-}
initrd=$root/boot/initrd.img-$release
# A guest whose console has said nothing for this long has stopped: each test prints as it ends,
# and none runs past ctest's 300 s.
quiet_limit=${KERNELS_QUIET_LIMIT:-600}
echo "make test-kernels: booting ${kernel#*/boot/} in QEMU, for at most $guest_timeout s"
log=$kernels_dir/console.log
monitor=$kernels_dir/monitor.sock
# A second disk, raw, where the guest writes its /proc/kallsyms: written so, it is on the disk
# whatever becomes of the guest, where a file of its root may still be in the journal alone.
symbols=$kernels_dir/kallsyms
rm -f "$log" "$monitor" "$symbols"
truncate --size=64M "$symbols"
touch "$log"
timeout --kill-after=30 "$guest_timeout" qemu-system-x86_64 -accel "$accelerator" -cpu max -smp "$guest_processors" -m "$guest_memory" \
    -kernel "$kernel" -initrd "$initrd" -append "root=/dev/vda rw console=ttyS0 $kernel_options" \
    -drive "file=$image,format=raw,if=virtio" -drive "file=$symbols,format=raw,if=virtio" -nographic -no-reboot -monitor "unix:$monitor,server,nowait" \
    </dev/null >>"$log" 2>&1 &
guest=$!
# However this script ends, the guest ends with it.
trap 'kill "$guest" 2>/dev/null' EXIT
tail --follow --pid="$guest" "$log" &
stalled=""
while kill -0 "$guest" 2>/dev/null; do
    sleep 10
    if [ $(($(date +%s) - $(stat --format=%Y "$log"))) -ge "$quiet_limit" ] && [ -z "$stalled" ]; then
        # The kernel's symbols, as the guest wrote them at its start onto a disk of their own.
        tr -d '\000' <"$symbols" >"$symbols.txt"
        stalled=$(python3 "$project/tests/guest_processors.py" "$monitor" "$symbols.txt" 2>&1) || true
        kill "$guest"
    fi
done
status=0
wait "$guest" || status=$?
sleep 1
# The tests that ctest had started and not finished when the guest stopped.
running=$(awk '/Start +[0-9]+: / { running[$2] = $3 } /Test +#[0-9]+: / { sub(/#/, "", $3); sub(/:/, "", $3);
               delete running[$3 ":"] } END { for (test in running) print "  " running[test] }' "$log")
if [ -n "$stalled" ]; then
    failed "the guest on $release said nothing for $quiet_limit s and was stopped. Its processors were at:
$stalled
The tests running then:
$running
Its console is in $log"
fi
if grep -q 'Kernel panic' "$log"; then
    failed "the kernel $release panicked, $(grep -m 1 -o 'watchdog: BUG: .*\|Kernel panic - .*' "$log"), while these ran:
$running
Its console, with each processor's stack, is in $log"
fi
if [ "$status" -ne 0 ]; then
    failed "the guest did not power itself off within $guest_timeout s (status $status); its console is in $log"
fi

rm -rf "$results"
mkdir -p "$results"
debugfs -R "rdump /srv/results $results" "$image" >/dev/null 2>&1 || true
if [ ! -f "$results/results/summary" ]; then
    failed "the guest left no results; its console is in $log"
fi
mv "$results/results"/* "$results/" && rmdir "$results/results"
cat "$results/summary"
echo "make test-kernels: ended in $SECONDS s; the guest's results and logs are in $results"
if grep -q '^FAILED\|^UNFINISHED' "$results/summary"; then
    exit 1
fi
exit
}
