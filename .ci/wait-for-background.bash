# Sourced (as BASH_ENV) by the bash that runs one command of .ci/run: when
# that command is done, whatever it started in the background (a job, a
# coprocess) is waited for, and a job that failed fails the command, named
# with its status. A command's line may start one however it is written; it
# is what ran that tells, not the line's words.
unset BASH_ENV # the scripts that the command runs are not to source this
wait_for_background() {
  local status=$? started pid job_status job what
  started=$(jobs -l) # "[1]+ PID STATE COMMAND", a line a job
  while wait -n -p pid; job_status=$?; ((job_status != 127)) || [[ -n ${pid:-} ]]; do
    if ((job_status != 0)); then
      what="process $pid"
      while IFS= read -r job; do
        [[ ! $job =~ ^\[[0-9]+\][-+\ ]+$pid\ +[^\ ]+(\ [0-9]+)?\ +(.*)$ ]] || what=${BASH_REMATCH[2]}
      done <<<"$started"
      echo ".ci/run: the command started \`$what\` in the background, and it failed (status $job_status)"
      status=1
    fi
    pid=
  done
  exit "$status"
}
trap wait_for_background EXIT
