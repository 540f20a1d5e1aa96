// The Rust comparator: the same loops as process_driver, with
// std::process::Command::output(). Built with `rustc -O`, no crates.
use std::process::{exit, Command};
use std::time::Instant;

#[repr(C)]
struct Timeval {
    sec: i64,
    usec: i64,
}

#[repr(C)]
struct Rusage {
    utime: Timeval,
    stime: Timeval,
    maxrss: i64,
    rest: [i64; 13],
}

extern "C" {
    fn getrusage(who: i32, usage: *mut Rusage) -> i32;
}

fn usage() -> Rusage {
    let mut u = Rusage { utime: Timeval { sec: 0, usec: 0 }, stime: Timeval { sec: 0, usec: 0 }, maxrss: 0, rest: [0; 13] };
    // RUSAGE_SELF: every thread of this process, none of its children.
    unsafe { getrusage(0, &mut u) };
    u
}

fn self_cpu_us() -> f64 {
    let u = usage();
    (u.utime.sec + u.stime.sec) as f64 * 1e6 + (u.utime.usec + u.stime.usec) as f64
}

fn die(what: &str) -> ! {
    eprintln!("peer_rust: {}", what);
    exit(1)
}

fn median(mut v: Vec<f64>) -> f64 {
    v.sort_by(|a, b| a.partial_cmp(b).unwrap());
    let n = v.len();
    if n % 2 == 1 { v[n / 2] } else { (v[n / 2 - 1] + v[n / 2]) / 2.0 }
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let mode = args.get(1).map(String::as_str).unwrap_or("");
    match (mode, args.len()) {
        ("trivial", 3) => {
            let runs: u32 = args[2].parse().unwrap();
            let cpu0 = self_cpu_us();
            let start = Instant::now();
            for _ in 0..runs {
                let out = Command::new("/bin/true").output().unwrap_or_else(|e| die(&e.to_string()));
                if !out.status.success() {
                    die("/bin/true did not exit 0");
                }
            }
            let wall = start.elapsed().as_secs_f64() * 1e6;
            let cpu = self_cpu_us() - cpu0;
            println!("wall_us={:.1} cpu_us={:.1}", wall / runs as f64, cpu / runs as f64);
        }
        ("capture", 4) | ("capture", 5) => {
            // N captures in this process (default 1), each result dropped
            // before the next; per-capture median wall and CPU.
            let mib: usize = args[3].parse().unwrap();
            let repeat: usize = if args.len() == 5 { args[4].parse().unwrap() } else { 1 };
            let (mut walls, mut cpus) = (Vec::new(), Vec::new());
            for _ in 0..repeat.max(1) {
                let cpu0 = self_cpu_us();
                let start = Instant::now();
                let out = Command::new(&args[2]).arg(&args[3]).output().unwrap_or_else(|e| die(&e.to_string()));
                walls.push(start.elapsed().as_secs_f64() * 1e6);
                cpus.push(self_cpu_us() - cpu0);
                if !out.status.success() || out.stdout.len() != mib << 20 || out.stderr.len() != mib << 20 {
                    die("capture lost bytes");
                }
            }
            println!("wall_us={:.1} cpu_us={:.1} maxrss_kib={}", median(walls), median(cpus), usage().maxrss);
        }
        ("leak", 3) => {
            let start = Instant::now();
            let out = Command::new("/bin/sh")
                .arg("-c")
                .arg(format!("sleep {} & echo started", args[2]))
                .output()
                .unwrap_or_else(|e| die(&e.to_string()));
            let wall = start.elapsed().as_secs_f64() * 1e6;
            if out.stdout != b"started\n" {
                die("the leaking child's output was lost");
            }
            println!("wall_us={:.1}", wall);
        }
        _ => {
            eprintln!("usage: peer_rust trivial RUNS | capture WRITER MIB [N] | leak SECONDS");
            exit(64)
        }
    }
}
