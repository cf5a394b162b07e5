# wintrope-job-status
exec </dev/null
set -eu
# launcher values
# Reads the setup job's state: the unit's ActiveState, the phase (an empty
# line when there is none yet), then the tail of the job's log.
systemctl show -p ActiveState --value "$unit.service"
phase=$(cat "$work/phase" 2>/dev/null || true)
printf '%s\n' "$phase"
if [ -f "$work/setup.log" ]; then
  tail -c 24000 "$work/setup.log"
fi
