#!/usr/bin/env bash
# Time from exec to main() of kestrova's command line: the dynamic loader mapping
# and relocating the libraries, then their constructors. A preloaded shim takes the
# place of main() and prints the time since just before the exec; nothing of the
# program's own work runs. Then the libraries a headless diagnostic maps.
#
#   bench/start-to-main.sh [KESTROVA...]      # default build/bin/kestrova; RUNS=20
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-20}"
[ $# -gt 0 ] || set -- "$here/build/bin/kestrova"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/tomain.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
static int stop(int argc, char** argv, char** env)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    fprintf(stderr, "%.3f\n", ((double)t.tv_sec * 1e9 + t.tv_nsec - atof(getenv("START_NS"))) / 1e6);
    _exit(0);
}
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end)
{
    int (*real)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void), void (*)(void),
                void*) = dlsym(RTLD_NEXT, "__libc_start_main");
    return real(stop, argc, argv, init, fini, rtld_fini, stack_end);
}
C
cc -O2 -shared -fPIC "$work/tomain.c" -o "$work/tomain.so"

python3 - "$work/tomain.so" "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
shim, runs, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
print(f"{'program':<48} {'min ms':>8} {'median ms':>10} {'libraries':>10}")
for program in programs:
    times = []
    for _ in range(runs):
        env = dict(os.environ, LD_PRELOAD=shim, START_NS=str(time.monotonic_ns()))
        run = subprocess.run([program, "diagnose"], env=env, stderr=subprocess.PIPE, text=True, check=True)
        times.append(float(run.stderr.split()[-1]))
    libraries = subprocess.run(["ldd", program], stdout=subprocess.PIPE, text=True, check=True).stdout
    count = sum(1 for line in libraries.splitlines() if "=>" in line or line.strip().startswith("/"))
    print(f"{program:<48} {min(times):8.1f} {statistics.median(times):10.1f} {count:10d}")
PY
