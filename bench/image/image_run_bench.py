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

Then the changed run: the file "f1" is replaced by one of about 1 % of the
used data (its old clusters come free as well), and strx_image runs again into the plain backup folder of the last
round (a reverse incremental revision): its wall time and the bytes the
run wrote to the backup folder (growth of its allocated size).

  image_run_bench.py --image BUILD/tools/strx_image [--work DIR]
                     [--size-gb 4] [--rounds 3] [--threads 4] [--json OUT]
                     [--tools "strx plain,partclone,qemu plain"]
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
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from image_bench import VOLUME_ID, make_volume, run, timed  # noqa: E402


def allocated(folder):
    return sum(os.stat(os.path.join(dp, f)).st_blocks * 512 for dp, _, fs in os.walk(folder) for f in fs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", default="/tmp/strx-image-run-bench")
    ap.add_argument("--size-gb", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--json")
    ap.add_argument("--tools", help="comma-separated names of the tools to run (default: all)")
    ap.add_argument("--vss-retry-wait-ms", type=int)
    ap.add_argument("--variant", action="append", default=[], help="NAME=PROGRAM: another strx_image build")
    args = ap.parse_args()
    for prog in ("partclone.ntfs", "qemu-img", "/usr/bin/time", "losetup", "mkntfs", "ntfscp"):
        if not shutil.which(prog):
            sys.exit(f"missing {prog}")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    rng = random.Random(58)
    disk, loop = make_volume(args.work, args.size_gb, rng)
    try:
        root = os.path.join(args.work, "root")
        os.makedirs(root)
        with open(os.path.join(root, "devices.ini"), "w") as f:
            f.write(f"[disk.0]\npath={disk}\n[volume.b]\nid={VOLUME_ID}\ndisk=0\noffset={1 << 20}\n"
                    f"length={args.size_gb << 30}\nfilesystem=NTFS\nclusterBytes=4096\nsnapshot=1\n")
        with open(os.path.join(root, "drives.ini"), "w") as f:
            f.write("[drives]\nC=/\n")
        open(os.path.join(root, "folders.ini"), "w").close()
        if args.vss_retry_wait_ms is not None:
            os.makedirs(os.path.join(root, "registry"))
            with open(os.path.join(root, "registry", "HKLM.ini"), "w") as f:
                f.write(f"[Software\\Strx\\StrxBackup]\nvssShortRetryWaitMillis=dword:{args.vss_retry_wait_ms}\n")
        env = dict(os.environ, WINSIM_ROOT=root)
        out = os.path.join(args.work, "out")

        def strx(extra, program=args.image):
            return lambda: [program, os.path.join(out, "backup"), os.path.join(out, "control"), VOLUME_ID,
                            "--threads", str(args.threads)] + extra

        tools = {
            "strx plain": strx([]),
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
        names = list(tools)
        if args.tools:
            wanted = [t.strip() for t in args.tools.split(",")]
            unknown = [t for t in wanted if t not in tools]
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
                wall, cpu, rss, stdout = timed(tools[name](), env=env)
                size = allocated(out)
                if name == "strx plain" and used is None:
                    fields = dict(line.split(" ", 1) for line in stdout.splitlines() if " " in line)
                    used = int(fields["payloadBytes"])
                results[name].append({"wall": wall, "cpu": cpu, "rss_kib": rss, "size": size})
                print(f"round {r} {name}: {wall:.2f} s wall, {cpu:.2f} s cpu, {rss} KiB, {size} bytes", flush=True)
            if r == args.rounds - 1 and order[-1] != "strx plain":
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                timed(tools["strx plain"](), env=env)

        # About 1 % of the used data written anew, then the next revision.
        changed = max(1 << 20, used // 100)
        path = os.path.join(args.work, "changed")
        with open(path, "wb") as f:
            f.write(os.urandom(changed))
        run(["ntfscp", "-q", "-f", loop, path, "f1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(path)
        run(["sync"])
        run(["dd", f"if={loop}", "of=/dev/null", "bs=4M", "status=none"])
        before = allocated(out)
        wall, cpu, rss, stdout = timed(tools["strx plain"](), env=env)
        written = allocated(out) - before
        incremental = {"wall": wall, "cpu": cpu, "rss_kib": rss, "written": written, "changed": changed,
                       "stdout": stdout}
        print(f"reverse incremental run: {wall:.2f} s wall, {cpu:.2f} s cpu, {written} bytes written "
              f"for {changed} bytes changed", flush=True)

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
        ratios["reverse incremental wall / strx plain wall"] = incremental["wall"] / summary["strx plain"]["wall"]
        print()
        for k, v in ratios.items():
            print(f"{k}: {v:.2f}")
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
