#!/bin/bash
# scripts/slurm-survey.sh on a real one-node Slurm cluster that this test
# starts and stops itself: munged, slurmctld and slurmd with every key,
# socket, state, spool and log file in a scratch folder of its own and on
# ports chosen free at start, so that copies of the test (one per build
# preset) run side by side. It checks that the merged survey is byte for
# byte the unsharded run, that a requeued task and a killed one resume from
# the rows they kept, that the merge never runs on a partial set, and that a
# folder of other settings is refused before anything is queued.
#
# Usage: slurm_survey_test.sh XOR-SURVEY SLURM-SURVEY-SCRIPT
# Exit 0 passed, 1 failed, 77 skipped ("[  SKIPPED ] reason": the cluster
# cannot be had here).
set -uo pipefail
survey=$1
script=$2
export PATH=$PATH:/usr/sbin:/sbin

skip() { echo "[  SKIPPED ] $*"; [[ -n "${watchdog:-}" ]] && kill "$watchdog"; exit 77; }
fail() { echo "FAILED: $*"; [[ -n "${scratch:-}" ]] && show_logs; exit 1; }
step() { echo "-- $* ($(elapsed) s)"; }
start_time=$EPOCHREALTIME
elapsed() { awk -v a="$start_time" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

for tool in munged slurmctld slurmd sbatch scontrol squeue scancel; do
  command -v "$tool" >/dev/null ||
    skip "$tool not found (Debian packages slurmctld slurmd slurm-client munge, in packages.txt)"
done
[[ $(id -u) -eq 0 ]] || skip "slurmd runs jobs as their user and needs root"

# CTest's timeout (600 s) would kill this script without its trap: stop
# before, through the trap, whatever a step waits for. The test takes some
# 40 s; the rest is room for a machine many times busier, not a limit on
# its speed. No wait below is shorter than a minute for the same reason.
( trap 'kill $! 2>/dev/null; exit' TERM
  sleep 540 & wait $!
  echo "FAILED: still running after 540 s"; kill -TERM $$ ) &
watchdog=$!

# munged checks every folder above its socket: each must be traversable by
# all (mktemp -d makes 0700), and none writable by others but /tmp's kind.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/xor-slurm-test.XXXXXX") || skip "no scratch folder"
chmod 755 "$scratch"
mkdir -p "$scratch"/{key,munge,state,spool,log,work}
chmod 700 "$scratch/key"
export SLURM_CONF=$scratch/slurm.conf
pids=()

show_logs() {
  local f
  for f in "$scratch"/log/* "$scratch"/work/*/log/*; do
    [[ -f "$f" ]] || continue
    echo "---- $f (last lines)"
    tail -n 15 "$f"
  done
}

# Every process of this cluster: the daemons by their pid, and what they
# started (slurmstepd, the jobs' scripts and xor-survey), which slurmd leaves
# running when it dies; those carry the cluster's SLURM_CONF in their
# environment.
cluster_processes() {
  local p words
  for p in /proc/[0-9]*; do
    [[ "${p#/proc/}" == "$$" ]] && continue
    mapfile -d '' words 2>/dev/null <"$p/environ" || continue
    [[ " ${words[*]} " == *" SLURM_CONF=$SLURM_CONF "* ]] && echo "${p#/proc/}"
  done
}

stop_cluster() {
  local pid round left=()
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Two seconds for the daemons to end their jobs, then SIGKILL to whatever
  # is left, until nothing is (a busy machine may take its time to reap).
  for round in $(seq 600); do
    mapfile -t left < <(cluster_processes)
    ((${#left[@]})) || break
    ((round >= 20)) && kill -KILL "${left[@]}" 2>/dev/null
    sleep 0.1
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  mapfile -t left < <(cluster_processes)
  if ((${#left[@]})); then
    echo "FAILED: processes left running: ${left[*]}"
    return 1
  fi
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  kill "$watchdog" 2>/dev/null
  stop_cluster || status=1
  if ((status == 0 || status == 77)) && [[ -z "${XOR_SLURM_TEST_KEEP:-}" ]]; then
    rm -rf "$scratch"
  else
    echo "scratch kept: $scratch"
  fi
  echo "took $(elapsed) s"
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

# Ports nothing on this machine listens on or uses now.
used_ports() {
  local _ local_address _rest
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ local_address _rest; do
    [[ "$local_address" == *:* ]] && echo $((16#${local_address##*:}))
  done | sort -u
}
free_port() {
  local port used
  used=$(used_ports)
  while :; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    grep -qx "$port" <<<"$used" || { echo "$port"; return; }
  done
}

start_cluster() {
  local ctld_port slurmd_port round
  ctld_port=$(free_port)
  slurmd_port=$(free_port)
  [[ "$ctld_port" == "$slurmd_port" ]] && return 1
  # cred_expire: how long a job's launch may take from slurmctld to slurmd
  # (a busy machine needs seconds), and how long a requeued job is held back
  # (that + 1 s; two minutes by default). MessageTimeout: room for daemons
  # that a busy machine lets answer late.
  cat >"$SLURM_CONF" <<EOF
ClusterName=xor-survey-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/munge.socket,cred_expire=10
MessageTimeout=30
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0,sched_interval=1
SlurmdParameters=config_overrides
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=localhost NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
  slurmctld -D -f "$SLURM_CONF" >>"$scratch/log/slurmctld.out" 2>&1 &
  pids+=($!)
  slurmd -D -N localhost -f "$SLURM_CONF" >>"$scratch/log/slurmd.out" 2>&1 &
  pids+=($!)
  # A minute: a node that is slow to come up on a busy machine is no reason
  # to skip.
  for round in $(seq 600); do
    [[ "$(scontrol show node localhost 2>/dev/null)" == *State=IDLE* ]] && return 0
    kill -0 "${pids[-2]}" "${pids[-1]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

step "starting munged and a one-node Slurm in $scratch"
dd if=/dev/urandom of="$scratch/key/munge.key" bs=1024 count=1 status=none
chmod 400 "$scratch/key/munge.key"
munged -F --key-file="$scratch/key/munge.key" --socket="$scratch/munge/munge.socket" \
  --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/log/munged.log" \
  --seed-file="$scratch/munge/munged.seed" >>"$scratch/log/munged.out" 2>&1 &
pids+=($!)
for round in $(seq 600); do
  [[ -S "$scratch/munge/munge.socket" ]] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
[[ -S "$scratch/munge/munge.socket" ]] || skip "munged did not start: $(tail -n 1 "$scratch/log/munged.out" "$scratch/log/munged.log" 2>/dev/null | tr '\n' ' ')"
started=
for _ in 1 2 3; do
  if start_cluster; then started=1; break; fi
  # A port taken in between, most likely: stop the daemons and try others.
  kill -TERM "${pids[@]:1}" 2>/dev/null
  wait "${pids[@]:1}" 2>/dev/null
  pids=("${pids[0]}")
done
[[ -n "$started" ]] || skip "slurmctld/slurmd did not bring the node up: $(grep -h -i -m 2 'error\|fatal' "$scratch"/log/slurm*.out "$scratch"/log/slurm*.log 2>/dev/null | tr '\n' ' ')"

# One line per job of ID (each task of an array): "JobId JobState ExitCode Reason".
job_states() {
  scontrol -o show job "$1" 2>/dev/null |
    awk '{ id = ""; state = ""; code = ""; reason = ""
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^JobState=/) state = substr($i, 10)
             if ($i ~ /^ExitCode=/) code = substr($i, 10)
             if ($i ~ /^Reason=/) reason = substr($i, 8)
             if ($i ~ /^JobId=/) id = substr($i, 7) }
           print id, state, code, reason }'
}
state_of() { scontrol -o show job "$1" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | head -n 1 | cut -d= -f2; }

# Waits (up to 300 s) until job ID is in one of STATES.
wait_state() {
  local id=$1 states=$2 state t0=$SECONDS
  while ((SECONDS - t0 < 300)); do
    state=$(state_of "$id")
    [[ " $states " == *" $state "* ]] && return 0
    sleep 0.2
  done
  fail "job $id is ${state:-gone}, not one of: $states (after 300 s)"
}

# The complete rows of a shard file (the column line and comments aside).
rows() {
  [[ -s "$1" ]] || { echo 0; return; }
  local n
  n=$(grep -c -v '^#' "$1")
  [[ -n "$(tail -c 1 "$1")" ]] && n=$((n - 1))
  echo $((n > 0 ? n - 1 : 0))
}

# The pid of the xor-survey writing FILE.
survey_pid() {
  local p words exe
  exe=$(readlink -f "$survey")
  for p in /proc/[0-9]*; do
    mapfile -d '' words 2>/dev/null <"$p/cmdline" || continue
    [[ " ${words[*]} " == *" $1 "* && "$(readlink "$p/exe" 2>/dev/null)" == "$exe" ]] && { echo "${p#/proc/}"; return; }
  done
}

# Sets pstate to the state letter of process PID (R, S, T for stopped, Z),
# empty once it is gone.
process_state() {
  local line=
  pstate=
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  line=${line##*) }
  pstate=${line%% *}
}

# Catches the xor-survey writing FILE part way: once FILE holds at least MIN
# complete rows, that xor-survey is left stopped (SIGSTOP), its pid in
# caught, for the test to requeue or kill its task. No race with the task's
# speed or the machine's load: the task is stopped whenever its file is
# looked at, and runs on between two looks only for the test's sleep, a
# small part of the 5 blocks it has left after its first.
catch_part_way() {
  local file=$1 min=$2 pid='' t0=$SECONDS
  caught=
  while ((SECONDS - t0 < 300)); do
    [[ -n "$pid" ]] || pid=$(survey_pid "$file")
    if [[ -n "$pid" ]]; then
      kill -STOP "$pid" 2>/dev/null || fail "the xor-survey writing $file ended before $min rows"
      # Stopped for certain (no write of its own under way) before the look.
      while process_state "$pid"; [[ "$pstate" != T ]]; do
        [[ -z "$pstate" || "$pstate" == Z || "$pstate" == X ]] &&
          fail "the xor-survey writing $file ended before $min rows ($(rows "$file") rows)"
        sleep 0.01
      done
      if (($(rows "$file") >= min)); then
        caught=$pid
        return 0
      fi
      kill -CONT "$pid"
    fi
    sleep 0.05
  done
  fail "$file did not reach $min rows (after 300 s)"
}

# Job ids out of the script's "array job N" and "merge job N" lines.
array_of() { sed -n 's/^array job \([0-9]*\):.*/\1/p' <<<"$1"; }
merge_of() { sed -n 's/^merge job \([0-9]*\):.*/\1/p' <<<"$1"; }

# Submits the survey into DIR, two CPUs and one thread a task (the merge
# job takes one): sets array and merge to the two jobs' ids.
submit() {
  local out
  out=$("$script" submit "$1" "$shards" "${settings[@]}" --threads 1 -- --cpus-per-task=2) || fail "submit: $out"
  echo "$out"
  array=$(array_of "$out")
  merge=$(merge_of "$out")
  [[ -n "$array" && -n "$merge" ]] || fail "no job ids in: $out"
}

# The settings: 4 shards of 6 blocks of 64 runs (xor-survey hands rows over a
# block at a time), each block some 0.3 s of CPU on one thread whatever the
# build: long enough for the test to find a task's xor-survey before it ends
# and to catch it after its first block, short enough for a slow build on a
# busy machine of two cores.
step "cluster up; sizing the runs"
# Three blocks on one thread at P passes: the passes for 0.3 s of CPU a
# block. CPU seconds, not the clock's: the other work on a busy machine
# stretches the clock, and would size runs that an idle one then ends in a
# flash. A slow build (sanitizers, the software extended type) is first
# timed at few passes.
passes_for_blocks() {
  local TIMEFORMAT='%3U %3S' cpu
  cpu=$({ time "$survey" --times 10:00:00.00..10:00:01.91 --passes "$1" --threads 1 >/dev/null 2>&1; } 2>&1) ||
    return 1
  awk -v p="$1" -v cpu="$cpu" 'BEGIN { split(cpu, t, " "); s = t[1] + t[2]
                                       print int(p * 3 * 0.3 / (s > 0.001 ? s : 0.001) / 100) * 100 }'
}
passes=$(passes_for_blocks 200) || fail "xor-survey does not run"
# Timed again at about those passes, where the start-up weighs little.
if ((passes > 200)); then
  passes=$(passes_for_blocks $((passes < 20000 ? passes : 20000))) || fail "xor-survey does not run"
fi
((passes >= 200)) || passes=200
((passes <= 20000)) || passes=20000
shards=4
settings=(--times 10:00:00.00..10:00:15.35 --passes "$passes")
echo "settings: ${settings[*]} in $shards shards of 384 runs"
"$survey" "${settings[@]}" --csv "$scratch/whole.csv" --plot "$scratch/whole.svg" >/dev/null ||
  fail "the unsharded run failed"
export XOR_SURVEY=$survey

same_as_whole() {
  cmp "$1/day.csv" "$scratch/whole.csv" || fail "$1/day.csv differs from the unsharded run"
  cmp "$1/day.svg" "$scratch/whole.svg" || fail "$1/day.svg differs from the unsharded run"
}

step "1: a clean survey, one task requeued while it runs"
a=$scratch/work/a
submit "$a"
cpus() { scontrol -o show job "$1" | grep -o 'CPUs/Task=[0-9]*' | head -n 1; }
[[ "$(cpus "$array")" == CPUs/Task=2 && "$(cpus "$merge")" == CPUs/Task=1 ]] ||
  fail "the jobs ask for $(cpus "$array") and $(cpus "$merge"), not 2 a task and 1 for the merge"
# Requeued with its xor-survey stopped: Slurm continues it (SIGCONT) and
# ends it (SIGTERM), and it stops in order, keeping its finished rows.
catch_part_way "$a/shard-3.csv" 64
[[ "$(state_of "${array}_3")" == RUNNING ]] || fail "task 3 is not running part way"
scontrol requeue "${array}_3" || fail "scontrol requeue ${array}_3"
wait_state "$merge" "COMPLETED FAILED CANCELLED"
[[ "$(state_of "$merge")" == COMPLETED ]] || fail "the merge job ended $(job_states "$merge")"
same_as_whole "$a"
grep -q "^shard 3/4: resuming after [1-9][0-9]* rows" "$a/log/shard-3.log" ||
  fail "the requeued task 3 did not resume: $(cat "$a/log/shard-3.log")"
grep "^shard 3/4: resuming" "$a/log/shard-3.log"
"$script" status "$a" | grep -q "^merged: " || fail "status does not say merged"

step "2: refusals, before anything is queued"
# The jobs Slurm holds, by id: one that ends meanwhile leaves the list, a
# job queued by a refused submission would join it.
squeue -h -o %i | sort >"$scratch/queue.before"
cp "$a/jobs" "$scratch/jobs.before"
if out=$("$script" submit "$a" "$shards" --times 10:00:00.00..10:00:15.35 --passes $((passes + 100)) 2>&1); then
  fail "a submission of other settings into $a was taken: $out"
fi
grep -q "other settings; nothing queued" <<<"$out" || fail "no clear refusal: $out"
if out=$("$script" submit "$a" 8 "${settings[@]}" 2>&1); then fail "another shard count was taken: $out"; fi
mkdir -p "$scratch/work/foreign"
cp "$a/shard-1.csv" "$scratch/work/foreign/shard-1.csv"
if out=$("$script" submit "$scratch/work/foreign" "$shards" "${settings[@]}" 2>&1); then
  fail "a folder of foreign shard files was taken: $out"
fi
if out=$("$script" submit "$scratch/work/bad" "$shards" --passes 0 2>&1); then fail "--passes 0 was taken: $out"; fi
grep -q "refuses the settings, nothing queued: .*--passes" <<<"$out" || fail "no clear refusal of --passes 0: $out"
queued_since=$(squeue -h -o %i | sort | comm -13 "$scratch/queue.before" -)
[[ -z "$queued_since" ]] || fail "a refused submission queued job $queued_since"
cmp -s "$a/jobs" "$scratch/jobs.before" || fail "a refused submission changed $a/jobs"

step "3: two tasks killed part way fail, the merge does not run; one requeued, one rerun, both resume"
b=$scratch/work/b
submit "$b"
declare -A kept
catch_part_way "$b/shard-2.csv" 64
pid2=$caught
catch_part_way "$b/shard-3.csv" 64
kill -KILL "$pid2" "$caught"
for k in 2 3; do
  wait_state "${array}_$k" "FAILED"
  read -r _ _ code _ <<<"$(job_states "${array}_$k")"
  [[ "$code" != 0:0 ]] || fail "Slurm recorded no failure for task $k"
  echo "task $k: FAILED, exit code $code"
  kept[$k]=$(rows "$b/shard-$k.csv")
  ((kept[$k] >= 64 && kept[$k] < 384)) || fail "shard $k kept ${kept[$k]} rows"
  # The file up to its last complete row, which the resumed task must keep.
  head -n "$(wc -l <"$b/shard-$k.csv")" "$b/shard-$k.csv" >"$scratch/shard-$k.kept"
done
for k in 1 4; do wait_state "${array}_$k" "COMPLETED"; done
wait_state "$merge" "CANCELLED"
[[ ! -e "$b/day.csv" ]] || fail "the merge ran on a partial set"
grep -q . "$b/log/merge.log" 2>/dev/null && fail "the merge job ran: $(cat "$b/log/merge.log")"
status_out=$("$script" status "$b") && fail "status says done: $status_out"
echo "$status_out"
for k in 2 3; do
  grep -q "^shard $k: not done, ${kept[$k]} rows kept" <<<"$status_out" || fail "status does not show shard $k's kept rows"
done
grep -q "^missing: shard 2 3;" <<<"$status_out" || fail "status does not name the missing shards"
grep -q "resume $b" <<<"$status_out" || fail "status does not say how to rerun"

scontrol requeue "${array}_2" || fail "scontrol requeue ${array}_2"
out=$("$script" resume "$b") || fail "resume: $out"
echo "$out"
grep -q "^array job [0-9]*: shards 3 of 4" <<<"$out" || fail "resume did not queue shard 3 alone: $out"
[[ "$(cpus "$(array_of "$out")")" == CPUs/Task=2 ]] || fail "resume did not keep the submission's sbatch options"
grep -q "^queued already: shards 2 (jobs ${array}_2)" <<<"$out" || fail "resume did not wait for the requeued task: $out"
merge=$(merge_of "$out")
wait_state "$merge" "COMPLETED FAILED CANCELLED"
[[ "$(state_of "$merge")" == COMPLETED ]] || fail "the merge job ended $(job_states "$merge")"
[[ "$(state_of "${array}_2")" == COMPLETED ]] || fail "the requeued task 2 ended $(job_states "${array}_2")"
for k in 2 3; do
  grep -q "^shard $k/4: resuming after ${kept[$k]} rows" "$b/log/shard-$k.log" ||
    fail "task $k did not resume after its ${kept[$k]} rows: $(cat "$b/log/shard-$k.log")"
  grep "^shard $k/4: resuming" "$b/log/shard-$k.log"
  cmp -n "$(stat -c %s "$scratch/shard-$k.kept")" "$scratch/shard-$k.kept" "$b/shard-$k.csv" ||
    fail "the resumed shard $k did not keep its rows as they were"
done
same_as_whole "$b"
"$script" status "$b" | grep -q "^merged: " || fail "status does not say merged"
step "passed"
