# Sourced (as BASH_ENV) by the bash that runs one command of .ci/run: when
# that command is done, every process that it started in the background (a
# job, a coprocess) is waited for, and one that failed fails the command,
# named with its status. A command's line may start one however it is
# written; it is what ran that tells, not the line's words.
#
# bash keeps the status of each process that it started in the background,
# for `wait PID`, also once the job table has let the job go: what is
# needed is each one's PID. $! holds the last one started, so a DEBUG trap
# notes it before each command, and the EXIT trap at the end. A subshell
# started in the background, `( … ) &`, need not be followed by a command
# of this shell before the next one starts: the subshell's own DEBUG trap
# (set -T passes it on) notes its PID, and the $! it was started with, in a
# file that every shell of the command shares (a deleted file, held open).
unset BASH_ENV # the scripts that the command runs are not to source this
background_file=$(mktemp)
exec {background_fd}<>"$background_file"
rm -- "$background_file"
set -T
note_background() {
  if [[ $BASHPID == "$$" ]]; then
    [[ ${!-} != "${background_noted-}" ]] || return 0
    background_noted=$!
    echo "$!" >&"$background_fd"
  elif [[ $BASHPID != "${background_noted-}" ]]; then
    background_noted=$BASHPID # the subshell's first command: noted once
    echo "$BASHPID ${!-}" >&"$background_fd"
  fi
}
trap note_background DEBUG
wait_for_background() {
  local status=$? pid job_status messages
  trap - DEBUG
  echo "${!-}" >&"$background_fd"
  messages=$(mktemp)
  # Each PID once; one that is not this shell's child (a subshell that ran
  # in the foreground, a process that a subshell started) is no concern of
  # its: wait says so, where a child's own status could be 127 too.
  local -A waited=()
  for pid in $(tr ' ' '\n' </proc/self/fd/"$background_fd"); do
    [[ -z ${waited[$pid]-} ]] || continue
    waited[$pid]=1
    job_status=0
    wait "$pid" 2>"$messages" || job_status=$?
    if ((job_status == 127)) && [[ -s $messages ]]; then
      continue
    fi
    if ((job_status != 0)); then
      echo ".ci/run: the command started process $pid in the background, and it failed (status $job_status)"
      status=1
    fi
  done
  rm -f -- "$messages"
  exit "$status"
}
trap wait_for_background EXIT
