"""The Python comparator: the same loops as process_driver, with
subprocess.run(capture_output=True)."""
import resource
import statistics
import subprocess
import sys
import threading
import time


def self_cpu_us():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return (u.ru_utime + u.ru_stime) * 1e6


def die(what):
    print(f"peer_python: {what}", file=sys.stderr)
    sys.exit(1)


def trivial(runs):
    cpu0, start = self_cpu_us(), time.perf_counter()
    for _ in range(runs):
        if subprocess.run(["/bin/true"], capture_output=True).returncode != 0:
            die("/bin/true did not exit 0")
    wall, cpu = (time.perf_counter() - start) * 1e6, self_cpu_us() - cpu0
    print(f"wall_us={wall / runs:.1f} cpu_us={cpu / runs:.1f}")


def capture(writer, mib, repeat=1):
    """`repeat` captures in this process, each result dropped before the next;
    per-capture median wall and CPU."""
    walls, cpus = [], []
    for _ in range(max(1, repeat)):
        cpu0, start = self_cpu_us(), time.perf_counter()
        r = subprocess.run([writer, str(mib)], capture_output=True)
        walls.append((time.perf_counter() - start) * 1e6)
        cpus.append(self_cpu_us() - cpu0)
        if r.returncode != 0 or len(r.stdout) != mib << 20 or len(r.stderr) != mib << 20:
            die("capture lost bytes")
        del r
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"wall_us={statistics.median(walls):.1f} cpu_us={statistics.median(cpus):.1f} maxrss_kib={rss}")


WINDOW_MARGIN_MS, WINDOW_LIMIT_MS = 100, 500


def time_limit(threads, limit_ms):
    overshoot = [0.0] * threads

    def one(t):
        start = time.perf_counter()
        try:
            subprocess.run(["/bin/sleep", "1000"], capture_output=True, timeout=limit_ms / 1000)
            die("a never-ending child was not ended by the time limit")
        except subprocess.TimeoutExpired:
            pass
        overshoot[t] = (time.perf_counter() - start) * 1000 - limit_ms

    cpu0, begin = self_cpu_us(), time.monotonic()
    workers = [threading.Thread(target=one, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    # As process_driver: the CPU of a window in which every child runs and
    # nothing is due yet.
    window = ""
    if limit_ms >= WINDOW_LIMIT_MS:
        time.sleep(max(0.0, begin + WINDOW_MARGIN_MS / 1000 - time.monotonic()))
        window_cpu0 = self_cpu_us()
        time.sleep(max(0.0, begin + (limit_ms - WINDOW_MARGIN_MS) / 1000 - time.monotonic()))
        window = f" window_cpu_us={self_cpu_us() - window_cpu0:.1f} window_ms={limit_ms - 2 * WINDOW_MARGIN_MS}"
    for w in workers:
        w.join()
    cpu = self_cpu_us() - cpu0
    overshoot.sort()
    print(f"overshoot_ms={overshoot[threads // 2]:.2f} max_overshoot_ms={overshoot[-1]:.2f} cpu_us={cpu:.1f}{window}")


def leak(seconds):
    start = time.perf_counter()
    r = subprocess.run(["/bin/sh", "-c", f"sleep {seconds} & echo started"], capture_output=True)
    wall = (time.perf_counter() - start) * 1e6
    if r.stdout != b"started\n":
        die("the leaking child's output was lost")
    print(f"wall_us={wall:.1f}")


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "trivial" and len(argv) == 3:
        trivial(int(argv[2]))
    elif mode == "capture" and len(argv) in (4, 5):
        capture(argv[2], int(argv[3]), int(argv[4]) if len(argv) == 5 else 1)
    elif mode == "time-limit" and len(argv) == 4:
        time_limit(int(argv[2]), int(argv[3]))
    elif mode == "leak" and len(argv) == 3:
        leak(argv[2])
    else:
        die("usage: peer_python.py trivial RUNS | capture WRITER MIB [N] | time-limit THREADS MS | leak SECONDS")


if __name__ == "__main__":
    main(sys.argv)
