#!/usr/bin/env python3
"""Copy-out benchmark: files taken out of an NTFS volume of an image backup
through the API program, beside ntfscat of the same files from the raw
volume, in one run.

Makes an NTFS volume (mkntfs, filled through an ntfs-3g mount) holding a
1 GiB file (half random, half compressible bytes) and a folder of 10,000
small files (0 to 8 KiB of random bytes), puts it at 1 MiB into a disk
image, backs the disk's volume up with strx_image (VMDK disks), and starts
the API program on a free port of 127.0.0.1. Then, per round, in an order
that alternates, with the inputs read into the page cache before each:

  api       through curl: the backup opened, its revision's contents opened
            and listed (not timed), then the file copied out with
            copyToFolder under curl -N, then the folder the same way;
            the program's peak RSS (VmHWM, reset before each copy)
  convert   qemu-img convert -O raw of the backup's disk, the volume's
            bytes only (a raw node at the volume's offset)
  ntfscat   ntfscat of the file from that raw volume, then one ntfscat per
            small file (it takes one file a call), in one shell loop

Every copy of the first round is compared with the files put in. Reported:
medians of the rounds (wall seconds, peak RSS) and the ratios of ours to
ntfscat alone and to ntfscat with the convert counted.

  copy_out_bench.py --build build/release [--work DIR] [--rounds 3]
                    [--small-files 10000] [--big-mib 1024] [--json OUT] [--keep]

--build is a build folder holding lampwick/lampwick and tools/strx_image:
a Release build configured with -DLAMPWICK_DEV_OPTIONS=ON, since the API
program is started with its development options. Runs as root (an ntfs-3g
mount, the program's peak RSS reset). The work folder (several GB) is
removed at the end unless --keep.
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchlib import fresh, ntfs_disk_devices, run, time_v, tree_difference, write_machine  # noqa: E402

VOLUME_ID = "\\\\?\\Volume{00000089-0000-0000-0000-0000000be089}\\"
VOLUME_OFFSET = 1 << 20
TOOLS = ("mkntfs", "ntfs-3g", "ntfscat", "qemu-img", "sfdisk", "curl", "/usr/bin/time", "umount")


def make_source(folder, big_mib, small_files, rng):
    """The files put into the volume: big.bin and small/."""
    os.makedirs(os.path.join(folder, "small"))
    words = [b"backup", b"volume", b"cluster", b"stream", b"folder", b"0123456789", b"\n"]
    chunk = 32 << 20
    with open(os.path.join(folder, "big.bin"), "wb") as f:
        for i in range(big_mib * (1 << 20) // chunk):
            if i % 2 == 0:
                f.write(os.urandom(chunk))
            else:
                text = b" ".join(rng.choice(words) for _ in range(100000))
                f.write((text * (chunk // len(text) + 1))[:chunk])
    used = big_mib << 20
    for i in range(small_files):
        size = rng.randint(0, 8192)
        with open(os.path.join(folder, "small", f"file-{i:05d}.dat"), "wb") as f:
            f.write(os.urandom(size))
        used += size
    return used


def make_volume(image, size, source, mount_point):
    run(["truncate", "-s", str(size), image])
    run(["mkntfs", "-q", "-F", "-Q", "-c", "4096", "-L", "Data", image],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(mount_point)
    # In the foreground, so that its exit says the volume is written.
    daemon = subprocess.Popen(["ntfs-3g", "-o", "no_detach", image, mount_point], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not os.path.ismount(mount_point):
            if daemon.poll() is not None or time.monotonic() > deadline:
                sys.exit("ntfs-3g could not mount the volume (is /dev/fuse there?)")
            time.sleep(0.05)
        run(["cp", "-a", source + "/.", mount_point])
    finally:
        subprocess.run(["umount", mount_point])
        daemon.wait(timeout=120)


def make_disk(disk, volume, size):
    run(["truncate", "-s", str(size + 2 * VOLUME_OFFSET), disk])
    run(["sfdisk", "-q", disk], input=f"label: dos\nstart={VOLUME_OFFSET // 512}, size={size // 512}, type=7\n",
        text=True)
    run(["dd", f"if={volume}", f"of={disk}", "bs=4M", f"seek={VOLUME_OFFSET}", "oflag=seek_bytes",
         "conv=notrunc,sparse", "status=none"])


def make_machine(root, disk, size):
    os.makedirs(os.path.join(root, "registry"))
    os.makedirs(os.path.join(root, "home"))
    # The loop-less disk cannot be snapshotted: its set is made again at once.
    write_machine(root, drives=[("C", "/")], devices=ntfs_disk_devices(disk, "data", VOLUME_ID, VOLUME_OFFSET, size,
                                                                       label="Data"),
                  folders=True, hklm="[Software\\Strx\\StrxBackup]\nvssRetryWaitMillis=dword:10\n"
                                     "vssShortRetryWaitMillis=dword:10\n")


def volume_in_backup(backup, scratch):
    """The disk descriptor holding the volume's data (the one of the most
    stored bytes) and the volume's offset and length in it."""
    disks = []
    for d, _, fs in os.walk(backup):
        if "disk.vmdk" in fs:
            disks.append((sum(os.path.getsize(os.path.join(d, f)) for f in fs), os.path.join(d, "disk.vmdk")))
    if not disks:
        sys.exit(f"no disk in {backup}")
    disk = max(disks)[1]
    run(["qemu-img", "dd", "-f", "vmdk", f"if={disk}", f"of={scratch}", "bs=512", "count=1"])
    with open(scratch, "rb") as f:
        mbr = f.read(512)
    if mbr[510:512] != b"\x55\xaa":
        sys.exit(f"no partition table in {disk}")
    start, sectors = struct.unpack_from("<II", mbr, 446 + 8)
    return disk, start * 512, sectors * 512


def warm(*paths):
    """Reads the files into the page cache."""
    for p in paths:
        files = [p] if os.path.isfile(p) else [os.path.join(d, f) for d, _, fs in os.walk(p) for f in fs]
        for name in files:
            with open(name, "rb") as f:
                while f.read(8 << 20):
                    pass


def same_tree(a, b):
    difference = tree_difference(a, b)
    if difference:
        sys.exit(f"{b} differs from {a}:\n{difference}")


def timed(cmd, stdout=subprocess.DEVNULL):
    """cmd under /usr/bin/time -v: (wall s, peak RSS KiB of it and its children)."""
    t = time_v(cmd, stdout=stdout)
    if t.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {t.stderr[-2000:]}")
    return t.wall, t.rss


class Api:
    """The API program, driven with curl."""

    def __init__(self, program, root, log):
        env = dict(os.environ, WINSIM_ROOT=root, TMPDIR=root, HOME=os.path.join(root, "home"))
        self.log = open(log, "w")
        self.process = subprocess.Popen([program, "--dev-pretend-admin", "--dev-internal-service",
                                         "--ipc-server-suffix", "-copy-out-bench"],
                                        stdout=subprocess.PIPE, stderr=self.log, env=env, text=True)
        self.base = self.process.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            sys.exit(f"the API program did not start; see {log}")

    def curl(self, path, *args):
        p = subprocess.run(["curl", "-s", "-g", "-w", "\n%{http_code}", *args, self.base + path],
                           stdout=subprocess.PIPE, text=True, check=True)
        body, _, status = p.stdout.rpartition("\n")
        return int(status), body

    def get(self, path):
        status, body = self.curl(path)
        if status != 200:
            sys.exit(f"GET {path}: {status} {body[:500]}")
        return json.loads(body)

    def post(self, path, body):
        status, text = self.curl(path, "-X", "POST", "-H", "Content-Type: application/json",
                                 "--data-binary", json.dumps(body))
        if status != 200:
            sys.exit(f"POST {path}: {status} {text[:500]}")
        return json.loads(text)

    def status_kib(self, field):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(re.search(field + r":\s+(\d+) kB", f.read()).group(1))

    def copy(self, handle, item, dest):
        """copyToFolder under curl -N: (wall s, peak RSS KiB, result path)."""
        # Peak RSS starts again from the present one.
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as f:
            f.write("5")
        start = time.monotonic()
        status, body = self.curl(f"fileSystemHandles/{handle}/items/{item}/copyToFolder", "-N", "-X", "POST",
                                 "-H", "Content-Type: application/json",
                                 "--data-binary", json.dumps({"destFolderPath": dest}))
        wall = time.monotonic() - start
        events = [json.loads(line[6:]) for line in body.splitlines() if line.startswith("data: ")]
        last = events[-1] if events else {}
        result = last.get("result") or {}
        if status != 200 or not last.get("finished") or result.get("status") != 200:
            sys.exit(f"copy of {item} failed: {status} {json.dumps(last)[:2000]}")
        return wall, self.status_kib("VmHWM"), json.loads(result["bodyJson"])["path"]

    def stop(self):
        try:
            self.curl("stop")
        except subprocess.CalledProcessError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build folder with lampwick/lampwick and tools/strx_image")
    ap.add_argument("--work", default=os.path.join(os.getcwd(), "build", "copy-out-bench"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--small-files", type=int, default=10000)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--json")
    ap.add_argument("--keep", action="store_true", help="leave the work folder")
    args = ap.parse_args()
    for prog in TOOLS:
        if not shutil.which(prog):
            sys.exit(f"missing {prog}")
    build = os.path.abspath(args.build)
    lampwick, strx_image = os.path.join(build, "lampwick", "lampwick"), os.path.join(build, "tools", "strx_image")
    for prog in (lampwick, strx_image):
        if not os.access(prog, os.X_OK):
            sys.exit(f"missing {prog}")
    work = os.path.abspath(args.work)
    fresh(work)
    api = None
    try:
        source = os.path.join(work, "source")
        used = make_source(source, args.big_mib, args.small_files, random.Random(89))
        # Room for the data, its file records and the reserved table zone.
        size = ((used * 5 // 4 + (args.small_files << 12) + (64 << 20)) >> 20) << 20
        volume, disk = os.path.join(work, "volume.img"), os.path.join(work, "disk.img")
        make_volume(volume, size, source, os.path.join(work, "mnt"))
        make_disk(disk, volume, size)
        os.remove(volume)
        root = os.path.join(work, "machine")
        make_machine(root, disk, size)
        backup = os.path.join(work, "backup")
        start = time.monotonic()
        run([strx_image, backup, os.path.join(work, "control"), VOLUME_ID, "--format", "image"],
            env=dict(os.environ, WINSIM_ROOT=root), stdout=subprocess.DEVNULL)
        print(f"volume {size >> 20} MiB, {used} bytes in 1 + {args.small_files} files; "
              f"backed up in {time.monotonic() - start:.1f} s", flush=True)
        backup_disk, volume_at, volume_size = volume_in_backup(backup, os.path.join(work, "mbr.bin"))

        api = Api(lampwick, root, os.path.join(work, "lampwick.log"))
        uri = "file:///C:" + urllib.parse.quote(backup)
        handle = api.post("backupHandles", {"backupStorageUri": uri, "backupStorageLoginInfo": []})["backupHandle"]
        revision = api.get(f"backupHandles/{handle}/image/revisions")["revisions"][0]["id"]
        contents = api.get(f"backupHandles/{handle}/image/revisions/{revision}/openContents")["fileSystemHandle"]
        roots = api.get(f"fileSystemHandles/{contents}/items/root/children")["children"]
        if len(roots) != 1:
            sys.exit(f"one volume expected in the revision, got {roots}")
        items = {c["displayName"]: c["itemId"]
                 for c in api.get(f"fileSystemHandles/{contents}/items/{roots[0]['itemId']}/children")["children"]}
        baseline = api.status_kib("VmRSS")

        raw = os.path.join(work, "volume.raw")
        listing = os.path.join(work, "small.list")
        with open(listing, "w") as f:
            f.writelines(name + "\n" for name in sorted(os.listdir(os.path.join(source, "small"))))
        loop = ('while IFS= read -r f; do ntfscat "$1" "small/$f" > "$2/$f" || exit 1; done < "$3"')
        results = {k: [] for k in ("api big", "api small", "convert", "ntfscat big", "ntfscat small")}
        rss = {k: [] for k in ("api big", "api small", "convert", "ntfscat big", "ntfscat small")}

        def ours(check):
            for name, item, into in (("api big", items["big.bin"], "api-big"),
                                     ("api small", items["small"], "api-small")):
                dest = fresh(os.path.join(work, into))
                run(["sync"])
                warm(backup)
                wall, peak, path = api.copy(contents, item, dest)
                results[name].append(wall)
                rss[name].append(peak)
                print(f"  {name}: {wall:.2f} s, peak RSS {peak / 1024:.1f} MiB", flush=True)
                if check:
                    if name == "api big":
                        run(["cmp", os.path.join(source, "big.bin"), path])
                    else:
                        same_tree(os.path.join(source, "small"), path)

        def theirs(check):
            if os.path.exists(raw):
                os.remove(raw)
            run(["sync"])
            warm(backup)
            wall, peak = timed(["qemu-img", "convert", "-O", "raw", "--image-opts",
                                f"driver=raw,offset={volume_at},size={volume_size},file.driver=vmdk,"
                                f"file.file.filename={backup_disk}", raw])
            results["convert"].append(wall)
            rss["convert"].append(peak)
            print(f"  convert: {wall:.2f} s, peak RSS {peak / 1024:.1f} MiB", flush=True)
            dest = fresh(os.path.join(work, "ntfscat-big"))
            run(["sync"])
            warm(raw)
            with open(os.path.join(dest, "big.bin"), "wb") as out:
                wall, peak = timed(["ntfscat", raw, "big.bin"], stdout=out)
            results["ntfscat big"].append(wall)
            rss["ntfscat big"].append(peak)
            print(f"  ntfscat big: {wall:.2f} s, peak RSS {peak / 1024:.1f} MiB", flush=True)
            small = fresh(os.path.join(work, "ntfscat-small"))
            run(["sync"])
            wall, peak = timed(["bash", "-c", loop, "loop", raw, small, listing])
            results["ntfscat small"].append(wall)
            rss["ntfscat small"].append(peak)
            print(f"  ntfscat small: {wall:.2f} s, peak RSS {peak / 1024:.1f} MiB", flush=True)
            if check:
                run(["cmp", os.path.join(source, "big.bin"), os.path.join(dest, "big.bin")])
                same_tree(os.path.join(source, "small"), small)

        for r in range(args.rounds):
            print(f"round {r}", flush=True)
            for run_one in ((ours, theirs) if r % 2 == 0 else (theirs, ours)):
                run_one(r == 0)

        med = {k: statistics.median(v) for k, v in results.items()}
        peak = {k: max(v) for k, v in rss.items()}
        api_total = med["api big"] + med["api small"]
        cat_total = med["ntfscat big"] + med["ntfscat small"]
        ratios = {
            "api big / ntfscat big": med["api big"] / med["ntfscat big"],
            "api small / ntfscat small": med["api small"] / med["ntfscat small"],
            "api both / ntfscat both": api_total / cat_total,
            "api both / (convert + ntfscat both)": api_total / (med["convert"] + cat_total),
        }
        print(f"\nAPI program at rest after opening: {baseline / 1024:.1f} MiB RSS")
        print(f"{'step':14} {'wall s':>8} {'MB/s':>8} {'peak RSS MiB':>13}")
        moved = {"api big": args.big_mib << 20, "ntfscat big": args.big_mib << 20, "convert": size,
                 "api small": used - (args.big_mib << 20), "ntfscat small": used - (args.big_mib << 20)}
        for k in results:
            print(f"{k:14} {med[k]:8.2f} {moved[k] / med[k] / 1e6:8.1f} {peak[k] / 1024:13.1f}")
        print()
        for k, v in ratios.items():
            print(f"{k}: {v:.2f}")
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"results": results, "rss_kib": rss, "medians": med, "ratios": ratios,
                           "baseline_rss_kib": baseline, "volume_bytes": size, "used_bytes": used}, f, indent=1)
    finally:
        if api:
            api.stop()
        # The volume, its backup and the copies take several GB of a shared disk.
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
