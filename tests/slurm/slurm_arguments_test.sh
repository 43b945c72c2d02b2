#!/bin/bash
# scripts/slurm-survey.sh's shard count without a cluster: N that is no
# whole number, 0, or beyond the array indices Slurm takes (below the
# cluster's MaxArraySize as scontrol tells it, else below Slurm's default
# 1001) is refused in one line, exit 2, before anything is made or queued.
# scontrol and sbatch are stand-ins of the test's own, first on PATH.
#
# Usage: slurm_arguments_test.sh SLURM-SURVEY-SCRIPT
set -uo pipefail
script=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/xor-slurm-args.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# A cluster whose MaxArraySize is 5, and one whose controller answers not.
mkdir -p "$scratch/small" "$scratch/silent"
printf '#!/bin/sh\necho "MaxArraySize            = 5"\necho "MaxJobCount             = 10000"\n' >"$scratch/small/scontrol"
printf '#!/bin/sh\necho "scontrol: error: no controller" >&2\nexit 1\n' >"$scratch/silent/scontrol"
for d in small silent; do
  printf '#!/bin/sh\necho "sbatch: not to be called" >&2\nexit 1\n' >"$scratch/$d/sbatch"
  chmod +x "$scratch/$d/scontrol" "$scratch/$d/sbatch"
done

# cluster N: refused ("refused TEXT") or taken past the count, up to the
# missing xor-survey ("taken").
while read -r cluster n want text; do
  out=$(PATH=$scratch/$cluster:$PATH XOR_SURVEY=$scratch/no-survey bash "$script" submit "$scratch/dir" "$n" 2>&1)
  status=$?
  lines=$(wc -l <<<"$out")
  case "$want" in
    refused) [[ $status -eq 2 && $lines -eq 1 && "$out" == *"$text"* && "$out" == *"'$n'"* ]] ||
      fail "N=$n on $cluster: want one line with '$text', exit 2; got $status: $out" ;;
    taken) [[ $status -eq 2 && "$out" == *"no-survey' is no program"* ]] ||
      fail "N=$n on $cluster: want the count taken; got $status: $out" ;;
  esac
  [[ -e "$scratch/dir" ]] && fail "N=$n on $cluster: the folder was made" && rm -rf "$scratch/dir"
done <<'CASES'
small 4 taken
small 5 refused at most 4 shards
small 1000 refused at most 4 shards
silent 1000 taken
silent 1001 refused at most 1000 shards
silent 99999999999999999999 refused at most 1000 shards
silent 0 refused a whole number of shards, at least 1
silent 3x refused a whole number of shards, at least 1
silent -2 refused a whole number of shards, at least 1
CASES
((failed == 0)) && echo "slurm-survey.sh: shard counts checked"
exit "$failed"
