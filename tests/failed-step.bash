# Sourced by the bash scripts that run steps (bench/startup, man/check,
# packaging/check, packaging/release), after set -Eeuo pipefail: a step
# that fails ends the script with status 1 (2 is a refusal's own), named
# once, with its own status:
#
#   SCRIPT: failed (status N) at line L: COMMAND
#
# For a command in a function, the line also names the function and the
# line that called it ("at line L in tarball, called at line M"). bash tells
# the trap only a pipeline's last command, which need not be the one that
# failed: a pipeline is named whole, from the script's text, with each of
# its commands' statuses ("a pipeline (statuses 1 0) at line L: …"), also
# where it is written over several lines (L is then its last).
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

failed_step() { # status line command [pipeline-statuses]
  local statuses=${4:-$1}
  if [[ ! -s /proc/self/fd/$failed_step_fd ]]; then
    printf x >&"$failed_step_fd"
    local where="line $2" depth frame wrapper what="failed (status $1)"
    for ((depth = 1; depth < ${#FUNCNAME[@]} - 1; depth++)); do
      frame=${FUNCNAME[depth]}
      for wrapper in "${failed_step_wrappers[@]}"; do
        [[ $frame != "$wrapper" ]] || continue 2
      done
      where+=" in $frame, called at line ${BASH_LINENO[depth]}"
    done
    # PIPESTATUS is a pipeline's when it has more than one status, and its
    # last that is not 0 is the failure's (pipefail). But [[ ]] and (( ))
    # leave it as the pipeline before them set it: the script's text tells a
    # pipeline, the command that the trap was told standing after a |. A
    # pipeline may begin on a line before the trap's, which ends with the |.
    local command=$3 last_failed="" each
    for each in $statuses; do
      ((each == 0)) || last_failed=$each
    done
    if [[ $statuses == *' '* && $last_failed == "$1" ]]; then
      local text
      text=$(awk -v last="$2" '{ sub(/^[[:space:]]+/, ""); sub(/[[:space:]]+$/, "") }
        NR < last { if (/\|$/ && !/\|\|$/) joined = joined $0 " "; else joined = "" }
        NR == last { print joined $0; exit }' "$failed_step_path")
      # The trap is told the command as bash prints it, spaced its own way
      # (`>"$x"` as `> "$x"`): the two are compared without white space.
      local bare_text=${text//[[:space:]]/} bare_command=${3//[[:space:]]/}
      local before=${bare_text%"$bare_command"*}
      if [[ $before != "$bare_text" && $before =~ (^|[^|])\|$ ]]; then
        what="failed in a pipeline (statuses $statuses)"
        command=$text
      fi
    fi
    echo "$failed_step_script: $what at $where: $command" >&2
  fi
  exit 1
}
trap 'failed_step $? $LINENO "$BASH_COMMAND" "${PIPESTATUS[*]}"' ERR
