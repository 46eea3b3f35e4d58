"""Says where each processor of a QEMU guest is, in the guest kernel's own function names: asks
QEMU's monitor for every processor's registers and names each instruction pointer from the
kernel's symbols as the guest's /proc/kallsyms gave them in the same boot (Debian's System.map is a
placeholder; the real one is in the -dbg package).
Usage: guest_processors.py MONITOR_SOCKET KALLSYMS
"""
import bisect
import re
import socket
import sys
import time

# How long the monitor is given to answer.
ANSWER_SECONDS = 5
# Where x86-64 Linux's own addresses begin: below, a processor is in user space.
KERNEL_START = 0xFFFF800000000000
# Looks, a second apart: a processor stuck in one place is in the same one each time.
LOOKS = 3


def registers(monitor):
    """Each processor's instruction pointer, as `info registers -a` gives them, in order."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(monitor)
        connection.settimeout(ANSWER_SECONDS)
        connection.sendall(b"info registers -a\n")
        answer = b""
        deadline = time.monotonic() + ANSWER_SECONDS
        while time.monotonic() < deadline:
            try:
                part = connection.recv(65536)
            except socket.timeout:
                break
            if not part:
                break
            answer += part
    return [int(found, 16) for found in re.findall(r"RIP=([0-9a-f]{16})", answer.decode(errors="replace"))]


def symbols(kallsyms):
    """The kernel's and its modules' text symbols, as sorted addresses and their names."""
    addresses, names = [], []
    with open(kallsyms) as lines:
        for line in lines:
            fields = line.split()
            if len(fields) >= 3 and fields[1] in "tTwW" and int(fields[0], 16) != 0:
                addresses.append(int(fields[0], 16))
                names.append(" ".join(fields[2:]))
    order = sorted(range(len(addresses)), key=addresses.__getitem__)
    return [addresses[at] for at in order], [names[at] for at in order]


def main():
    monitor, kallsyms = sys.argv[1:3]
    addresses, names = symbols(kallsyms)
    for look in range(LOOKS):
        if look > 0:
            time.sleep(1)
        pointers = registers(monitor)
        if not pointers:
            print("QEMU's monitor gave no processor's registers")
            return 1
        print(f"look {look + 1} of {LOOKS}:")
        for processor, pointer in enumerate(pointers):
            at = bisect.bisect_right(addresses, pointer) - 1
            if pointer < KERNEL_START:
                where = "user space"
            elif at < 0:
                where = "no symbol"
            else:
                where = f"{names[at]}+{pointer - addresses[at]:#x}"
            print(f"  processor {processor}: {where} ({pointer:#x})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
