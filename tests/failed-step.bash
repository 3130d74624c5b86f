# Sourced by the bash scripts that run steps (bench/startup, man/check,
# packaging/check, packaging/release, .ci/run, .ci/checks), after
# set -Eeuo pipefail: a command that fails and so stops the script ends it
# with status 1 (2 is a refusal's own), named once, by what bash knows
# where it stopped:
#
#   SCRIPT: failed (status N) at line L: LINE
#   SCRIPT: failed (statuses 1 0) at line L: LINE     (a pipeline)
#
# L is $LINENO there, and LINE the script's own line L, as it is written:
# for a command of several lines, bash gives one of them (for a pipeline,
# the line where it ends). The statuses are bash's PIPESTATUS. A subshell, a
# command substitution or a pipeline's group that fails names nothing: the
# shell around it names its own line, where it stops. A wrapper that runs a
# step and names that step itself (packaging/release's quietly) calls
# failed_step with the step's words.

# The script's path, taken before any cd.
failed_step_path=$(realpath "$0")
failed_step_script=$(realpath --relative-to="$(dirname "${BASH_SOURCE[0]}")/.." "$failed_step_path")

failed_step() { # status line pipestatus [command]
  { set +x; } 2>/dev/null # what this does is no step of the script's
  ((BASH_SUBSHELL == 0)) || exit "$1"
  local what=${4-}
  if [[ -z $what ]]; then
    what=$(sed -n "$2{p;q}" "$failed_step_path") || what="(line $2 of $failed_step_path cannot be read)"
    what=${what#"${what%%[![:space:]]*}"}
  fi
  # After [[ ]] or (( )) PIPESTATUS still holds the pipeline before: it is
  # this failure's only where its last failed status is this one.
  local statuses=$3 last_failed=0 each
  for each in $statuses; do
    ((each == 0)) || last_failed=$each
  done
  if [[ $statuses == *' '* && $last_failed == "$1" ]]; then
    echo "$failed_step_script: failed (statuses $statuses) at line $2: $what" >&2
  else
    echo "$failed_step_script: failed (status $1) at line $2: $what" >&2
  fi
  exit 1
}
trap 'failed_step "$?" "$LINENO" "${PIPESTATUS[*]}"' ERR
