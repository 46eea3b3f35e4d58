#!/usr/bin/env bash
# The README's set-up where a new user starts: a fresh Debian root from this machine's own package
# sources, with nothing added but what a person who clones a C++ project has (git and make). The
# project is cloned into it as committed, and its two commands run there as the README writes them,
# then the Windows suite and the package's. Stops at the first step that fails, and says which. The
# root has /sys as a machine that mounted nothing in it at boot has it: none of this machine's mounts
# within it (tracefs, debugfs, cgroups).
# FRESH_RUNS=N runs the three suites N times in a row there. Downloaded packages are kept in
# FRESH_DIR/apt-archives between runs; every run installs them anew.
# Usage: tests/fresh_root.sh (as root: it mounts and chroots)
set -euo pipefail
project=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
fresh_dir=${FRESH_DIR:-$project/build-fresh}
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
root=$fresh_dir/root
archives=$fresh_dir/apt-archives
inside=/root/thread-exercise
runs=${FRESH_RUNS:-1}

failed() {
    echo "make test-fresh: $1 failed in the fresh root $root" >&2
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    echo "make test-fresh: needs root, to make the root and chroot into it" >&2
    exit 1
fi

# The Debian sources this machine installs from, as files mmdebstrap copies into the root.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -s "$file" ]; then
        sources+=("$file")
    fi
done

echo "make test-fresh: a fresh Debian $suite root in $root, with git and make"
# A root left by an earlier run has only mount points to its name, never a mount: each run's
# mounts live in a namespace of its own and end with it.
rm -rf --one-file-system "$root"
mkdir -p "$archives"
mmdebstrap --quiet --variant=apt --include=git,make "$suite" "$root" "${sources[@]}" || failed "mmdebstrap"

git clone --quiet "$project" "$root$inside" || failed "git clone"

# Runs COMMAND in the project's clone inside the root, as a new root login would, with no input.
in_the_root() {
    echo "make test-fresh: $1"
    unshare --mount --propagation private -- bash -euc '
        root=$1 archives=$2 inside=$3 command=$4
        mount -t proc proc "$root/proc"
        # /sys alone, as a machine that started nothing at boot has it: none of the file systems
        # this machine mounted within it (tracefs, debugfs, cgroups) are carried in.
        mount --bind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mount --bind "$archives" "$root/var/cache/apt/archives"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            bash -c "cd $inside && $command" </dev/null' \
        fresh "$root" "$archives" "$inside" "$1" || failed "$1"
}

in_the_root "make run"
for run in $(seq "$runs"); do
    echo "make test-fresh: the suites, run $run of $runs"
    in_the_root "make test"
    in_the_root "make test-windows"
    in_the_root "make test-package"
done
times=$([ "$runs" -eq 1 ] && echo once || echo "$runs times in a row")
echo "make test-fresh: in a fresh root make run passed, and make test, make test-windows and make test-package $times"
rm -rf --one-file-system "$root"
