#!/usr/bin/env python3
"""Image run benchmark: whole runs of the image plan (strx_image: preparer,
manager, backuper thread, finishing; no verification) beside partclone and
qemu-img, in one run, over the half-full 4 GiB NTFS volume of
image_bench.py; then a reverse incremental run after about 1 % of the used
clusters changed.

Per round, in an order that rotates, the volume read into the page cache
before each:

  strx plain     strx_image into a new backup folder, uncompressed disks
  strx zlib 6    strx_image --compress --level 6
  partclone      partclone.ntfs -c (used clusters only)
  qemu plain     qemu-img convert -O vmdk of the volume device
  qemu stream    the same, streamOptimized (zlib level 6)

Then the changed runs, one a round: about 1 % of the used data rewritten
in place (8 KiB at each of used/100/8 KiB places of the files, through an
ntfs-3g mount: 2,883 places of the 2.16 GiB), and strx_image runs again into
the plain backup folder of the last round (a reverse incremental revision),
partclone -c beside it in the same round. Each round gives the run's wall
time against partclone's, and the bytes it added to the backup folder
(growth of its allocated size, file by file) against the grains whose bytes
changed on the volume (the device compared grain by grain before and after;
a grain holding a rewritten cluster counts as data, the rest as metadata of
the file system) times the grain size.

--workers 1,2,4,8 adds "strx zlib 6 wN": the compressed run with N hashing
and compressing threads, in the same rounds.

  image_run_bench.py --image BUILD/tools/strx_image [--work DIR]
                     [--size-gb 4] [--rounds 3] [--threads N] [--json OUT]
                     [--tools "strx plain,partclone,qemu plain"] [--workers 1,2,4,8]
                     [--variant NAME=PROGRAM ...] [--vss-retry-wait-ms MS]

--variant adds "strx plain NAME" (and "strx zlib 6 NAME"), runs of another
build of strx_image in the same rounds, so that a change is measured
before/after on the same volume under the same load.

The machine cannot snapshot a volume of an unmounted disk image, so each
strx run's snapshot set first fails and is made again at once without that
optional volume (no retry wait: nothing can make it copyable), and the
volume is read as it is. --vss-retry-wait-ms sets the product's short retry
wait (the registry value "vssShortRetryWaitMillis") for every strx run, for
failures that do wait.

--tools runs only the named ones (the changed run needs "strx plain"), so
that one invocation stays short; ratios are printed for the pairs run.

The work folder (disk image and backups, several GB) is removed at the end.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from image_bench import VOLUME_ID, make_volume, run, timed  # noqa: E402
from benchlib import ntfs_disk_devices, write_machine  # noqa: E402


def allocated_by_file(folder):
    """{inode: (path, allocated bytes)}: a run moves files between revision
    folders, so files are told by inode."""
    files = {}
    for dp, _, fs in os.walk(folder):
        for f in fs:
            st = os.stat(os.path.join(dp, f))
            files[st.st_ino] = (os.path.relpath(os.path.join(dp, f), folder), st.st_blocks * 512)
    return files


def allocated(folder):
    return sum(size for _, size in allocated_by_file(folder).values())


def load():
    return os.getloadavg()[0]


def grain_digests(device, grain):
    with open(device, "rb") as f:
        return [hashlib.sha1(b).digest() for b in iter(lambda: f.read(grain), b"")]


def rewrite_in_place(loop, work, used, rng, piece=8192, cluster=4096):
    """Writes random bytes over piece-sized runs of the volume's files, in
    place, at used / 100 / piece places; returns the digests of the
    clusters written."""
    mnt = tempfile.mkdtemp(dir=work, prefix="mnt")
    # In the foreground, so that its last writes are known to be done when
    # it ends, not when umount returns.
    fuse = subprocess.Popen(["ntfs-3g", "-o", "noatime,no_detach", loop, mnt], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while not os.path.ismount(mnt):
        if fuse.poll() is not None:
            sys.exit(f"ntfs-3g {loop} failed ({fuse.returncode})")
        time.sleep(0.05)
    written = set()
    try:
        files = sorted(os.path.join(mnt, n) for n in os.listdir(mnt) if n.startswith("f"))
        sizes = {p: os.path.getsize(p) for p in files}
        places, done, taken = max(1, used // 100 // piece), 0, set()
        while done < places:
            p = rng.choice(files)
            start = rng.randrange(0, (sizes[p] - piece) // cluster + 1)
            clusters = {(p, start + i) for i in range(piece // cluster)}
            if clusters & taken:
                continue
            taken |= clusters
            done += 1
            data = rng.randbytes(piece)
            with open(p, "r+b") as f:
                f.seek(start * cluster)
                f.write(data)
            written.update(hashlib.sha1(data[i:i + cluster]).digest() for i in range(0, piece, cluster))
    finally:
        run(["umount", mnt])
        fuse.wait()
        os.rmdir(mnt)
    return places, written


def changed_grains(loop, before, grain, written, cluster=4096):
    """(data grains, metadata grains, the device's new digests): grains
    that differ from before, a grain holding a written cluster being data."""
    data = meta = 0
    after = []
    with open(loop, "rb") as f:
        for i, b in enumerate(iter(lambda: f.read(grain), b"")):
            d = hashlib.sha1(b).digest()
            after.append(d)
            if d == before[i]:
                continue
            if any(hashlib.sha1(b[j:j + cluster]).digest() in written for j in range(0, len(b), cluster)):
                data += 1
            else:
                meta += 1
    return data, meta, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", default="/tmp/strx-image-run-bench")
    ap.add_argument("--size-gb", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=0, help="hashing and compressing threads (0: the product's own)")
    ap.add_argument("--json")
    ap.add_argument("--tools", help="comma-separated names of the tools to run (default: all)")
    ap.add_argument("--vss-retry-wait-ms", type=int)
    ap.add_argument("--workers", help="comma-separated worker counts of extra compressed runs")
    ap.add_argument("--grain-kib", type=int, default=64, help="the backup's grain size")
    ap.add_argument("--variant", action="append", default=[], help="NAME=PROGRAM: another strx_image build")
    args = ap.parse_args()
    for prog in ("partclone.ntfs", "qemu-img", "/usr/bin/time", "losetup", "mkntfs", "ntfscp", "ntfs-3g"):
        if not shutil.which(prog):
            sys.exit(f"missing {prog}")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    rng = random.Random(58)
    disk, loop = make_volume(args.work, args.size_gb, rng)
    try:
        root = os.path.join(args.work, "root")
        os.makedirs(root)
        hklm = None
        if args.vss_retry_wait_ms is not None:
            hklm = f"[Software\\Strx\\StrxBackup]\nvssShortRetryWaitMillis=dword:{args.vss_retry_wait_ms}\n"
        write_machine(root, drives=[("C", "/")], devices=ntfs_disk_devices(disk, "b", VOLUME_ID, 1 << 20,
                                                                           args.size_gb << 30),
                      folders=True, hklm=hklm)
        env = dict(os.environ, WINSIM_ROOT=root)
        out = os.path.join(args.work, "out")

        def strx(extra, program=args.image, threads=args.threads):
            return lambda: ([program, os.path.join(out, "backup"), os.path.join(out, "control"), VOLUME_ID] +
                            (["--threads", str(threads)] if threads else []) + extra)

        tools = {
            # Every revision of the changed runs kept: no older one merged away in a timed run.
            "strx plain": strx(["--keep", str(args.rounds + 2)]),
            "strx zlib 6": strx(["--compress", "--level", "6"]),
            "partclone": lambda: ["partclone.ntfs", "-q", "-c", "-s", loop, "-o", os.path.join(out, "p.img")],
            "qemu plain": lambda: ["qemu-img", "convert", "-O", "vmdk", loop, os.path.join(out, "q.vmdk")],
            "qemu stream": lambda: ["qemu-img", "convert", "-O", "vmdk", "-o", "subformat=streamOptimized", loop,
                                    os.path.join(out, "q.vmdk")],
        }
        variants = []
        for v in args.variant:
            vname, _, program = v.partition("=")
            if not vname or not program:
                sys.exit(f"--variant: NAME=PROGRAM expected, got {v!r}")
            tools[f"strx plain {vname}"] = strx([], program)
            tools[f"strx zlib 6 {vname}"] = strx(["--compress", "--level", "6"], program)
            variants.append(vname)
        workers = [int(w) for w in args.workers.split(",")] if args.workers else []
        for w in workers:
            tools[f"strx zlib 6 w{w}"] = strx(["--compress", "--level", "6"], threads=w)
        names = list(tools)
        if args.tools:
            wanted = [t.strip() for t in args.tools.split(",")]
            unknown = [t for t in wanted if t not in tools]
            wanted += [f"strx zlib 6 w{w}" for w in workers]
            if unknown or "strx plain" not in wanted:
                sys.exit(f"--tools: unknown {unknown} or no 'strx plain' among {wanted}")
            names = [n for n in names if n in wanted]
        results = {n: [] for n in names}
        used = None  # the payload of the plain run's disks
        for r in range(args.rounds):
            order = names[r % len(names):] + names[: r % len(names)]
            if r % 2:
                order.reverse()
            for name in order:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                run(["sync"])
                run(["dd", f"if={loop}", "of=/dev/null", "bs=4M", "status=none"])
                la = load()
                wall, cpu, rss, stdout = timed(tools[name](), env=env)
                size = allocated(out)
                if name == "strx plain" and used is None:
                    fields = dict(line.split(" ", 1) for line in stdout.splitlines() if " " in line)
                    used = int(fields["payloadBytes"])
                results[name].append({"wall": wall, "cpu": cpu, "rss_kib": rss, "size": size, "load": la})
                print(f"round {r} {name}: {wall:.2f} s wall, {cpu:.2f} s cpu, {rss} KiB, {size} bytes, "
                      f"load {la:.1f}", flush=True)
            if r == args.rounds - 1 and order[-1] != "strx plain":
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                timed(tools["strx plain"](), env=env)

        # About 1 % of the used data rewritten in place, then the next
        # revision, beside partclone's full copy of the same volume.
        grain = args.grain_kib << 10
        run(["sync"])
        digests = grain_digests(loop, grain)
        backup = os.path.join(args.work, "kept")
        os.rename(out, backup)
        out = os.path.join(args.work, "out")
        incremental = []
        for r in range(args.rounds):
            places, written = rewrite_in_place(loop, args.work, used, rng)
            run(["sync"])
            data, meta, digests = changed_grains(loop, digests, grain, written)
            times = {}
            for name in (["strx", "partclone"] if r % 2 == 0 else ["partclone", "strx"]):
                run(["sync"])
                run(["dd", f"if={loop}", "of=/dev/null", "bs=4M", "status=none"])
                la = load()
                if name == "partclone":
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    times[name] = timed(tools["partclone"](), env=env)[0], la
                    shutil.rmtree(out)
                    continue
                before = allocated_by_file(backup)
                os.rename(backup, out)
                try:
                    wall, cpu, rss, stdout = timed(tools["strx plain"](), env=env)
                finally:
                    os.rename(out, backup)
                after = allocated_by_file(backup)
                times[name] = wall, la
            growth = {path: size - before.get(ino, (path, 0))[1] for ino, (path, size) in after.items()}
            removed = sum(size for ino, (_, size) in before.items() if ino not in after)
            added = sum(growth.values())
            top = sorted(((g, f) for f, g in growth.items() if g), reverse=True)[:6]
            entry = {"wall": times["strx"][0], "load": times["strx"][1], "cpu": cpu, "rss_kib": rss,
                     "partclone_wall": times["partclone"][0], "partclone_load": times["partclone"][1],
                     "places": places, "data_grains": data, "meta_grains": meta, "added": added, "removed": removed,
                     "growth": {f: g for g, f in top}, "stdout": stdout}
            entry["wall_ratio"] = entry["wall"] / entry["partclone_wall"]
            entry["added_ratio"] = added / ((data + meta) * grain)
            incremental.append(entry)
            print(f"incremental round {r}: {places} places, {data} data + {meta} metadata grains changed "
                  f"({(data + meta) * grain} bytes); strx {entry['wall']:.2f} s (load {times['strx'][1]:.1f}), "
                  f"partclone {entry['partclone_wall']:.2f} s (load {times['partclone'][1]:.1f}): "
                  f"{entry['wall_ratio']:.2f}x; {added} bytes added, {entry['added_ratio']:.3f}x the changed grains "
                  f"({removed} bytes of files removed)",
                  flush=True)
            for g, f in top:
                print(f"    {g:>12} {f}", flush=True)

        summary = {}
        for name in names:
            rs = results[name]
            med = {k: statistics.median(x[k] for x in rs) for k in ("wall", "cpu", "rss_kib", "size")}
            med["used_mb_per_s"] = used / med["wall"] / 1e6
            summary[name] = med
        print(f"\nused data: {used} bytes")
        print(f"{'tool':22} {'wall s':>8} {'cpu s':>8} {'used MB/s':>10} {'size MB':>9} {'RSS MiB':>8}")
        for name in names:
            m = summary[name]
            print(f"{name:22} {m['wall']:8.2f} {m['cpu']:8.2f} {m['used_mb_per_s']:10.1f} {m['size'] / 1e6:9.1f} "
                  f"{m['rss_kib'] / 1024:8.1f}")
        pairs = [
            ("strx plain / partclone throughput", "partclone", "strx plain", "wall"),
            ("strx plain / qemu plain throughput", "qemu plain", "strx plain", "wall"),
            ("strx zlib 6 / qemu stream throughput", "qemu stream", "strx zlib 6", "wall"),
            ("strx zlib 6 size / qemu stream size", "strx zlib 6", "qemu stream", "size"),
        ]
        for vname in variants:
            for kind in ("strx plain", "strx zlib 6"):
                pairs.append((f"{kind} {vname} wall / {kind} wall", f"{kind} {vname}", kind, "wall"))
        ratios = {k: summary[a][key] / summary[b][key] for k, a, b, key in pairs if a in summary and b in summary}
        for w in workers:
            name = f"strx zlib 6 w{w}"
            ratios[f"{name} wall / strx zlib 6 w{workers[0]} wall"] = (summary[name]["wall"] /
                                                                     summary[f"strx zlib 6 w{workers[0]}"]["wall"])
        ratios["reverse incremental wall / partclone wall (median of rounds)"] = statistics.median(
            e["wall_ratio"] for e in incremental)
        ratios["bytes added / changed grains' bytes (median of rounds)"] = statistics.median(
            e["added_ratio"] for e in incremental)
        print()
        for k, v in ratios.items():
            print(f"{k}: {v:.3f}")
        print("per round (load beside each):")
        for k, a, b, key in pairs:
            if a in results and b in results:
                per = [f"{x[key] / y[key]:.3f} ({x['load']:.0f}/{y['load']:.0f})" for x, y in zip(results[a], results[b])]
                print(f"  {k}: {', '.join(per)}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"results": results, "summary": summary, "ratios": ratios, "used": used,
                           "vss_retry_wait_ms": args.vss_retry_wait_ms,
                           "incremental": incremental}, f, indent=1)
    finally:
        subprocess.run(["losetup", "-d", loop])
        # The disk image and the backups take several GB of a shared disk.
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
