"""Measures this project side by side with its peers and prints one table.

Every figure is a median over interleaved repetitions: each round runs this
project and its peers once, one after the other, so a busy machine slows
both sides alike. Child processes are timed with posix_spawn + wait4, which
also gives their CPU time and peak memory.
"""
import argparse
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.join(ROOT, "bench")


def log(text):
    print(text, file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values)


# ---- running things ---------------------------------------------------------

PROBE = None  # bin/spawn_probe, set in main()
ROUNDS = None  # bin/spawn_rounds, set in main()


def spawn(argv, env=None, expect=0):
    """Runs argv once through spawn_probe (output to /dev/null); returns its
    figures: wall_us, cpu_us, maxrss_kib, code. The probe is tiny and static,
    so the child's peak RSS is its own, not inherited from this interpreter."""
    f = figures([PROBE] + argv, env)
    if expect is not None and f["code"] != expect:
        raise SystemExit(f"bench: {' '.join(argv)} exited {f['code']:.0f}, expected {expect}")
    return f


def spawn_rounds(rounds, commands):
    """Runs each command once a round for `rounds` rounds, interleaved by
    bin/spawn_rounds in one process (commands: name -> (argv, env)); returns
    name -> list of figures, one a round. Every run must exit 0."""
    with tempfile.NamedTemporaryFile("w", prefix="bench-commands-", suffix=".txt") as listing:
        for name, (argv, env) in commands.items():
            listing.write(f"name {name}\n")
            listing.writelines(f"env {k}={v}\n" for k, v in env.items())
            listing.writelines(f"arg {a}\n" for a in argv)
            listing.write("end\n")
        listing.flush()
        r = subprocess.run([ROUNDS, str(rounds), listing.name], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"bench: spawn_rounds failed ({r.returncode}): {r.stderr.strip()}")
    samples = {name: [] for name in commands}
    for line in r.stdout.splitlines():
        name, _, *items = line.split()
        f = {k: float(v) for k, v in (item.split("=") for item in items)}
        if f["code"] != 0:
            raise SystemExit(f"bench: {' '.join(commands[name][0])} exited {f['code']:.0f}, expected 0")
        samples[name].append(f)
    return samples


def figures(argv, env=None):
    """Runs a driver that prints key=value figures; returns them as floats."""
    r = subprocess.run(argv, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit(f"bench: {' '.join(argv)} failed ({r.returncode}): {r.stderr.strip()}")
    return {k: float(v) for k, v in (item.split("=") for item in r.stdout.split())}


def interleave_samples(rounds, runners):
    """runners: name -> function returning a dict of figures. Returns
    name -> list of those dicts, one a round, the order shuffled each round
    (a fixed seed): a run is slowed or sped up by the one before it, and an
    order rotated by one each round would keep every run's predecessor the
    same, so that the bias reads as a difference between them."""
    names = list(runners)
    samples = {n: [] for n in names}
    rng = random.Random(1)
    for _ in range(rounds):
        order = names[:]
        rng.shuffle(order)
        for n in order:
            samples[n].append(runners[n]())
    return samples


def interleave(rounds, runners):
    """As interleave_samples; returns name -> key -> median over rounds."""
    samples = interleave_samples(rounds, runners)
    return {n: {k: median([s[k] for s in samples[n]]) for k in samples[n][0]} for n in samples}


def paired(samples, a, b, key):
    """The per-round differences a - b of one figure (the two ran in the same
    round, a few milliseconds apart, so a change of the machine's speed
    between rounds cancels), sorted."""
    return sorted(x[key] - y[key] for x, y in zip(samples[a], samples[b]))


def median_interval(values):
    """The median of sorted `values` and a 95% interval for it from order
    statistics (the binomial ranks n/2 -/+ 1.96 sqrt(n)/2)."""
    n = len(values)
    half = 0.98 * n ** 0.5
    lo, hi = max(0, int(n / 2 - half)), min(n - 1, int(n / 2 + half + 0.5))
    return median(values), values[lo], values[hi]


def instructions(argv, env):
    """Instructions executed by argv (callgrind), or None without valgrind."""
    if not shutil.which("valgrind"):
        return None
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                       env=env, capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1])
    return None


# ---- building the peers -----------------------------------------------------

def stale(target, *sources):
    return not os.path.exists(target) or any(os.path.getmtime(s) > os.path.getmtime(target) for s in sources)


def build_rust_peer(peers):
    exe = os.path.join(peers, "peer_rust")
    source = os.path.join(HERE, "peer_rust.rs")
    if stale(exe, source):
        log("building the Rust comparator (rustc -O)")
        subprocess.run(["rustc", "-O", "-o", exe, source], check=True)
    return exe


def build_libtest_crate(peers, count):
    """A crate with `count` empty #[test]s, built offline by cargo; returns
    the libtest executable."""
    crate = os.path.join(peers, f"libtest_{count}")
    os.makedirs(os.path.join(crate, "src"), exist_ok=True)
    manifest = os.path.join(crate, "Cargo.toml")
    if not os.path.exists(manifest):
        with open(manifest, "w") as f:
            f.write(f'[package]\nname = "libtest_{count}"\nversion = "0.1.0"\nedition = "2021"\n\n'
                    "[lib]\npath = \"src/lib.rs\"\n")
        with open(os.path.join(crate, "src", "lib.rs"), "w") as f:
            f.write("".join(f"#[test]\nfn case_{i:05d}() {{}}\n" for i in range(count)))
    target = os.path.join(peers, "cargo-target")
    log(f"building the libtest crate with {count} empty tests (cargo, offline)")
    r = subprocess.run(["cargo", "test", "--release", "--offline", "--no-run", "--message-format=json",
                        "--manifest-path", manifest, "--target-dir", target],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"bench: cargo failed for the libtest crate:\n{r.stderr}")
    for line in r.stdout.splitlines():
        message = json.loads(line)
        if message.get("reason") == "compiler-artifact" and message.get("executable"):
            return message["executable"]
    raise SystemExit("bench: cargo named no test executable")


# ---- the table --------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, item, ours, peers, ratio, target, limit):
        met = "yes" if ratio is not None and ratio <= limit else "no"
        self.rows.append((item, ours, peers, "" if ratio is None else f"{ratio:.2f}", target, met))

    def markdown(self):
        head = ("work item", "this project", "peers", "ratio", "target", "met")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def ms(seconds):
    if seconds >= 10:
        return f"{seconds:.1f} s"
    return f"{seconds * 1e3:.0f} ms" if seconds >= 0.1 else f"{seconds * 1e3:.2f} ms"


def us(micro):
    if micro >= 1000:
        return ms(micro / 1e6)
    return f"{micro:.0f} µs" if micro >= 10 else f"{micro:.1f} µs"


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def kib(value):
    return f"{value / 1024:.1f} MiB"


def with_instr(text, count):
    return text if count is None else f"{text} ({count / 1e3:.0f}k instr)"


# ---- measurements -----------------------------------------------------------

def process_rows(table, bin_dir, rust, quick):
    driver = os.path.join(bin_dir, "process_driver")
    python = [sys.executable, os.path.join(HERE, "peer_python.py")]
    writer = os.path.join(bin_dir, "chunk_writer")

    # A run is mostly /bin/true's own start, which moves with the machine's
    # state from round to round: the ratio is the median of the per-round
    # ratios (ours and Rust run back to back in each round).
    rounds, runs = (3, 30) if quick else (11, 100)
    log(f"trivial child: {rounds} rounds of {runs} runs")
    samples = interleave_samples(rounds, {
        "ours": lambda: figures([driver, "trivial", str(runs)]),
        "rust": lambda: figures([rust, "trivial", str(runs)]),
        "python": lambda: figures(python + ["trivial", str(runs)]),
    })
    t = {n: {k: median([x[k] for x in samples[n]]) for k in samples[n][0]} for n in samples}
    ratio = lambda key: median([o[key] / r[key] for o, r in zip(samples["ours"], samples["rust"])])
    peers = lambda key: f"Rust {us(t['rust'][key])}; Python {us(t['python'][key])}"
    table.add("1. trivial child (`/bin/true`): parent CPU per run", us(t["ours"]["cpu_us"]), peers("cpu_us"),
              ratio("cpu_us"), "≤ 1.0× Rust", 1.0)
    table.add("1. trivial child: wall per run", us(t["ours"]["wall_us"]), peers("wall_us"),
              ratio("wall_us"), "≤ 1.0× Rust", 1.0)

    # Capture both ways: one capture in a fresh process (what a one-shot
    # tool sees) and several in one process, each result freed before the
    # next (what a harness sees: its allocator and memory are warm, and what
    # one run leaves behind is the next one's cost). The two ways alternate
    # with the peers in each round.
    size, rounds, repeat = (32, 1, 3) if quick else (128, 3, 3)
    log(f"capture: {rounds} rounds of {size} MiB on each stream, fresh and {repeat}× in one process")
    runners = {}
    for way, n in (("fresh", 1), ("steady", repeat)):
        runners[("ours", way)] = lambda n=n: figures([driver, "capture", writer, str(size), str(n)])
        runners[("rust", way)] = lambda n=n: figures([rust, "capture", writer, str(size), str(n)])
        runners[("python", way)] = lambda n=n: figures(python + ["capture", writer, str(size), str(n)])
    c = interleave(rounds, runners)
    wall = lambda v: ms(v / 1e6)
    captured_kib = 2 * size * 1024
    for way, what in (("fresh", "one capture in a fresh process"),
                      ("steady", f"{repeat} captures in one process, per capture")):
        o, r, p = c[("ours", way)], c[("rust", way)], c[("python", way)]
        item = f"2. capture {size} MiB per stream, 64 KiB chunks alternating, {what}"
        peers = lambda key, f: f"Rust {f(r[key])}; Python {f(p[key])}"
        table.add(f"{item}: wall vs Rust", wall(o["wall_us"]), peers("wall_us", wall),
                  o["wall_us"] / r["wall_us"], "≤ 0.8× Rust", 0.8)
        table.add(f"{item}: wall vs Python", wall(o["wall_us"]), peers("wall_us", wall),
                  o["wall_us"] / p["wall_us"], "≤ 0.4× Python", 0.4)
        table.add(f"{item}: parent CPU", wall(o["cpu_us"]), peers("cpu_us", wall),
                  o["cpu_us"] / r["cpu_us"], "≤ 0.8× Rust", 0.8)
        table.add(f"{item}: peak RSS of the parent", mib(o["maxrss_kib"]), peers("maxrss_kib", mib),
                  o["maxrss_kib"] / captured_kib, f"≤ 1.6× captured ({mib(captured_kib)})", 1.6)

    rounds = 2 if quick else 5
    log(f"time limit: {rounds} rounds of 8 threads")
    tl = interleave(rounds, {
        "ours": lambda: figures([driver, "time-limit", "8", "300"]),
        "python": lambda: figures(python + ["time-limit", "8", "300"]),
    })
    table.add("3. time limit 300 ms, 8 threads × never-ending child: median overshoot",
              f"{tl['ours']['overshoot_ms']:.1f} ms (max {tl['ours']['max_overshoot_ms']:.1f})",
              f"Python {tl['python']['overshoot_ms']:.1f} ms (max {tl['python']['max_overshoot_ms']:.1f}); "
              "Rust `output()` has no time limit",
              tl["ours"]["overshoot_ms"] / 20, "≤ 20 ms", 1.0)
    # What waiting itself costs: the CPU each driver spends in a window of a
    # 1,050 ms limit in which all 8 children run and nothing is due (a direct
    # figure; the difference of two runs' totals was noise of ±1 ms). The
    # allowance stays 10% of what the 8 runs of a 50 ms limit cost in all.
    log(f"time limit, CPU while waiting: {rounds} rounds")
    wt = interleave(rounds, {
        "ours_short": lambda: figures([driver, "time-limit", "8", "50"]),
        "ours_long": lambda: figures([driver, "time-limit", "8", "1050"]),
        "python_long": lambda: figures(python + ["time-limit", "8", "1050"]),
    })
    ours_wait, python_wait = wt["ours_long"]["window_cpu_us"], wt["python_long"]["window_cpu_us"]
    allowance = 0.1 * wt["ours_short"]["cpu_us"]
    table.add(f"3. time limit: parent CPU while 8 children run and nothing is due "
              f"({wt['ours_long']['window_ms'] / 1000:.2f} s)", us(ours_wait),
              f"Python {us(python_wait)}", ours_wait / allowance,
              f"no CPU while waiting: ≤ 10% of the 8 runs' own CPU ({us(allowance)})", 1.0)

    rounds = 1 if quick else 3
    log(f"leaked grandchild: {rounds} rounds")
    lk = interleave(rounds, {
        "ours": lambda: figures([driver, "leak", "1"]),
        "rust": lambda: figures([rust, "leak", "1"]),
        "python": lambda: figures(python + ["leak", "1"]),
    })
    table.add("4. child exits, grandchild holds the pipes 1 s: return time",
              wall(lk["ours"]["wall_us"]),
              f"Rust {wall(lk['rust']['wall_us'])}; Python {wall(lk['python']['wall_us'])}",
              lk["ours"]["wall_us"] / 200e3, "≤ grace + 100 ms (200 ms)", 1.0)


def write_registry(home, install_path, others):
    os.makedirs(os.path.join(home, ".claude", "plugins"), exist_ok=True)
    plugins = {f"plugin-{i:04d}@market": [{"installPath": f"/opt/plugins/p{i}", "version": "1.0.0"}]
               for i in range(others)}
    plugins["kvt@drovia"] = [{"installPath": install_path, "version": "2.0.0"}]
    with open(os.path.join(home, ".claude", "plugins", "installed_plugins.json"), "w") as f:
        json.dump({"version": 2, "plugins": plugins}, f, separators=(",", ":"))


def startup_rows(table, bin_dir, quick):
    quon = os.path.join(bin_dir, "quon.exe")
    with tempfile.TemporaryDirectory(prefix="quon-bench-") as top:
        homes = {name: os.path.join(top, name) for name in ("bare", "empty_dir", "thousand", "pending")}
        for h in homes.values():
            os.makedirs(h)
        empty_install = os.path.join(top, "empty-install")
        os.makedirs(empty_install)
        install = os.path.join(top, "install")
        os.makedirs(install)
        copy_b = os.path.join(install, "quon.exe")
        shutil.copy2(quon, copy_b)
        write_registry(homes["empty_dir"], empty_install, 0)
        write_registry(homes["thousand"], empty_install, 999)
        write_registry(homes["pending"], install, 0)

        def env(home, **extra):
            e = {"PATH": "/usr/bin:/bin", "HOME": homes[home], "QUON_ID": "bench"}
            e.update(extra)
            return e

        commands = {
            "help_writer": ([os.path.join(bin_dir, "help_writer")], env("bare")),
            "help": ([quon, "--help"], env("bare")),
            "help_empty_dir": ([quon, "--help"], env("empty_dir")),
            "help_thousand": ([quon, "--help"], env("thousand")),
            "b_direct": ([copy_b, "whoami"], env("pending", KVT_TRAMPOLINE_GUARD="1")),
            "trampoline": ([quon, "whoami"], env("pending")),
            "exec_trampoline": ([os.path.join(bin_dir, "exec_trampoline"), copy_b, "whoami"],
                                env("pending", KVT_TRAMPOLINE_GUARD="1")),
            "read": ([os.path.join(bin_dir, "registry_read")], env("bare")),
            "read_empty_dir": ([os.path.join(bin_dir, "registry_read")], env("empty_dir")),
            "read_thousand": ([os.path.join(bin_dir, "registry_read")], env("thousand")),
            "parse": ([os.path.join(bin_dir, "registry_parse")], env("bare")),
            "parse_empty_dir": ([os.path.join(bin_dir, "registry_parse")], env("empty_dir")),
            "parse_thousand": ([os.path.join(bin_dir, "registry_parse")], env("thousand")),
        }
        # A decision adds tens of µs to a run of a few hundred: it is read
        # from the differences within each round, over many rounds, and shown
        # with the 95% interval of their median. One driver process runs the
        # rounds, so the two runs of a pair start well under a millisecond
        # apart and a change of the machine's speed between them is rare.
        rounds = 300 if quick else 2000
        log(f"start-up: {rounds} interleaved rounds of {len(commands)} commands")
        samples = spawn_rounds(rounds, commands)
        w = {n: median([x["wall_us"] for x in samples[n]]) / 1e6 for n in samples}
        counts = {n: instructions(*commands[n]) for n in ("help_writer", "help", "help_thousand")} \
            if not quick else {}

    table.add("5. `quon.exe --help`, no registry",
              with_instr(ms(w["help"]), counts.get("help")),
              "static C writer " + with_instr(ms(w["help_writer"]), counts.get("help_writer")),
              w["help"] / w["help_writer"], "≤ 1.3× static C", 1.3)
    signed = lambda v: f"{v * 1e3:+.2f} ms" if abs(v) >= 1e-3 else f"{v * 1e6:+.0f} µs"
    # Each decision row against what the same machine charges for the same
    # file in the same rounds: the static C read alone (the floor), and
    # nlohmann's DOM of the whole text (the reader without a route), both
    # timed with the registry minus without, as the decision is.
    for name, what in (("help_empty_dir", "a registry naming an empty directory"),
                       ("help_thousand", "a registry of 1,000 plugins")):
        added, lo, hi = (v / 1e6 for v in median_interval(paired(samples, name, "help", "wall_us")))
        floor = median(paired(samples, name.replace("help", "read"), "read", "wall_us")) / 1e6
        dom = median(paired(samples, name.replace("help", "parse"), "parse", "wall_us")) / 1e6
        # The share of `--help` alone moves less with the host's speed from
        # hour to hour than the µs do; the instructions do not move at all.
        extra = f"{added / w['help'] * 100:.1f}% of `--help`"
        if counts.get(name):
            extra += f"; {counts[name] / 1e3:.0f}k instr"
        item = f"5. handoff decision, {what}: added to `--help` (median of {rounds} paired rounds, 95% interval)"
        ours = f"{signed(added)} [{signed(lo)}, {signed(hi)}] ({extra})"
        peers = (f"`--help` alone {ms(w['help'])}; static C reading the file alone {signed(floor)}; "
                 f"nlohmann's DOM of the file {signed(dom)}")
        if name == "help_empty_dir":
            # A one-entry file: the decision's fixed part (the stat of the
            # install path, the first touch of its code) outweighs the file.
            table.add(item, ours, peers, added / (0.05 * w["help"]), "≤ 5% of `--help`", 1.0)
        else:
            table.add(f"{item}, vs the file-read floor", ours, peers,
                      added / floor if floor > 0 else None, "≤ 2× the file-read floor", 2.0)
            table.add(f"{item}, vs a DOM parse", ours, peers,
                      added / dom if dom > 0 else None, "≤ 0.1× nlohmann's DOM", 0.1)
    ours, ours_lo, ours_hi = (v / 1e6 for v in median_interval(paired(samples, "trampoline", "b_direct", "wall_us")))
    floor, floor_lo, floor_hi = (v / 1e6 for v in median_interval(paired(samples, "exec_trampoline", "b_direct",
                                                                         "wall_us")))
    table.add(f"5. trampoline `quon.exe whoami` → B, minus B directly (median of {rounds} paired rounds, "
              "95% interval)", f"{signed(ours)} [{signed(ours_lo)}, {signed(ours_hi)}]",
              f"static C execve trampoline {signed(floor)} [{signed(floor_lo)}, {signed(floor_hi)}]",
              ours / floor if floor > 0 else None, "≤ 1.2× the C trampoline", 1.2)


def runner_rows(table, bin_dir, peers, quick):
    libtest = {n: build_libtest_crate(peers, n) for n in (100, 1000, 10000)}
    ours = {n: os.path.join(bin_dir, f"runner_scale_{n}") for n in (100, 1000, 10000)}
    modes = {"--test-threads 1": ["--test-threads", "1"], "default threads": [], "--list": ["--list"]}
    runners = {}
    for mode, extra in modes.items():
        for side, exe in (("ours", ours[10000]), ("libtest", libtest[10000])):
            runners[(side, mode)] = (lambda a=[exe] + extra: spawn(a))
    for side, exe in (("ours", ours[100]), ("libtest", libtest[100])):
        # Start-up alone: the program runs, selects nothing, reports.
        runners[(side, 0)] = (lambda a=[exe, "--exact", "no_such_case"]: spawn(a))
    rounds = 2 if quick else 5
    log(f"runner scale: {rounds} interleaved rounds")
    samples = interleave_samples(rounds, runners)
    m = {n: {k: median([x[k] for x in samples[n]]) for k in samples[n][0]} for n in samples}
    # The smaller sizes add a few milliseconds to a start that moves by about
    # as much from run to run: more rounds, each size paired with the start
    # alone in the same round.
    small = {}
    for n in (100, 1000):
        for side, exe in (("ours", ours[n]), ("libtest", libtest[n])):
            small[(side, n)] = (lambda a=[exe]: spawn(a))
    for side in ("ours", "libtest"):
        small[(side, 0)] = runners[(side, 0)]
    small_rounds = 5 if quick else 25
    log(f"runner overhead per case: {small_rounds} interleaved rounds at 100 and 1,000 cases")
    small_samples = interleave_samples(small_rounds, small)

    for mode in modes:
        o, l = m[("ours", mode)], m[("libtest", mode)]
        cpu = lambda f: f" (CPU {ms(f['cpu_us'] / 1e6)})"
        table.add(f"6. runner, 10,000 empty cases, {mode}: wall", ms(o["wall_us"] / 1e6) + cpu(o),
                  f"libtest {ms(l['wall_us'] / 1e6)}{cpu(l)}", o["wall_us"] / l["wall_us"], "≤ 1.0× libtest", 1.0)
        table.add(f"6. runner, 10,000 empty cases, {mode}: peak RSS", kib(o["maxrss_kib"]),
                  f"libtest {kib(l['maxrss_kib'])}", o["maxrss_kib"] / l["maxrss_kib"], "≤ 1.0× libtest", 1.0)

    def per_case(side):
        # The median of the per-round differences from the start alone.
        at = {n: median(paired(small_samples, (side, n), (side, 0), "wall_us")) / n for n in (100, 1000)}
        at[10000] = median(paired(samples, (side, "default threads"), (side, 0), "wall_us")) / 10000
        return at

    o, l = per_case("ours"), per_case("libtest")
    show = lambda p: " / ".join(f"{p[n]:.1f}" for n in (100, 1000, 10000)) + " µs"
    table.add("6. runner overhead per case at 100 / 1,000 / 10,000 cases (default threads, start-up taken off)",
              show(o), f"libtest {show(l)}", o[10000] / o[1000], "flat: 10,000 ≤ 1.5× 1,000", 1.5)


def harness_rows(table, bin_dir, quick):
    harness = os.path.join(bin_dir, "handoff_integration")
    threads = os.cpu_count() or 1
    rounds = 3 if quick else 21  # a run takes 40-60 ms; its median needs more than a handful
    log(f"whole harness: {rounds} runs")
    ratios, walls, bounds = [], [], []
    for _ in range(rounds):
        start = time.perf_counter()
        r = subprocess.run([harness, "--format", "json", "--report-time"], capture_output=True, text=True)
        wall = time.perf_counter() - start
        if r.returncode != 0:
            raise SystemExit(f"bench: handoff_integration failed:\n{r.stdout}{r.stderr}")
        times = [e["exec_time"] for e in map(json.loads, r.stdout.splitlines())
                 if e.get("type") == "test" and e.get("event") == "ok"]
        bound = max(sum(times) / threads, max(times))
        ratios.append(wall / bound)
        walls.append(wall)
        bounds.append(bound)
    table.add(f"7. `handoff_integration`, default run, registry order ({threads} threads)", ms(median(walls)),
              f"max(sum of case times ÷ {threads}, slowest case) {ms(median(bounds))}", median(ratios),
              "≤ 1.25×", 1.25)


def machine():
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                 platform.machine())
    load = os.getloadavg()
    return (f"{model}, {os.cpu_count()} hardware threads, Linux {platform.release()}, "
            f"load average {load[0]:.1f} at start; {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")


def main():
    parser = argparse.ArgumentParser(description="Side-by-side benchmarks of this project and its peers.")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and a smaller capture")
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--only", choices=["process", "startup", "runner", "harness"], action="append",
                        help="measure only these groups (repeatable)")
    options = parser.parse_args()
    bin_dir = os.path.join(options.build_dir, "bin")
    global PROBE, ROUNDS
    PROBE = os.path.join(bin_dir, "spawn_probe")
    ROUNDS = os.path.join(bin_dir, "spawn_rounds")
    peers = os.path.join(options.build_dir, "peers")
    os.makedirs(peers, exist_ok=True)
    groups = options.only or ["process", "startup", "runner", "harness"]

    header = f"Machine: {machine()}" + (" (quick mode)" if options.quick else "")
    table = Table()
    started = time.perf_counter()
    if "process" in groups:
        process_rows(table, bin_dir, build_rust_peer(peers), options.quick)
    if "startup" in groups:
        startup_rows(table, bin_dir, options.quick)
    if "runner" in groups:
        runner_rows(table, bin_dir, peers, options.quick)
    if "harness" in groups:
        harness_rows(table, bin_dir, options.quick)
    text = f"{header}\n\n{table.markdown()}\n\nMedians of interleaved repetitions; " \
           f"measured in {time.perf_counter() - started:.0f} s.\n"
    with open(os.path.join(options.build_dir, "bench-table.md"), "w") as f:
        f.write(text)
    print(text, end="")


if __name__ == "__main__":
    main()
