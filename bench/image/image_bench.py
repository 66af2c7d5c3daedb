#!/usr/bin/env python3
"""Image backup benchmark: one initial pass of our volume backuper beside
partclone and qemu-img, in one run.

Makes a 4 GiB NTFS volume on a loop device (a partition at 1 MiB of a disk
image), half full of files of random and of compressible bytes, lists it
in a machine root as a snapshot volume (so its used-cluster map is read),
and then, per round and in an order that rotates from round to round, with
the volume read into the page cache before each:

  strx plain     strx_image_pass, uncompressed VMDK disk
  strx zlib 6    strx_image_pass, grains compressed at level 6
  strx zlib 1    strx_image_pass, grains compressed at level 1 (the default)
  partclone      partclone.ntfs -c (used clusters only)
  qemu plain     qemu-img convert -O vmdk of the whole volume device
  qemu stream    qemu-img convert -O vmdk -o subformat=streamOptimized (zlib 6)

It reports wall and CPU time (user + system) and peak RSS (/usr/bin/time
-v), throughput on used data (the volume's used bytes over the wall time)
and output size, the medians of the rounds and our ratios.

  image_bench.py --pass BUILD/bench/strx_image_pass [--work DIR]
                 [--size-gb 4] [--rounds 3] [--threads 4] [--json OUT]

The work folder (disk image and outputs, several GB) is removed at the end.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import ntfs_disk_devices, run, time_v, write_machine  # noqa: E402

VOLUME_ID = "\\\\?\\Volume{00000055-0000-0000-0000-00000000be00}\\"


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time -v: (wall s, cpu s, peak RSS KiB, stdout)."""
    t = time_v(cmd, env, stdout=subprocess.PIPE)
    if t.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {t.stderr[-2000:]}")
    return t.elapsed, t.cpu, t.rss, t.stdout


def make_volume(work, size_gb, rng):
    disk = os.path.join(work, "disk.img")
    size = size_gb << 30
    run(["truncate", "-s", str(size + (2 << 20)), disk])
    run(["sfdisk", "-q", disk], input=f"label: dos\nstart=2048, size={size // 512}, type=7\n", text=True)
    loop = run(["losetup", "-f", "--show", "-o", str(1 << 20), "--sizelimit", str(size), disk],
               capture_output=True, text=True).stdout.strip()
    run(["mkntfs", "-q", "-F", "-f", "-c", "4096", loop], stdout=subprocess.DEVNULL)
    # Half full: 32 MiB files, every other one random, the rest compressible.
    words = [b"backup", b"volume", b"grain", b"cluster", b"stream", b"folder", b"0123456789", b"\n"]
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    total, i = 0, 0
    while total < size // 2:
        path = os.path.join(files, f"f{i}")
        with open(path, "wb") as f:
            if i % 2 == 0:
                f.write(os.urandom(32 << 20))
            else:
                chunk = b" ".join(rng.choice(words) for _ in range(200000))
                data = (chunk * ((32 << 20) // len(chunk) + 1))[: 32 << 20]
                f.write(data)
        run(["ntfscp", "-q", "-f", loop, path, f"f{i}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(path)
        total += 32 << 20
        i += 1
    return disk, loop


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pass", dest="passprog", required=True)
    ap.add_argument("--work", default="/tmp/strx-image-bench")
    ap.add_argument("--size-gb", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--json")
    args = ap.parse_args()
    for prog in ("partclone.ntfs", "qemu-img", "/usr/bin/time", "losetup", "mkntfs"):
        if not shutil.which(prog):
            sys.exit(f"missing {prog}")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    rng = random.Random(55)
    disk, loop = make_volume(args.work, args.size_gb, rng)
    try:
        root = os.path.join(args.work, "root")
        os.makedirs(root)
        write_machine(root, devices=ntfs_disk_devices(disk, "b", VOLUME_ID, 1 << 20, args.size_gb << 30))
        env = dict(os.environ, WINSIM_ROOT=root)
        out = os.path.join(args.work, "out")

        def strx(level):
            return lambda: [args.passprog, VOLUME_ID, out, str(level), str(args.threads)]

        tools = {
            "strx plain": strx(0),
            "strx zlib 6": strx(6),
            "strx zlib 1": strx(1),
            "partclone": lambda: ["partclone.ntfs", "-q", "-c", "-s", loop, "-o", os.path.join(out, "p.img")],
            "qemu plain": lambda: ["qemu-img", "convert", "-O", "vmdk", loop, os.path.join(out, "q.vmdk")],
            "qemu stream": lambda: ["qemu-img", "convert", "-O", "vmdk", "-o", "subformat=streamOptimized", loop,
                                    os.path.join(out, "q.vmdk")],
        }
        names = list(tools)
        results = {n: [] for n in names}
        used = None
        for r in range(args.rounds):
            order = names[r % len(names):] + names[: r % len(names)]
            if r % 2:
                order.reverse()
            for name in order:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                run(["sync"])
                run(["dd", f"if={loop}", "of=/dev/null", "bs=4M", "status=none"])
                wall, cpu, rss, stdout = timed(tools[name](), env=env)
                size = sum(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(out) for f in fs)
                if name.startswith("strx"):
                    _, processed, free, _disk = stdout.split()
                    used = int(processed) - int(free)
                results[name].append({"wall": wall, "cpu": cpu, "rss_kib": rss, "size": size})
                print(f"round {r} {name}: {wall:.2f} s wall, {cpu:.2f} s cpu, {rss} KiB, {size} bytes", flush=True)
        summary = {}
        for name in names:
            rs = results[name]
            med = {k: statistics.median(x[k] for x in rs) for k in ("wall", "cpu", "rss_kib", "size")}
            med["used_mb_per_s"] = used / med["wall"] / 1e6
            summary[name] = med
        print(f"\nused data: {used} bytes")
        print(f"{'tool':14} {'wall s':>8} {'cpu s':>8} {'used MB/s':>10} {'size MB':>9} {'RSS MiB':>8}")
        for name in names:
            m = summary[name]
            print(f"{name:14} {m['wall']:8.2f} {m['cpu']:8.2f} {m['used_mb_per_s']:10.1f} {m['size'] / 1e6:9.1f} "
                  f"{m['rss_kib'] / 1024:8.1f}")
        ratios = {
            "strx plain / partclone throughput": summary["partclone"]["wall"] / summary["strx plain"]["wall"],
            "strx plain / qemu plain throughput": summary["qemu plain"]["wall"] / summary["strx plain"]["wall"],
            "strx zlib 6 / qemu stream throughput": summary["qemu stream"]["wall"] / summary["strx zlib 6"]["wall"],
            "strx zlib 6 / qemu stream size": summary["strx zlib 6"]["size"] / summary["qemu stream"]["size"],
            "strx zlib 1 / qemu stream throughput": summary["qemu stream"]["wall"] / summary["strx zlib 1"]["wall"],
            "strx zlib 1 / qemu stream size": summary["strx zlib 1"]["size"] / summary["qemu stream"]["size"],
        }
        print()
        for k, v in ratios.items():
            print(f"{k}: {v:.2f}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"results": results, "summary": summary, "ratios": ratios, "used": used}, f, indent=1)
    finally:
        subprocess.run(["losetup", "-d", loop])
        # The disk image and the backups take several GB of a shared disk.
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
