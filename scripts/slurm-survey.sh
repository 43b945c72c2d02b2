#!/bin/bash
# A survey on a Slurm cluster: one array task per shard, each running
# xor-survey --shard K/N into its own CSV in a shared folder (resuming that
# file when the task is requeued or run again), and a job after the array
# that merges the shards and draws the day map. The same file is the driver
# (submit, status, resume) and the jobs' script (task, merge): sbatch keeps
# a copy of it with each job.
#
# The folder records the survey's settings (file `settings`) and its last
# submission's --threads and sbatch options (`submitted`); a submission
# whose settings differ from the folder's, or into a folder holding shard
# files without them, is refused before anything is queued.
set -euo pipefail

me=slurm-survey.sh
# The driver as its user called it, for the commands it suggests.
driver=$0

usage() {
  cat <<'EOF'
Usage: slurm-survey.sh submit DIR N [SETTING...] [-- SBATCH-OPTION...]
       slurm-survey.sh resume DIR [-- SBATCH-OPTION...]
       slurm-survey.sh status DIR
Runs xor-survey on a Slurm cluster as N array tasks (sbatch --array), shard K
of N into DIR/shard-K.csv, then a job that merges them into DIR/day.csv and
draws DIR/day.svg once every task has ended well (--dependency=afterok).

  submit   queue the shards of DIR that are not done yet, and the merge;
           DIR (a folder every node sees) is made if need be
  resume   submit again with the settings DIR was first submitted with, and
           the --threads and sbatch options of its last submission unless
           others are given after --
  status   what each shard holds, the jobs still queued, and what to run next

N is at most the cluster's MaxArraySize less one (Slurm's default: 1000).

SETTING: xor-survey's --times FIRST..LAST or --seeds A..B, --passes P,
--threshold T, and --threads N (default: the task's --cpus-per-task). The
options after -- go to sbatch for every job (--partition, --time, --account,
--cpus-per-task, ...); the merge job asks for one CPU.

XOR_SURVEY names the xor-survey to run (default: the one on PATH); the nodes
must reach it under the same path. Logs: DIR/log/shard-K.log, DIR/log/merge.log.
Exit status: 0 when done (status: when the survey is merged); 1 when a job
or a shard failed or status finds work left; 2 for a bad argument or a
refused folder.
EOF
}

die() { echo "$me: $*" >&2; exit 2; }

# The settings of a survey as DIR/settings keeps them: the shard count, then
# xor-survey's options one word a line (--name=value split), --threads apart
# since it does not change the output.
settings=()
threads=
parse_settings() {
  while (($#)); do
    local name=$1 value
    case "$name" in
      --*=*) value=${name#*=}; name=${name%%=*}; shift ;;
      *) (($# >= 2)) || die "$name needs a value"; value=$2; shift 2 ;;
    esac
    case "$name" in
      --times | --seeds | --passes | --threshold) settings+=("$name" "$value") ;;
      --threads) threads=$value ;;
      --csv | --resume | --plot | --shard) die "$name is the script's own (files go into DIR, one shard a task)" ;;
      *) die "unknown setting '$name' (--times, --seeds, --passes, --threshold, --threads)" ;;
    esac
  done
}

# The complete lines of FILE that are no comment: the column line and the
# rows (a last line without its line end is a row cut off).
complete_lines() {
  [[ -s "$1" ]] || { echo 0; return; }
  local n
  n=$(grep -c -v '^#' "$1" || true)
  [[ -n "$(tail -c 1 "$1")" ]] && ((n > 0)) && n=$((n - 1))
  echo "$n"
}

shard_count() { head -n 1 "$1/settings"; }
saved_settings() { tail -n +2 "$1/settings"; }

# The survey's files in DIR: shard-K.txt (xor-survey's summary) is there
# once shard K has ended well.
shard_done() { [[ -f "$1/shard-$2.txt" && -f "$1/shard-$2.csv" ]]; }

# The folder's jobs that Slurm still has queued or running, one a line:
# "shard K JOBID STATE REASON" for an array task, "merge JOBID STATE REASON"
# for a merge job. DIR/jobs holds each submission's array and merge job ids.
queued_jobs() {
  [[ -s "$1/jobs" ]] || return 0
  local arrays merges
  arrays=$(awk 'NF == 2 { print $1 }' "$1/jobs" | paste -sd' ' -)
  merges=$(awk '{ print $NF }' "$1/jobs" | paste -sd' ' -)
  squeue -h -r -u "$(id -un)" -o '%F %K %i %T %r' 2>/dev/null |
    awk -v arrays=" $arrays " -v merges=" $merges " '
      index(arrays, " " $1 " ") { print "shard", $2, $1 "_" $2, $4, $5 }
      index(merges, " " $1 " ") { print "merge", $3, $4, $5 }'
}

# The most shards a submission takes: Slurm's array indices run below the
# cluster's MaxArraySize, 1001 where scontrol does not tell it (Slurm's
# default).
max_shards() {
  local size
  size=$(scontrol show config 2>/dev/null | awk '$1 == "MaxArraySize" && $2 == "=" { print $3 }') || true
  [[ "$size" =~ ^[1-9][0-9]{0,8}$ ]] || size=1001
  echo $((size - 1))
}

survey_binary() {
  local survey=${XOR_SURVEY:-xor-survey}
  if [[ "$survey" != */* ]]; then
    survey=$(command -v "$survey") || die "xor-survey is not on PATH (or set XOR_SURVEY)"
  fi
  [[ -x "$survey" ]] || die "'$survey' is no program"
  (cd "$(dirname "$survey")" && echo "$PWD/$(basename "$survey")")
}

# The settings as xor-survey takes them, checked here rather than by every
# task: it reads its arguments before its files, so resuming a file that is
# not there fails on that file only when the arguments are good.
check_settings() {
  local probe message
  probe=$(mktemp -u "${TMPDIR:-/tmp}/slurm-survey-probe.XXXXXX")
  message=$("$1" ${settings[@]+"${settings[@]}"} ${threads:+--threads "$threads"} --shard "1/$2" \
    --resume "$probe" 2>&1 >/dev/null) && die "xor-survey took a file that is not there: $probe"
  [[ "$message" == *"$probe"* ]] || die "xor-survey refuses the settings, nothing queued: $message"
}

cmd_submit() {
  local dir=$1 n=$2
  shift 2
  local sbatch_options=() words=()
  while (($#)); do
    if [[ "$1" == -- ]]; then shift; sbatch_options=("$@"); break; fi
    words+=("$1"); shift
  done
  parse_settings ${words[@]+"${words[@]}"}
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a whole number of shards, at least 1: '$n'"
  local most
  most=$(max_shards)
  ((${#n} <= 9 && n <= most)) ||
    die "N must be at most $most shards: array indices stay below the cluster's MaxArraySize, $((most + 1)): '$n'"
  [[ -z "$threads" || "$threads" =~ ^[1-9][0-9]*$ ]] || die "--threads must be a whole number, at least 1: '$threads'"
  command -v sbatch >/dev/null || die "sbatch not found: run this where Slurm's commands are"
  local survey
  survey=$(survey_binary)
  check_settings "$survey" "$n"
  mkdir -p "$dir/log"
  dir=$(cd "$dir" && pwd)

  # The settings this submission would run, against those of the folder.
  local wanted
  wanted=$(printf '%s\n' "$n" ${settings[@]+"${settings[@]}"})
  if [[ -f "$dir/settings" ]]; then
    if [[ "$(cat "$dir/settings")" != "$wanted" ]]; then
      {
        echo "$me: $dir holds a survey of other settings; nothing queued"
        echo "  the folder's: $(shard_count "$dir") shards $(saved_settings "$dir" | paste -sd' ' -)"
        echo "  asked for:    $n shards ${settings[*]-}"
        echo "  use another folder, or '$driver resume $dir' to finish the folder's own"
      } >&2
      exit 2
    fi
  elif compgen -G "$dir/shard-*.csv" >/dev/null; then
    die "$dir holds shard files of a survey this script did not start; nothing queued"
  fi
  # Shards still queued from an earlier submission (a task requeued, say)
  # are waited for, not queued again; a merge still queued is refused.
  local queued
  queued=$(queued_jobs "$dir")
  if grep -q '^merge ' <<<"$queued"; then
    {
      echo "$me: a merge job of $dir is still queued or running; nothing queued"
      grep '^merge ' <<<"$queued" | sed 's/^/  /'
      echo "  wait for it (squeue, '$driver status $dir') or scancel it"
    } >&2
    exit 2
  fi
  local fresh=
  if [[ ! -f "$dir/settings" ]]; then
    echo "$wanted" >"$dir/settings"
    fresh=1
  fi

  local todo=() after=() waiting=() k job
  for ((k = 1; k <= n; k++)); do
    shard_done "$dir" "$k" && continue
    job=$(awk -v k="$k" '$1 == "shard" && $2 == k { print $3; exit }' <<<"$queued")
    if [[ -n "$job" ]]; then after+=("$job"); waiting+=("$k"); else todo+=("$k"); fi
  done
  local self
  self=$(cd "$(dirname "$0")" && echo "$PWD/$(basename "$0")")
  local array='' merge
  if ((${#todo[@]})); then
    if ! array=$(sbatch --parsable --job-name=xor-survey --requeue --open-mode=append \
      --array="$(IFS=,; echo "${todo[*]}")" --output="$dir/log/shard-%a.log" \
      ${sbatch_options[@]+"${sbatch_options[@]}"} "$self" task "$dir" "$survey" "$threads"); then
      [[ -n "$fresh" ]] && rm -f "$dir/settings"
      echo "$me: sbatch refused the array; nothing queued" >&2
      exit 1
    fi
    array=${array%%;*}
    after+=("$array")
  fi
  local dependency=
  ((${#after[@]})) && dependency=afterok:$(IFS=:; echo "${after[*]}")
  if ! merge=$(sbatch --parsable --job-name=xor-survey-merge --open-mode=append \
    --output="$dir/log/merge.log" ${dependency:+--dependency=$dependency --kill-on-invalid-dep=yes} \
    ${sbatch_options[@]+"${sbatch_options[@]}"} --ntasks=1 --cpus-per-task=1 \
    "$self" merge "$dir" "$survey"); then
    [[ -n "$array" ]] && scancel "$array"
    [[ -n "$fresh" ]] && rm -f "$dir/settings"
    echo "$me: sbatch refused the merge job; the array was cancelled" >&2
    exit 1
  fi
  merge=${merge%%;*}
  echo "${array:+$array }$merge" >>"$dir/jobs"
  # What resume takes again when given nothing: --threads, then sbatch's options.
  printf '%s\n' "$threads" ${sbatch_options[@]+"${sbatch_options[@]}"} >"$dir/submitted"
  if [[ -n "$array" ]]; then
    echo "array job $array: shards ${todo[*]} of $n into $dir/shard-K.csv (logs $dir/log/shard-K.log)"
  fi
  ((${#waiting[@]})) && echo "queued already: shards ${waiting[*]} (jobs ${after[*]:0:${#waiting[@]}})"
  ((${#after[@]})) || echo "every shard is done already"
  echo "merge job $merge: $dir/day.csv and $dir/day.svg (log $dir/log/merge.log)"
  echo "watch: squeue -j ${array:+$array,}$merge, or $driver status $dir"
}

cmd_resume() {
  local dir=$1
  shift
  [[ -f "$dir/settings" ]] || die "$dir holds no survey submitted by this script"
  local saved=() last=()
  mapfile -t saved < <(saved_settings "$dir")
  if (($# == 0)) && [[ -f "$dir/submitted" ]]; then
    mapfile -t last <"$dir/submitted"
    [[ -n "${last[0]}" ]] && saved+=(--threads "${last[0]}")
    set -- -- "${last[@]:1}"
  fi
  cmd_submit "$dir" "$(shard_count "$dir")" ${saved[@]+"${saved[@]}"} "$@"
}

cmd_status() {
  local dir=$1
  [[ -f "$dir/settings" ]] || die "$dir holds no survey submitted by this script"
  local n k left=()
  n=$(shard_count "$dir")
  echo "survey: $n shards $(saved_settings "$dir" | paste -sd' ' -)"
  for ((k = 1; k <= n; k++)); do
    local f=$dir/shard-$k.csv
    if shard_done "$dir" "$k"; then
      echo "shard $k: done, $(($(complete_lines "$f") - 1)) rows"
    elif [[ -f "$f" ]]; then
      local lines
      lines=$(complete_lines "$f")
      echo "shard $k: not done, $((lines > 0 ? lines - 1 : 0)) rows kept"
      left+=("$k")
    else
      echo "shard $k: not started"
      left+=("$k")
    fi
  done
  local queued
  queued=$(queued_jobs "$dir")
  [[ -n "$queued" ]] && echo "queued or running:" && echo "$queued" | sed 's/^/  /'
  if ((${#left[@]} == 0)) && [[ -f "$dir/day.csv" && -z "$queued" ]]; then
    echo "merged: $dir/day.csv, $dir/day.svg"
    return 0
  fi
  if ! grep -q '^merge ' <<<"$queued"; then
    if ((${#left[@]})); then
      echo "missing: shard ${left[*]}; see $dir/log/shard-K.log, then rerun them (each resumes its rows) and merge:"
    else
      echo "not merged (see $dir/log/merge.log); merge with:"
    fi
    echo "  $driver resume $dir [-- SBATCH-OPTION...]"
  fi
  return 1
}

# Slurm runs these two: one shard, and the merge.
cmd_task() {
  local dir=$1 survey=$2 threads=$3
  local k=${SLURM_ARRAY_TASK_ID:?run by Slurm as an array task}
  local n saved=()
  n=$(shard_count "$dir")
  mapfile -t saved < <(saved_settings "$dir")
  [[ -n "$threads" ]] || threads=${SLURM_CPUS_PER_TASK:-}
  local f=$dir/shard-$k.csv how=--csv
  # A file with its column line resumes after its last complete row; one
  # cut off inside its header starts again.
  if [[ -f "$f" ]] && (($(complete_lines "$f") >= 1)); then
    how=--resume
    echo "shard $k/$n: resuming after $(($(complete_lines "$f") - 1)) rows (restart ${SLURM_RESTART_COUNT:-0}, $(date -u +%FT%TZ))"
  else
    echo "shard $k/$n: starting (restart ${SLURM_RESTART_COUNT:-0}, $(date -u +%FT%TZ))"
  fi
  rm -f "$dir/shard-$k.txt"
  local status=0
  "$survey" ${saved[@]+"${saved[@]}"} ${threads:+--threads "$threads"} --shard "$k/$n" "$how" "$f" \
    >"$dir/shard-$k.txt.part" || status=$?
  if ((status != 0)); then
    echo "shard $k/$n: xor-survey ended with exit code $status; $(($(complete_lines "$f") - 1)) rows kept"
    exit "$status"
  fi
  mv "$dir/shard-$k.txt.part" "$dir/shard-$k.txt"
  cat "$dir/shard-$k.txt"
}

cmd_merge() {
  local dir=$1 survey=$2
  local n k shards=() missing=()
  n=$(shard_count "$dir")
  for ((k = 1; k <= n; k++)); do
    shard_done "$dir" "$k" || missing+=("$k")
    shards+=("$dir/shard-$k.csv")
  done
  if ((${#missing[@]})); then
    echo "merge: shard ${missing[*]} not done; rerun them with: $me resume $dir" >&2
    exit 1
  fi
  "$survey" merge --csv "$dir/day.csv" --plot "$dir/day.svg" "${shards[@]}"
  echo "merged: $dir/day.csv, $dir/day.svg"
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  submit) (($# >= 3)) || { usage >&2; exit 2; }; shift; cmd_submit "$@" ;;
  resume) (($# >= 2)) || { usage >&2; exit 2; }; shift; dir=$1; shift
    [[ $# -eq 0 || "$1" == -- ]] || die "resume takes the folder's own settings; only sbatch options after --"
    cmd_resume "$dir" "$@" ;;
  status) (($# == 2)) || { usage >&2; exit 2; }; cmd_status "$2" ;;
  task) (($# == 4)) || exit 2; cmd_task "$2" "$3" "$4" ;;
  merge) (($# == 3)) || exit 2; cmd_merge "$2" "$3" ;;
  *) usage >&2; exit 2 ;;
esac
