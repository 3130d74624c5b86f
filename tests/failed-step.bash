# Sourced by the bash scripts that run steps (bench/startup, man/check,
# packaging/check, packaging/release), after set -Eeuo pipefail: a step
# that fails ends the script with status 1 (2 is a refusal's own), named
# once, with its own status:
#
#   SCRIPT: failed (status N) at line L: COMMAND
#
# For a command in a function, the line also names the function and the
# line that called it ("at line L in tarball, called at line M"). A
# pipeline that fails is named by the statuses that bash kept of its
# commands, and by the script's own lines that hold it, as they are
# written:
#
#   SCRIPT: failed in a pipeline (statuses 1 0) at line L: LINE
#   SCRIPT: failed in a pipeline (statuses 1 0) at lines L-M:
#     LINE
#     …
#
# bash tells the trap the line and the words of a pipeline's last command
# only, so a DEBUG trap notes the line of each command as it starts: a
# pipeline of N commands begins at the line of the Nth-last (a command that
# is a subshell or a group runs its commands in a shell of its own, and the
# lines shown then begin before the pipeline does).
#
# The innermost shell that sees the failure names it, and leaves a mark in
# a file that every shell of the script shares (a deleted file, held open):
# the shells around it (a subshell's parent, a command substitution's) see
# only that the subshell failed, and end with 1 without a word. A wrapper
# that runs a step and names it itself (packaging/release's quietly) calls
# failed_step with that step's own words, and is listed in
# failed_step_wrappers, so that its frame is not named.

# The script, found by $0 while the directory it was started in is still
# the current one: source this before any cd.
failed_step_path=$(realpath "$0")
failed_step_script=$(realpath --relative-to="$(dirname "${BASH_SOURCE[0]}")/.." "$failed_step_path")
failed_step_mark=$(mktemp)
exec {failed_step_fd}>"$failed_step_mark"
rm -- "$failed_step_mark"
failed_step_wrappers=()

# The lines of the last commands that this shell started, a ring of them;
# set -T gives functions, subshells and command substitutions the trap too,
# and failed_step's own commands are not noted. bash runs the trap once
# more, at the failed command's line, before the ERR trap.
set -T
failed_step_lines=()
failed_step_started=0
trap '[[ ${FUNCNAME[0]-} == failed_step ]] || failed_step_lines[failed_step_started++ % 64]=$LINENO' DEBUG

failed_step() { # status line command [pipeline-statuses]
  local statuses=${4:-$1}
  if [[ ! -s /proc/self/fd/$failed_step_fd ]]; then
    printf x >&"$failed_step_fd"
    local frames="" depth frame wrapper report
    for ((depth = 1; depth < ${#FUNCNAME[@]} - 1; depth++)); do
      frame=${FUNCNAME[depth]}
      for wrapper in "${failed_step_wrappers[@]}"; do
        [[ $frame != "$wrapper" ]] || continue 2
      done
      frames+=" in $frame, called at line ${BASH_LINENO[depth]}"
    done
    report="failed (status $1) at line $2$frames: $3"
    # PIPESTATUS is a pipeline's when it has more than one status, and its
    # last that is not 0 is the failure's (pipefail). [[ ]] and (( )) leave
    # it as the pipeline before them set it.
    local count=0 last_failed="" each
    for each in $statuses; do
      count=$((count + 1))
      ((each == 0)) || last_failed=$each
    done
    if ((count > 1)) && [[ $last_failed == "$1" && $3 != '[['* && $3 != '(('* ]]; then
      local first=$2 nth=$((failed_step_started - 1 - count))
      if ((nth >= 0 && failed_step_started - nth <= 64)); then
        first=${failed_step_lines[nth % 64]}
        ((first <= $2)) || first=$2
      fi
      local text
      # The script's own lines, as they are written.
      mapfile -t -s $((first - 1)) -n $(($2 - first + 1)) text <"$failed_step_path"
      report="failed in a pipeline (statuses $statuses)"
      if ((first == $2)); then
        report+=" at line $2$frames: ${text[0]#"${text[0]%%[![:space:]]*}"}"
      else
        report+=" at lines $first-$2$frames:"
        for each in "${text[@]}"; do
          report+=$'\n'"  $each"
        done
      fi
    fi
    echo "$failed_step_script: $report" >&2
  fi
  exit 1
}
trap 'failed_step $? $LINENO "$BASH_COMMAND" "${PIPESTATUS[*]}"' ERR
