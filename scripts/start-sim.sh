# Starts the simulated appliance for one script run. Source it from a bash
# script running with set -euo pipefail, with $build naming the build
# directory (and $sim_bin naming another simulator program, $sim_args an
# array of its further arguments, $sim_wait how many tenths of a second it
# may take to start, if wanted). It sets:
#   work     a private temporary folder, removed on exit; the run's API key is
#            in $work/api-key
#   sim_pid  the simulator's process, stopped on exit
#   url, ca  where the simulator listens and the CA file that signs its
#            certificate
# and leaves umask 077 in force. The simulator runs until the script exits.
work=$(mktemp -d)
sim_pid=
trap '[ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A fresh API key for this run only, in a file only we can read.
umask 077
openssl rand -hex 32 > "$work/api-key"

mkfifo "$work/sim-stdin"
"${sim_bin:-$build/sim/velmora-sim}" --api-key-file "$work/api-key" ${sim_args[@]+"${sim_args[@]}"} \
  < "$work/sim-stdin" > "$work/sim.out" &
sim_pid=$!
exec 3> "$work/sim-stdin"   # the simulator runs until this closes
for _ in $(seq "${sim_wait:-100}"); do
  grep -q '^url ' "$work/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "the simulated appliance stopped" >&2; exit 1; }
  sleep 0.1
done
url=$(sed -n 's/^url //p' "$work/sim.out")
ca=$(sed -n 's/^ca //p' "$work/sim.out")
[ -n "$url" ] || { echo "the simulated appliance did not start" >&2; exit 1; }
