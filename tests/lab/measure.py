#!/usr/bin/python3
"""Runs a command and prints what it cost, for the lab's benchmarks (standard library only):

  measure.py LABEL -- COMMAND...

Passes the command's output through; at its end prints one line to standard error:
  measure: LABEL wall=S cpu=S (user U, system Y) peak_rss=M MiB max_threads=N exit=E
Threads are sampled from /proc every 20 ms. Exits with the command's status.
"""
import os
import resource
import subprocess
import sys
import threading
import time


def threads_of(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    label, command = sys.argv[1], sys.argv[3:]
    start = time.monotonic()
    child = subprocess.Popen(command)
    peak_threads = 0
    done = threading.Event()

    def sample():
        nonlocal peak_threads
        while not done.is_set():
            peak_threads = max(peak_threads, threads_of(child.pid))
            # Through `ip netns exec` the command replaces itself: the pid stays the same.
            done.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    status = child.wait()
    done.set()
    sampler.join()
    wall = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = usage.ru_utime + usage.ru_stime
    print(f"measure: {label} wall={wall:.2f}s cpu={cpu:.2f}s (user {usage.ru_utime:.2f}, "
          f"system {usage.ru_stime:.2f}) peak_rss={usage.ru_maxrss / 1024:.1f} MiB "
          f"max_threads={peak_threads} exit={status}", file=sys.stderr, flush=True)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
