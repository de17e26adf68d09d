#!/usr/bin/env bash
# Times payload against the tools users would otherwise pick, side by side in
# one run, and prints one table of ratios. Makes its own data under
# BENCH_DIR (default: a fresh temporary directory, removed at the end).
#   bash bench/compare.sh [path/to/payload [path/to/payload-verify]]
# BENCH_MILLION=1 adds a tree of 1,000,000 small files (a few minutes to
# make); run as root, the cold-cache cases are timed too (BENCH_COLD=0 skips
# them). BENCH_OVERLAY=1 (root only) adds the 50,000 files read through an
# overlay whose lower layer is their directory, as in a container; the
# script then runs in a mount namespace of its own.
# BENCH_DEVICES=1 (root only, also in a namespace of its own) adds trees read
# cold from modelled devices (bench/device_model: a disk, the same disk
# behind USB 2, an SD card, a network share, NVMe), each tool's run on a
# device mounted afresh; BENCH_DEVICES=only runs those alone. A small-file
# tree (2,000 files of 4 KiB-1 MiB, about 400 MB) and a large-file one (40
# files of 8-32 MiB, about 800 MB), their file counts times
# BENCH_DEVICE_SCALE (default 1; 0.1 takes a few minutes a profile);
# BENCH_DEVICE_PROFILES picks profiles (default: sata usb sd net nvme),
# BENCH_DEVICE_RUNS the runs of each (default 3, median), and
# BENCH_DEVICE_LOGS=DIR keeps every run's request log there.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
overlay=${BENCH_OVERLAY:-0}
devices=${BENCH_DEVICES:-0}
if [[ ($overlay == 1 || $devices != 0) && -z ${PAYLOAD_BENCH_NAMESPACE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "BENCH_OVERLAY=1 and BENCH_DEVICES need root" >&2; exit 2; }
  exec env PAYLOAD_BENCH_NAMESPACE=1 unshare -m --propagation private \
    bash "$0" "$@"
fi
payload=$(realpath "${1:-$repo/build/tools/payload/payload}")
[[ -x "$payload" ]] || { echo "no payload binary at $payload (build first)" >&2; exit 2; }
verify=$(realpath "${2:-$(dirname "$payload")/../payload_verify/payload-verify}")
[[ -x "$verify" ]] || { echo "no payload-verify binary at $verify (build first)" >&2; exit 2; }
floor=$(realpath "${3:-$(dirname "$payload")/../../bench/read_floor}")
[[ -x "$floor" ]] || { echo "no read_floor binary at $floor (build first)" >&2; exit 2; }
bash "$repo/scripts/install-deps.sh" hyperfine hashdeep
if [[ $devices != 0 ]]; then
  model=$(realpath "$(dirname "$floor")/device_model")
  [[ -x "$model" ]] || { echo "no device_model binary at $model (build where libfuse3 is found)" >&2; exit 2; }
fi

cores=$(nproc)
work=${BENCH_DIR:-$(mktemp -d)}
[[ -n "${BENCH_DIR:-}" ]] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/big" "$work/tree"
runs=${BENCH_RUNS:-10}

# The cold-device section: every tool's run reads a tree through a device
# model mounted afresh (its head at the start, nothing served yet), the
# tree itself in this machine's page cache so that only the model is slow.
device_section() {
  local scale=${BENCH_DEVICE_SCALE:-1} druns=${BENCH_DEVICE_RUNS:-3}
  local logs=${BENCH_DEVICE_LOGS:-}
  local dev=$work/devices
  mkdir -p "$dev/mnt"
  [[ -z $logs ]] || mkdir -p "$logs"
  echo "making the device trees (scale $scale) ..." >&2
  python3 - "$dev" "$scale" <<'PY'
import math, os, random, shutil, sys
dev, scale = sys.argv[1], float(sys.argv[2])
def make(name, count, sizes, per_dir):
    root = os.path.join(dev, name)
    stamp = os.path.join(dev, f".{name}-{count}")
    if os.path.exists(stamp):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(name)
    pool = os.urandom(1 << 25)
    for i in range(count):
        sub = os.path.join(root, f"d{i // per_dir:02d}")
        os.makedirs(sub, exist_ok=True)
        size = sizes(rng)
        start = rng.randint(0, len(pool) - size)
        with open(os.path.join(sub, f"f{i:04d}.bin"), "wb") as out:
            out.write(pool[start:start + size])
    open(stamp, "w").close()
# Sizes spread evenly on a log scale: most files small, most bytes in the
# large ones, as in a tree of documents and pictures.
make("small", max(2, round(2000 * scale)),
     lambda r: int(math.exp(r.uniform(math.log(4096), math.log(1 << 20)))), 100)
make("large", max(2, round(40 * scale)),
     lambda r: r.randint(8 << 20, 32 << 20), 40)
PY
  local tree
  for tree in small large; do
    rm -f "$dev/$tree/payload.json"
    (cd "$dev/$tree" && "$payload" || true)
    mv "$dev/$tree/payload.json" "$dev/$tree.json"
  done
  local names=(payload payload-verify "payload-verify -j 1" "sha256sum" "xargs -P$cores sha256sum" hashdeep)
  device_rows=""
  local profile
  for profile in ${BENCH_DEVICE_PROFILES:-sata usb sd net nvme}; do
    for tree in small large; do
      local files
      files=$(find "$dev/$tree" -type f | wc -l)
      local per=$(( files / (cores * 4) > 0 ? files / (cores * 4) : 1 ))
      local m=$dev/mnt
      local commands=(
        "cd $m && $payload; true"
        "cd $m && $verify -m $dev/$tree.json > /dev/null; true"
        "cd $m && $verify -j 1 -m $dev/$tree.json > /dev/null; true"
        "cd $m && find . -type f -print0 | xargs -0 sha256sum > /dev/null"
        "cd $m && find . -type f -print0 | xargs -0 -P$cores -n$per sha256sum > /dev/null"
        "cd $m && hashdeep -r -c sha256 . > /dev/null")
      find "$dev/$tree" -type f -exec cat {} + > /dev/null
      echo "timing $profile, $tree files ..." >&2
      : > "$dev/rounds"
      local round c
      for ((round = 0; round < druns; ++round)); do
        local line=""
        for c in "${!commands[@]}"; do
          local log=""
          [[ -z $logs ]] || log="--log=$logs/$profile-$tree-$c-$round.log"
          rm -f "$dev/$tree/payload.json"
          "$model" --profile="$profile" $log "$dev/$tree" "$m" > "$dev/mounted" &
          local pid=$! wait_round
          for ((wait_round = 0; wait_round < 100; ++wait_round)); do
            grep -q mounted "$dev/mounted" && break
            sleep 0.05
          done
          grep -q mounted "$dev/mounted" || { echo "the device model did not mount" >&2; exit 1; }
          local start end
          start=$(date +%s.%N)
          bash -c "${commands[$c]}" > /dev/null 2>&1 || true
          end=$(date +%s.%N)
          umount "$m"
          wait "$pid" || true
          line+=" $(python3 -c "print(f'{$end - $start:.3f}')")"
        done
        echo "$line" >> "$dev/rounds"
      done
      rm -f "$dev/$tree/payload.json"
      local bound
      bound=$("$model" --bound --profile="$profile" "$dev/$tree" | awk '{print $2}')
      local row
      row=$(python3 - "$dev/rounds" "$profile" "$tree" "$files" "$bound" <<'PY'
import statistics, sys
path, profile, tree, files, bound = sys.argv[1:6]
rows = [[float(t) for t in line.split()] for line in open(path) if line.strip()]
m = [statistics.median(c) for c in zip(*rows)]
bound = float(bound)
best = min(m[3:6])
cells = " | ".join(f"{t:.3f}s" for t in m)
print(f"| {profile}, {files} {tree} files | {cells} | {bound:.3f}s "
      f"| {m[0] / best:.2f} | {m[1] / best:.2f} | {m[1] / bound:.2f} |")
PY
)
      echo "$row" >&2
      device_rows+=$row$'\n'
    done
  done
  local heading
  heading=$(printf ' | %s' "${names[@]}")
  cat <<TABLE

cold devices (bench/device_model), scale $scale, $druns runs each, median times

| device, tree$heading | bound | payload / best other | payload-verify / best other | payload-verify / bound |
|---|---|---|---|---|---|---|---|---|---|---|
$device_rows
TABLE
}
if [[ $devices == only ]]; then
  device_section
  exit 0
fi

if [[ ! -f "$work/big/file" ]]; then
  echo "making a 1 GiB file ..." >&2
  head -c 1073741824 /dev/urandom > "$work/big/file"
fi
if [[ ! -f "$work/tree/.made" ]]; then
  echo "making 50,000 files in 500 directories ..." >&2
  python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
pool = os.urandom(1 << 20)
for d in range(500):
    sub = os.path.join(root, f"d{d:03d}")
    os.makedirs(sub, exist_ok=True)
    for f in range(100):
        size = rng.randint(100, 16384)
        start = rng.randint(0, len(pool) - size)
        with open(os.path.join(sub, f"f{f:03d}.bin"), "wb") as out:
            out.write(pool[start:start + size])
open(os.path.join(root, ".made"), "w").close()
PY
fi
million=${BENCH_MILLION:-0}
if [[ $million == 1 && ! -f "$work/million/.made" ]]; then
  echo "making 1,000,000 files of 0-2 KiB in 1,000 directories ..." >&2
  python3 - "$work/million" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(2)
pool = os.urandom(1 << 16)
for d in range(1000):
    sub = os.path.join(root, f"d{d:03d}")
    os.makedirs(sub, exist_ok=True)
    for f in range(1000):
        size = rng.randint(0, 2048)
        start = rng.randint(0, len(pool) - size)
        with open(os.path.join(sub, f"f{f:03d}"), "wb") as out:
            out.write(pool[start:start + size])
open(os.path.join(root, ".made"), "w").close()
PY
fi
cold=0
[[ $(id -u) -eq 0 && ${BENCH_COLD:-1} == 1 ]] && cold=1

json=$work/times.json
# Median seconds of each command over $runs rounds, each round running every
# command once in turn (after one round to warm up), so that a machine whose
# speed drifts during a case weighs on all of its commands alike; the prepare
# step re-reads the data into the cache before every run.
measure() {  # prepare, command...
  local prepare=$1; shift
  local round
  : > "$json.rounds"
  for ((round = 0; round <= runs; ++round)); do
    hyperfine --style none --runs 1 --prepare "$prepare" \
      --export-json "$json" "$@" >/dev/null 2>&1
    if ((round > 0)); then
      python3 -c 'import json,sys; print(" ".join(repr(r["times"][0]) for r in json.load(open(sys.argv[1]))["results"]))' "$json" >> "$json.rounds"
    fi
  done
  python3 -c 'import statistics,sys; rows=[[float(t) for t in l.split()] for l in open(sys.argv[1])]; print(" ".join("%.3f" % statistics.median(c) for c in zip(*rows)))' "$json.rounds"
}
peak_kib() {  # dir, command...
  local dir=$1; shift
  (cd "$dir" && /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.3f}')" "$1" "$2"; }
# The bytes a command's read calls returned (rchar of /proc/PID/io, taken
# once it has ended and before it is reaped), less skip: the size of what
# it read that is no file of the tree (its manifest).
bytes_read() {  # dir, skip, command...
  python3 - "$@" <<'PY'
import os, subprocess, sys
directory, skip, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
process = subprocess.Popen(argv, cwd=directory, stdout=subprocess.DEVNULL)
os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
with open("/proc/%d/io" % process.pid) as f:
    io = dict(line.split(": ") for line in f.read().splitlines())
process.wait()
print(int(io["rchar"]) - skip)
PY
}

big_cache="cat $work/big/file > /dev/null"
tree_cache="find $work/tree -type f -exec cat {} + > /dev/null"

read -r p1 o1 <<<"$(measure "$big_cache" \
  "cd $work/big && taskset -c 0 $payload; true" \
  "taskset -c 0 openssl dgst -sha256 $work/big/file")"
read -r pn on <<<"$(measure "$big_cache" \
  "cd $work/big && $payload; true" \
  "openssl dgst -sha256 $work/big/file")"
read -r pt st ht <<<"$(measure "$tree_cache" \
  "cd $work/tree && $payload; true" \
  "cd $work/tree && find . -type f -print0 | xargs -0 -P$cores -n500 sha256sum > /dev/null" \
  "cd $work/tree && hashdeep -r -c sha256 . > /dev/null")"

# payload-verify re-hashes what payload hashed; each checks the manifest the
# other's last run wrote, which is the same.
(cd "$work/big" && "$payload" || true; cd "$work/tree" && "$payload" || true)
# The floor: the same files opened, stat'ed, read and closed on as many
# threads or processes, with no hashing; the faster of the two counts.
(cd "$work/tree" && find . -type f ! -name payload.json -print0) > "$work/tree.list"
read -r pf ft fp <<<"$(measure "$tree_cache" \
  "cd $work/tree && $payload; true" \
  "cd $work/tree && $floor threads $cores $work/tree.list" \
  "cd $work/tree && $floor processes $cores $work/tree.list")"
fmin=$(python3 -c "print(min($ft, $fp))")

read -r pb vb <<<"$(measure "$big_cache" \
  "cd $work/big && $payload; true" \
  "cd $work/big && $verify > /dev/null")"
read -r ptv vt <<<"$(measure "$tree_cache" \
  "cd $work/tree && $payload; true" \
  "cd $work/tree && $verify > /dev/null")"

# payload-verify --record does payload's work: the same manifest into the
# same file, replaced the same way.
record="$verify --record -o payload.json ."
read -r prb vrb <<<"$(measure "$big_cache" \
  "cd $work/big && $payload; true" \
  "cd $work/big && $record")"
read -r prt vrt <<<"$(measure "$tree_cache" \
  "cd $work/tree && $payload; true" \
  "cd $work/tree && $record")"
m_record_big=$(peak_kib "$work/big" $record || true)
m_record_tree=$(peak_kib "$work/tree" $record || true)

if [[ $cold == 1 ]]; then
  drop="sync; echo 3 > /proc/sys/vm/drop_caches"
  read -r pc sc <<<"$(runs=$(( runs < 5 ? runs : 5 )) measure "$drop" \
    "cd $work/tree && $payload; true" \
    "cd $work/tree && find . -type f -print0 | xargs -0 -P$cores -n500 sha256sum > /dev/null")"
  read -r pbc cc <<<"$(measure "$drop" \
    "cd $work/big && $payload; true" \
    "cat $work/big/file > /dev/null")"
fi
if [[ $million == 1 ]]; then
  million_cache="find $work/million -type f -print0 | xargs -0 cat > /dev/null"
  read -r pm sm <<<"$(runs=5 measure "$million_cache" \
    "cd $work/million && $payload; true" \
    "cd $work/million && find . -type f -print0 | xargs -0 -P$cores -n2000 sha256sum > /dev/null")"
  (cd "$work/million" && "$payload" || true)
  read -r pmv vm <<<"$(runs=5 measure "$million_cache" \
    "cd $work/million && $payload; true" \
    "cd $work/million && $verify > /dev/null")"
  m_million=$(peak_kib "$work/million" "$payload" || true)
  m_million_verify=$(peak_kib "$work/million" "$verify" || true)
  read -r prm vrm <<<"$(runs=5 measure "$million_cache" \
    "cd $work/million && $payload; true" \
    "cd $work/million && $record")"
  m_record_million=$(peak_kib "$work/million" $record || true)
  # One part of seven: about a seventh of the files' bytes read, and of
  # the time, with the walk and the manifest as they are for all.
  read -r vsf vss <<<"$(runs=5 measure "$million_cache" \
    "cd $work/million && $verify > /dev/null" \
    "cd $work/million && $verify --subset 1/7 > /dev/null")"
  manifest_size=$(stat -c %s "$work/million/payload.json")
  bsf=$(bytes_read "$work/million" "$manifest_size" "$verify")
  bss=$(bytes_read "$work/million" "$manifest_size" "$verify" --subset 1/7)

  # Two releases: OLD the tree's manifest, NEW payload's after 1% of the
  # files changed and 1% moved. Comparing the two manifests is timed
  # against checking the changed tree against OLD; then the tree and its
  # manifest are put back for the rows that follow.
  cp "$work/million/payload.json" "$work/million-old.json"
  change_million() {  # change | restore
    python3 - "$work/million" "$1" <<'PY'
import os, sys
root, step = sys.argv[1], sys.argv[2]
for d in range(1000):
    for f in range(0, 1000, 100):
        changed = os.path.join(root, f"d{d:03d}", f"f{f:03d}")
        moved = os.path.join(root, f"d{d:03d}", f"f{f + 50:03d}")
        if step == "change":
            with open(changed, "ab") as out:
                out.write(b"x")
            os.rename(moved, moved + ".moved")
        else:
            os.truncate(changed, os.path.getsize(changed) - 1)
            os.rename(moved + ".moved", moved)
PY
  }
  change_million change
  (cd "$work/million" && "$payload" || true)
  mv "$work/million/payload.json" "$work/million-new.json"
  read -r vmc cmc <<<"$(runs=5 measure "$million_cache" \
    "cd $work/million && $verify -m $work/million-old.json > /dev/null; true" \
    "$verify --compare $work/million-old.json $work/million-new.json > /dev/null; true")"
  # 1,000 PATHs, one per directory, select every file: what they cost
  # shows against the same run without them.
  dirs=$(printf 'd%03d ' $(seq 0 999))
  read -r cpn cpp vpn vpp <<<"$(runs=5 measure "$million_cache" \
    "$verify --compare $work/million-old.json $work/million-new.json > /dev/null; true" \
    "$verify --compare $work/million-old.json $work/million-new.json $dirs > /dev/null; true" \
    "cd $work/million && $verify -m $work/million-old.json > /dev/null; true" \
    "cd $work/million && $verify -m $work/million-old.json . $dirs > /dev/null; true")"
  m_million_check=$(peak_kib "$work/million" "$verify" -m "$work/million-old.json" || true)
  m_million_compare=$(peak_kib "$work" "$verify" --compare million-old.json million-new.json || true)
  change_million restore
  cp "$work/million-old.json" "$work/million/payload.json"
fi

if [[ $overlay == 1 ]]; then
  # Last, so that no case writes to the lower layer while it is mounted.
  layers=$work/overlay
  rm -rf "$layers"
  mkdir -p "$layers/upper" "$layers/work" "$layers/merged"
  mount -t overlay overlay -o "lowerdir=$work/tree,upperdir=$layers/upper,workdir=$layers/work" \
    "$layers/merged"
  read -r po so <<<"$(measure "find $layers/merged -type f -exec cat {} + > /dev/null" \
    "cd $layers/merged && $payload; true" \
    "cd $layers/merged && find . -type f -print0 | xargs -0 -P$cores -n500 sha256sum > /dev/null")"
  umount "$layers/merged"
  rm -rf "$layers"
fi

m_big1=$(peak_kib "$work/big" taskset -c 0 "$payload" || true)
m_big=$(peak_kib "$work/big" "$payload" || true)
m_openssl=$(peak_kib "$work/big" openssl dgst -sha256 file)
m_tree=$(peak_kib "$work/tree" "$payload" || true)
m_hashdeep=$(peak_kib "$work/tree" hashdeep -r -c sha256 .)

n13=$(python3 -c "print(f'{1.3/$cores:.3f}')")
cat <<TABLE

payload benchmark on $cores cores ($(date -u +%Y-%m-%d), $runs runs each, median times)

| case | payload | reference | ratio | target |
|---|---|---|---|---|
| 1 GiB file, one core (taskset -c 0) vs openssl dgst -sha256 | ${p1}s | ${o1}s | $(ratio "$p1" "$o1") | <= 1.05 |
| 1 GiB file, all $cores cores vs openssl dgst -sha256 | ${pn}s | ${on}s | $(ratio "$pn" "$on") | <= $n13 |
| 50,000 files vs find \| xargs -P$cores sha256sum | ${pt}s | ${st}s | $(ratio "$pt" "$st") | <= 0.6 |
| 50,000 files vs hashdeep -r -c sha256 | ${pt}s | ${ht}s | $(ratio "$pt" "$ht") | <= 0.4 |
| 50,000 files vs the floor (open, fstat, read, close; threads ${ft}s, processes ${fp}s) | ${pf}s | ${fmin}s | $(ratio "$pf" "$fmin") | <= 1.5 |
TABLE
if [[ $cold == 1 ]]; then
  cat <<TABLE
| 50,000 files, cold cache, vs xargs -P$cores sha256sum (cold) | ${pc}s | ${sc}s | $(ratio "$pc" "$sc") | <= 0.7 |
| 1 GiB file, cold cache, vs cat (cold) | ${pbc}s | ${cc}s | $(ratio "$pbc" "$cc") | <= 1.1 |
TABLE
fi
if [[ $million == 1 ]]; then
  cat <<TABLE
| 1,000,000 files vs find \| xargs -P$cores -n2000 sha256sum | ${pm}s | ${sm}s | $(ratio "$pm" "$sm") | <= 0.5 |
TABLE
fi
if [[ $overlay == 1 ]]; then
  cat <<TABLE
| 50,000 files through an overlay over them vs find \| xargs -P$cores sha256sum there | ${po}s | ${so}s | $(ratio "$po" "$so") | <= 0.6 |
TABLE
fi
cat <<TABLE

| case | payload-verify | payload | ratio | target |
|---|---|---|---|---|
| 1 GiB file, all $cores cores | ${vb}s | ${pb}s | $(ratio "$vb" "$pb") | <= 1.1 |
| 50,000 files, all $cores cores | ${vt}s | ${ptv}s | $(ratio "$vt" "$ptv") | <= 1.1 |
TABLE
if [[ $million == 1 ]]; then
  cat <<TABLE
| 1,000,000 files, all $cores cores | ${vm}s | ${pmv}s | $(ratio "$vm" "$pmv") | <= 1.1 |
TABLE
fi
cat <<TABLE

| case | --record -o payload.json | payload | ratio | target |
|---|---|---|---|---|
| 1 GiB file, all $cores cores | ${vrb}s | ${prb}s | $(ratio "$vrb" "$prb") | <= 1.05 |
| 50,000 files, all $cores cores | ${vrt}s | ${prt}s | $(ratio "$vrt" "$prt") | <= 1.05 |
TABLE
if [[ $million == 1 ]]; then
  cat <<TABLE
| 1,000,000 files, all $cores cores | ${vrm}s | ${prm}s | $(ratio "$vrm" "$prm") | <= 1.05 |
TABLE
fi
if [[ $million == 1 ]]; then
  cat <<TABLE

| case | --subset 1/7 | whole check | ratio | target |
|---|---|---|---|---|
| 1,000,000 files, time | ${vss}s | ${vsf}s | $(ratio "$vss" "$vsf") | <= 0.3 |
| 1,000,000 files, bytes read (the manifest's aside) | ${bss} | ${bsf} | $(ratio "$bss" "$bsf") | about 0.143 |
TABLE
fi
if [[ $million == 1 ]]; then
  cat <<TABLE

| case | --compare OLD NEW | check of the tree against OLD | ratio | target |
|---|---|---|---|---|
| 1,000,000 files, 1% changed and 1% moved | ${cmc}s | ${vmc}s | $(ratio "$cmc" "$vmc") | <= 0.5 |

| case | with 1,000 PATHs (one per directory) | without | ratio | target |
|---|---|---|---|---|
| 1,000,000 files, --compare OLD NEW | ${cpp}s | ${cpn}s | $(ratio "$cpp" "$cpn") | <= 1.2 |
| 1,000,000 files, check against OLD | ${vpp}s | ${vpn}s | $(ratio "$vpp" "$vpn") | <= 1.2 |
TABLE
fi
cat <<TABLE

| peak memory (max RSS) | payload | reference |
|---|---|---|
| 1 GiB file, one core (vs openssl) | ${m_big1} KiB | ${m_openssl} KiB |
| 1 GiB file, all $cores cores (vs openssl) | ${m_big} KiB | ${m_openssl} KiB |
| 50,000 files (vs hashdeep) | ${m_tree} KiB | ${m_hashdeep} KiB |
TABLE
cat <<TABLE

| peak memory (max RSS) | --record -o payload.json | payload | ratio | target |
|---|---|---|---|---|
| 1 GiB file, all $cores cores | ${m_record_big} KiB | ${m_big} KiB | $(ratio "$m_record_big" "$m_big") | <= 1.05 |
| 50,000 files | ${m_record_tree} KiB | ${m_tree} KiB | $(ratio "$m_record_tree" "$m_tree") | <= 1.05 |
TABLE
if [[ $million == 1 ]]; then
  cat <<TABLE
| 1,000,000 files | ${m_record_million} KiB | ${m_million} KiB | $(ratio "$m_record_million" "$m_million") | <= 1.05 |
TABLE
fi
if [[ $million == 1 ]]; then
  cat <<TABLE
| 1,000,000 files: payload, payload-verify (target <= 81920 KiB each) | ${m_million} KiB, ${m_million_verify} KiB | |
| 1,000,000 files, 1% changed and 1% moved: --compare OLD NEW, check against OLD (target: compare <= check) | ${m_million_compare} KiB | ${m_million_check} KiB |
TABLE
fi
if [[ $devices == 1 ]]; then
  device_section
fi
