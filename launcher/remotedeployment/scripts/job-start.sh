# wintrope-job-start
exec </dev/null
set -eu
# launcher values
# Starts the setup job unless it runs already. The unit is transient and
# root-owned, so the installation goes on whatever happens to the connection.
[ -d /var/lib/wintrope-launcher ] || mkdir -m 0700 /var/lib/wintrope-launcher
[ -d "$work" ] || mkdir -m 0700 "$work"
exec 9>/var/lib/wintrope-launcher/start.lock
flock -w 2 9
state=$(systemctl show -p ActiveState --value "$unit.service")
case $state in
  active | activating) exit 0 ;;
  failed) exit 1 ;;
esac
base64 -d >"$work/install.sh.tmp" <<'WINTROPE_INSTALL_SCRIPT'
# install script
WINTROPE_INSTALL_SCRIPT
chmod 0700 "$work/install.sh.tmp"
mv -f "$work/install.sh.tmp" "$work/install.sh"
# Never collected when it ends: a failed unit must stay "failed", or the
# launcher would start a failing installation again and again.
systemd-run --unit="$unit" --no-block -p Type=oneshot -p RemainAfterExit=yes -p TimeoutStartSec=30min \
  /bin/bash "$work/install.sh"
# The start is queued, not waited for. Wait the moment it takes to begin, so
# that the next status read never takes a queued job for a stopped one.
tries=0
while [ "$(systemctl show -p ActiveState --value "$unit.service")" = inactive ] && [ "$tries" -lt 50 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
