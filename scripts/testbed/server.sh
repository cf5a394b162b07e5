#!/usr/bin/env bash
# The server test host: a Linux server as the launcher meets it, for the tests
# of setting Wintrope up over SSH. One podman container (runc) with systemd as
# its first process, on a copy-on-write overlay of this machine's root (less
# the folders the launcher makes on a server), with a network namespace of
# its own (nothing leaves it): Ubuntu's os-release, a
# machine id, Debian's dockerd (vfs, no default ulimits, an empty data folder
# of its own) with a version shim in front of its client, docker-registry on
# the server's own 127.0.0.1:5000 holding the test images, a cloud-init
# stand-in, and test users whose names start with "wts-":
#
#   root      signs in with the key keys/client
#   wts-sudo  signs in with a password; sudo asks for that password
#   wts-nopw  signs in with the key keys/client; sudo without a password
#
# SSH reaches it through a relay on this machine's 127.0.0.1:<port>, which
# runs one real sshd per connection inside the server's namespaces.
#
#   server.sh up                  removes what an earlier run left and starts
#                                 the server afresh (users, images, relay)
#   server.sh down                removes the container, the relay and the
#                                 state (idempotent)
#   (up and down hold the server for one test run at a time: another run's
#   up or down waits until this run's down; see bed_claim in common.sh)
#   server.sh relay stop|start    stops (connections refused) or starts the
#                                 relay's listener; open connections stay
#   server.sh pause|resume        stops (SIGSTOP) or continues every process
#                                 that serves a connection: the server hangs
#                                 with TCP open
#   server.sh cut                 kills them: the connections drop
#   server.sh accepted            prints how many connections the relay took
#   server.sh exec CMD...         runs CMD as root inside the server
#   server.sh os-release ID VERSION [CODENAME]
#                                 writes /etc/os-release (a regular file)
#   server.sh machine-id TEXT     writes /etc/machine-id as given
#   server.sh shim on|off         the docker client in front: the version shim
#                                 (engine 28.0.0) or the real client
#   server.sh cloud-init CODE|hold
#                                 what "cloud-init status --wait" answers
#   server.sh apt-repo            makes Docker missing and serves Docker's
#                                 package repository for Ubuntu inside the
#                                 server (see server/apt-repo.sh)
#   server.sh host-key change|restore
#                                 gives the server's sshd new host keys, or
#                                 its own back (new connections see them)
#   server.sh created LOGIN_KEY   makes the server one a cloud provider
#                                 created: root signs in with the public key
#                                 line LOGIN_KEY alone, and the Ed25519
#                                 private key on standard input is the sshd's
#                                 only host key, as its cloud-init makes it
#   server.sh tunnel-service start|stop
#                                 the tunnel tests' service
#                                 (testdata/tunnel_service.py) on the
#                                 server's 127.0.0.1:8787, or none there
#   server.sh reset               puts the server back as "up" left it:
#                                 removes what a setup made, and restores the
#                                 files and controls above
#
# The tests read the state folder ($testbed_state/server, or server-ui): server.json (the
# container, the relay's port, the host keys' public lines, the test images
# by name as repository@digest and image ID, the users), keys/client, and
# the users' passwords in passwords (test accounts only).
set -euo pipefail
say_as=server
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"

# Two hosts of this kind run side by side, each with its own container,
# state, lock and relay ports: "server" for the server tests and "server-ui"
# for the browser flows, chosen by WL_SERVER_HOST. The relay's connections
# are found by their sshd log's path, so neither host's path is a part of the
# other's.
host=${WL_SERVER_HOST:-server}
case $host in
  server)
    ports=(22320 22420)
    sshd_log=/var/log/wintrope-test-sshd.log
    ;;
  server-ui)
    ports=(22420 22520)
    sshd_log=/var/log/wintrope-test-ui-sshd.log
    ;;
  *) die "no server test host \"$host\" (WL_SERVER_HOST is server or server-ui)" ;;
esac
state=$testbed_state/$host
name=wintrope-test-$host
# Inside the server: the saved docker clients.
libexec=/usr/libexec/test
sshd_config=/etc/ssh/wintrope-test/sshd_config
repo=127.0.0.1:5000/wintrope/headless
users=(wts-sudo wts-nopw)
# Where Wintrope listens on a server, and the tunnel tests' service too.
tunnel_port=8787
# The default identity of the server, which reset restores.
default_os=(ubuntu 24.04)

# Podman's warnings about this machine's read-only net_cls hierarchy are noise.
# The lock (fd 8) must not live on in conmon, which outlives the call.
pm() { podman --log-level=error "$@" 8>&-; }

# One change of the server at a time; separate from the Docker test bed's lock.
server_lock() {
  exec 8>"$testbed_state/$host.lock"
  flock 8
}

# Runs a command as root inside the server, with its standard streams.
inside() { pm exec -i "$name" "$@"; }

server_pid() { pm inspect -f '{{.State.Pid}}' "$name" 2>/dev/null; }

need_running() {
  [[ $(pm inspect -f '{{.State.Running}}' "$name" 2>/dev/null) == true ]] || die "the server test host is not up"
}

# A port nothing listens on, from a range the system does not hand out and
# the loopback sshd (sshd.sh) does not use.
# Every process below pid, depth first.
descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# The relay's processes, found by the state folder's paths in their command
# lines, so that a relay of a run killed before it wrote its pid file is found
# too: the listener (socat), and the per-connection processes (nsenter, which
# relay-conn.sh becomes). Nothing else names these paths.
relay_pids() {
  local want=$1 f argv0
  local -A needle=([listener]="$state/relay-conn.sh" [connection]="$sshd_log")
  local -A program=([listener]=socat [connection]=nsenter)
  for f in $(grep -lsF -- "${needle[$want]}" /proc/[0-9]*/cmdline); do
    argv0=$( { tr '\0' '\n' <"$f" | head -n 1; } 2>/dev/null) || continue
    [[ $argv0 == "${program[$want]}" ]] || continue
    f=${f#/proc/}
    echo "${f%/cmdline}"
  done
}

# Signals every process that serves a connection: nsenter, the sshd inside
# and whatever runs below it.
signal_connections() {
  local sig=$1 c pids=() more
  for c in $(relay_pids connection); do
    mapfile -t more < <(descendants "$c")
    pids+=("$c" "${more[@]}")
  done
  ((${#pids[@]})) || return 0
  if [[ $sig == KILL ]]; then
    kill -CONT "${pids[@]}" 2>/dev/null || true
    kill_all "${pids[@]}"
  else
    kill "-$sig" "${pids[@]}" 2>/dev/null || true
  fi
}

# Whether a process has ended: gone, or a zombie that its new parent (this
# machine's first process) has not reaped yet.
ended() {
  [[ ! -e /proc/$1/stat ]] || [[ $( { cut -d' ' -f3 "/proc/$1/stat"; } 2>/dev/null) == Z ]]
}

# Kills the processes given and waits until they ended.
kill_all() {
  local p i
  (($#)) || return 0
  kill -KILL "$@" 2>/dev/null || true
  for p in "$@"; do
    for ((i = 0; i < 100; i++)); do
      ended "$p" && break
      sleep 0.05
    done
  done
}

stop_relay_listener() {
  # shellcheck disable=SC2046 # pids
  kill_all $(relay_pids listener)
  rm -f "$state/relay.pid"
}

start_relay() {
  local port pid i
  port=$(cat "$state/port")
  [[ -z $(relay_pids listener) ]] || return 0
  start_daemon socat -lf "$state/relay.log" \
    "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=64" "EXEC:$state/relay-conn.sh" >/dev/null 2>&1
  pid=$!
  echo "$pid" >"$state/relay.pid"
  for ((i = 0; i < 100; i++)); do
    [[ -n $(ss -ltnH "sport = :$port") ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$state/relay.log" >&2 || true
  die "the relay did not listen on $port"
}

# Removes the container, the relay and the state, whatever run left them.
remove_all() {
  stop_relay_listener
  signal_connections KILL
  if pm container exists "$name" 2>/dev/null; then
    say "removing the container $name"
    pm rm -f -t 0 "$name" >/dev/null
  fi
  unmount_root
  # Never through a root still mounted: that would remove this machine's files.
  rm -rf --one-file-system "$state"
}

# The server's root: an overlay of this machine's, below a layer that hides
# the folders the launcher makes on a server. This machine's tests make them
# too (the loopback sshd's root writes the launcher's mark), and an overlay
# shows what appears in its lower layer while it runs; a whiteout in a layer
# above keeps them out even after the server removes its own.
hidden=(/var/lib/wintrope-launcher /var/lib/wintrope)
root=$state/root

unmount_root() {
  local m
  for m in "$root/merged" "$root/hide"; do
    mountpoint -q "$m" 2>/dev/null || continue
    umount "$m" 2>/dev/null || umount -l "$m" || die "cannot unmount $m"
  done
}

mount_root() {
  local p d
  mkdir -p "$root/hide" "$root/upper" "$root/work" "$root/merged"
  # A file system of its own: overlay refuses lower layers inside each other.
  mount -t tmpfs -o size=1m,mode=0755 wintrope-test-hide "$root/hide"
  for p in "${hidden[@]}"; do
    mkdir -p "$root/hide$(dirname "$p")"
    mknod "$root/hide$p" c 0 0
  done
  # The top layer's folders are what the server sees of /, /var and /var/lib.
  for d in $(cd "$root/hide" && find . -type d); do
    chmod --reference="/$d" "$root/hide/$d"
    chown --reference="/$d" "$root/hide/$d"
  done
  mount -t overlay "$name" -o "nodev,lowerdir=$root/hide:/,upperdir=$root/upper,workdir=$root/work" "$root/merged"
}

make_state() {
  mkdir -p "$state/keys" "$state/work"
  chmod 0755 "$state" "$state/keys"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$state/hk_ed"
  ssh-keygen -q -t rsa -b 3072 -N '' -C '' -f "$state/hk_rsa"
  ssh-keygen -q -t ed25519 -N '' -C wintrope-launcher -f "$state/keys/client"
  # Random per run; a blank and a quote inside, so that quoting faults show.
  printf 'wts-sudo s'"'"'%s x\n' "$(openssl rand -hex 8)" >"$state/passwords"
  chmod 0600 "$state/passwords"
  openssl rand -hex 16 >"$state/machine-id"
  free_port "${ports[@]}" >"$state/port"
  # Bound into the server, so that the engine and the registry start right at
  # boot. The engine's data folder is a tmpfs of the server's own: it never
  # reads this machine's engine store, which the overlay would show.
  printf '{"storage-driver":"vfs","default-ulimits":{}}\n' >"$state/daemon.json"
  cat >"$state/registry.yml" <<'EOF'
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: /var/lib/docker-registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:5000
EOF
}

pass_of() { grep "^$1 " "$state/passwords" | cut -d' ' -f2-; }

start_container() {
  # Why each flag: crun fails on setrlimit, and raising a limit is refused;
  # the tmpfs copy-up chokes on sockets under this machine's /tmp, and would
  # hand the server's engine and registry this machine's containers, images
  # and blobs (the server's engine would restart them); the nested engine
  # needs the host's cgroup namespace on this cgroup-v1 hybrid host.
  # systemd reads the masks from its own command line in a container: units
  # of this machine that a server does not run, and apt's timers, which would
  # take the package lock in the middle of a test.
  local masks=() u
  for u in postgresql.service podman.service podman.socket podman-restart.service podman-auto-update.service \
    podman-auto-update.timer apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service \
    man-db.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer dpkg-db-backup.timer; do
    masks+=("systemd.mask=$u")
  done
  mount_root
  say "starting the container $name"
  pm --runtime runc run -d --name "$name" --privileged --cgroupns=host \
    -v /sys/fs/cgroup:/sys/fs/cgroup:rw --network=none \
    --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 --systemd=always \
    --tmpfs /tmp:rw,notmpcopyup --tmpfs /run:rw,notmpcopyup \
    --tmpfs /var/lib/docker:rw,notmpcopyup --tmpfs /var/lib/containerd:rw,notmpcopyup \
    --tmpfs /var/lib/docker-registry:rw,notmpcopyup \
    -v "$state/daemon.json:/etc/docker/daemon.json:ro" \
    -v "$state/registry.yml:/etc/docker/registry/config.yml:ro" \
    --rootfs "$root/merged" /lib/systemd/systemd "${masks[@]}" >/dev/null
  local system i
  # systemctl needs the manager's socket, which comes a moment after the start.
  for ((i = 0; i < 300; i++)); do
    pm exec "$name" test -S /run/systemd/private 2>/dev/null && break
    sleep 0.1
  done
  # "degraded" (a unit of this machine that fails in a container) is fine.
  system=$(timeout 120 podman --log-level=error exec "$name" systemctl is-system-running --wait 8>&- || true)
  case $system in
    running | degraded) ;;
    *) die "the server's systemd did not come up: ${system:-no answer}" ;;
  esac
}

# The server's own files: run inside it by bash, with the values it needs
# in its environment.
provision() {
  inside env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    MACHINE_ID="$(cat "$state/machine-id")" PASS_SUDO="$(pass_of wts-sudo)" \
    CLIENT_KEY="$(cat "$state/keys/client.pub")" OS_ID="${default_os[0]}" OS_VERSION="${default_os[1]}" \
    bash -s -- "$(declare -f write_os_release)" <<'EOF'
set -euo pipefail
eval "$1"
mkdir -p /etc/wintrope-test /usr/libexec/test /etc/ssh/wintrope-test /run/sshd
write_os_release "$OS_ID" "$OS_VERSION"
printf '%s\n' "$MACHINE_ID" >/etc/machine-id
# A server has one docker client; this machine's newer one must not answer.
rm -f /usr/local/bin/docker
# This machine's (a build image's) ban on starting services from packages.
rm -f /usr/sbin/policy-rc.d

for u in wts-sudo wts-nopw; do
  useradd -m -s /bin/bash -K UID_MIN=62000 -K UID_MAX=62999 -K GID_MIN=62000 -K GID_MAX=62999 "$u"
done
printf 'wts-sudo:%s\n' "$PASS_SUDO" | chpasswd
# Without PAM, sshd refuses a locked account ("!") even for keys.
usermod -p '*' wts-nopw
usermod -p '*' root
printf '%s\n' 'wts-sudo ALL=(ALL) ALL' 'wts-nopw ALL=(ALL) NOPASSWD:ALL' 'Defaults:wts-sudo !lecture' \
  >/etc/sudoers.d/wts-test
chmod 0440 /etc/sudoers.d/wts-test
visudo -c -q -f /etc/sudoers.d/wts-test
for home in /root /home/wts-nopw; do
  mkdir -p "$home/.ssh"
  printf '%s\n' "$CLIENT_KEY" >"$home/.ssh/authorized_keys"
  chmod 0700 "$home/.ssh"
  chmod 0600 "$home/.ssh/authorized_keys"
done
chown -R wts-nopw:wts-nopw /home/wts-nopw/.ssh
# root's start files as a server has them: this machine's own load its tools
# on every command (bash reads .bashrc for each SSH command), which under load
# outlasts a command's time limit.
cp /etc/skel/.bashrc /etc/skel/.profile /root/

# The registry runs as its own user; its tmpfs came up root's.
chown docker-registry: /var/lib/docker-registry
systemctl start containerd docker docker-registry
# The engine answers once its unit is active (Type=notify); the registry's
# unit is simple, so ask it until it answers.
/usr/bin/docker info >/dev/null
for _ in $(seq 100); do
  curl -fsS -o /dev/null http://127.0.0.1:5000/v2/ && break
  sleep 0.1
done
curl -fsS -o /dev/null http://127.0.0.1:5000/v2/

mv /usr/bin/docker /usr/libexec/test/docker
echo 0 >/etc/wintrope-test/cloud-init
EOF
  inside sh -c "cat >$libexec/docker-shim && chmod 0755 $libexec/docker-shim && cp $libexec/docker-shim /usr/bin/docker" \
    <"$here/server/docker-shim"
  inside sh -c 'cat >/usr/bin/cloud-init && chmod 0755 /usr/bin/cloud-init' <"$here/server/cloud-init"
  inside sh -c "umask 077 && cat >/etc/ssh/wintrope-test/hk_ed" <"$state/hk_ed"
  inside sh -c "umask 077 && cat >/etc/ssh/wintrope-test/hk_rsa" <"$state/hk_rsa"
  inside sh -c "cat >$sshd_config" <<EOF
HostKey /etc/ssh/wintrope-test/hk_ed
HostKey /etc/ssh/wintrope-test/hk_rsa
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding local
AllowUsers root ${users[*]}
AcceptEnv LANG LC_*
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel VERBOSE
EOF
  inside /usr/sbin/sshd -t -f "$sshd_config" || die "sshd refuses its configuration"
}

# /etc/os-release as a regular file; used inside the server.
write_os_release() {
  local id=$1 version=$2 codename=${3:-} name
  if [[ -z $codename ]]; then
    case $id:$version in
      ubuntu:22.04) codename=jammy ;;
      ubuntu:24.04) codename=noble ;;
      ubuntu:26.04) codename=resolute ;;
      debian:12) codename=bookworm ;;
      debian:13) codename=trixie ;;
    esac
  fi
  case $id in
    ubuntu) name=Ubuntu ;;
    debian) name="Debian GNU/Linux" ;;
    *) name=$id ;;
  esac
  rm -f /etc/os-release
  {
    echo "PRETTY_NAME=\"$name $version\""
    echo "NAME=\"$name\""
    echo "VERSION_ID=\"$version\""
    echo "VERSION=\"$version${codename:+ ($codename)}\""
    [[ -n $codename ]] && echo "VERSION_CODENAME=$codename"
    echo "ID=$id"
    [[ $id == ubuntu ]] && echo "ID_LIKE=debian"
    [[ $id == ubuntu && -n $codename ]] && echo "UBUNTU_CODENAME=$codename"
    true
  } >/etc/os-release
}

# The test images, built from one root file system with the static busybox,
# Debian's bash and its libraries (for terminals) and the stand-in server:
#   healthy    serves HTTP on 8080, with a health check
#   next       the same files under another configuration: another image ID
#   unhealthy  serves, but its health check never passes
#   exits      ends at once (exit status 3)
# Pushed to the server's registry, then removed, so that a setup pulls them
# by digest.
build_images() {
  local src=$testbed_root/testdata/standin-image root=$state/work/rootfs lib applet
  mkdir -p "$root"/{bin,www,tmp,home/wintrope,etc,lib64,lib/x86_64-linux-gnu}
  cp /bin/busybox "$root/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
  done
  cp /bin/bash "$root/bin/bash"
  for lib in $(ldd /bin/bash | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  install -m 755 "$src/entry.sh" "$root/bin/wintrope-standin"
  install -m 755 "$src/health.sh" "$root/bin/wintrope-standin-health"
  install -m 644 "$src/index.html" "$root/www/index.html"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  chmod 1777 "$root/tmp"
  tar -C "$root" -cf "$state/work/rootfs.tar" .

  local common=(--change 'CMD ["/bin/wintrope-standin"]' --change 'EXPOSE 8080/tcp' --change 'ENV PATH=/bin')
  local health='HEALTHCHECK --interval=1s --timeout=2s --retries=2 --start-period=10m CMD ["/bin/wintrope-standin-health"]'
  local never='HEALTHCHECK --interval=1s --timeout=2s --retries=2 CMD ["/bin/false"]'
  local tag
  for tag in healthy next unhealthy exits; do
    local extra=()
    case $tag in
      healthy) extra=(--change "$health") ;;
      next) extra=(--change "$health" --change 'LABEL com.wintrope.test=next') ;;
      unhealthy) extra=(--change "$never") ;;
      exits) extra=(--change 'CMD ["/bin/sh", "-c", "echo exiting at once >&2; exit 3"]') ;;
    esac
    inside $libexec/docker import "${common[@]}" "${extra[@]}" - "$repo:$tag" <"$state/work/rootfs.tar" >/dev/null
  done
  inside sh -ec "
    for tag in healthy next unhealthy exits; do $libexec/docker push -q $repo:\$tag >/dev/null; done
    for tag in healthy next unhealthy exits; do
      $libexec/docker image inspect --format \"\$tag {{index .RepoDigests 0}} {{.Id}}\" $repo:\$tag
    done >/etc/wintrope-test/images
    $libexec/docker image rm -f \$($libexec/docker image ls -q) >/dev/null
    cat /etc/wintrope-test/images" >"$state/images"
  rm -rf "$state/work"
}

write_relay_wrapper() {
  cat >"$state/relay-conn.sh" <<EOF
#!/bin/sh
# One connection of the relay: counted, then served by a real sshd inside the
# server's namespaces.
echo "\$\$" >>$state/accepted
exec nsenter -t $(cat "$state/pid") -a /usr/sbin/sshd -i -f $sshd_config -E $sshd_log
EOF
  chmod 0755 "$state/relay-conn.sh"
  : >"$state/accepted"
}

# server.json, written last: its presence means the server is ready.
write_record() {
  local port
  port=$(cat "$state/port")
  {
    printf '{\n  "container": "%s",\n  "pid": %s,\n  "port": "%s",\n' "$name" "$(cat "$state/pid")" "$port"
    printf '  "host_keys": {"ed25519": "%s", "rsa": "%s"},\n' \
      "$(cut -d' ' -f1-2 "$state/hk_ed.pub")" "$(cut -d' ' -f1-2 "$state/hk_rsa.pub")"
    printf '  "machine_id": "%s",\n' "$(cat "$state/machine-id")"
    printf '  "users": {"root": "key", "wts-sudo": "password", "wts-nopw": "key"},\n'
    printf '  "images": {'
    local sep='' tag ref id
    while read -r tag ref id; do
      printf '%s\n    "%s": {"ref": "%s", "id": "%s"}' "$sep" "$tag" "$ref" "$id"
      sep=,
    done <"$state/images"
    printf '\n  }\n}\n'
  } >"$state/server.json.new"
  mv "$state/server.json.new" "$state/server.json"
}

shim() {
  case $1 in
    on) inside cp $libexec/docker-shim /usr/bin/docker ;;
    off) inside cp $libexec/docker /usr/bin/docker ;;
    *) die "usage: $0 shim on|off" ;;
  esac
}

# New host keys for the server's sshd, or its own back.
host_key() {
  local dir=/etc/ssh/wintrope-test
  case $1 in
    change)
      inside sh -ec "rm -f $dir/hk_ed $dir/hk_rsa
        ssh-keygen -q -t ed25519 -N '' -C '' -f $dir/hk_ed
        ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f $dir/hk_rsa
        rm -f $dir/hk_ed.pub $dir/hk_rsa.pub"
      ;;
    restore)
      inside sh -c "umask 077 && cat >$dir/hk_ed" <"$state/hk_ed"
      inside sh -c "umask 077 && cat >$dir/hk_rsa" <"$state/hk_rsa"
      ;;
    *) die "usage: $0 host-key change|restore" ;;
  esac
}

# A server as its provider and its cloud-init leave it; reset undoes it.
created() {
  local dir=/etc/ssh/wintrope-test
  [[ $# -eq 1 && $1 == ssh-* ]] || die "usage: $0 created LOGIN_KEY <HOST_PRIVATE_KEY"
  inside sh -ec "umask 077
    cat >$dir/hk_ed.new
    ssh-keygen -y -f $dir/hk_ed.new >/dev/null
    mv $dir/hk_ed.new $dir/hk_ed
    rm -f $dir/hk_rsa
    printf '%s\n' \"\$1\" >/root/.ssh/authorized_keys" sh "$1"
}

# root's authorized keys as "up" wrote them.
restore_root_key() {
  inside sh -c "printf '%s\n' \"\$1\" >/root/.ssh/authorized_keys" sh "$(cat "$state/keys/client.pub")"
}

# The tunnel tests' service on the server's own 127.0.0.1:8787: started from
# the script's text (it backgrounds itself once it listens), stopped by its
# pid.
tunnel_service() {
  local pid_file=/run/wintrope-test-tunnel-service.pid
  case $1 in
    start)
      tunnel_service stop
      inside sh -c "cat >/run/wintrope-test-tunnel-service.py" <"$testbed_root/launcher/remotedeployment/testdata/tunnel_service.py"
      inside sh -c "python3 /run/wintrope-test-tunnel-service.py $tunnel_port | cut -d' ' -f2 >$pid_file"
      ;;
    stop)
      inside sh -c "[ -s $pid_file ] && kill -KILL \$(cat $pid_file) 2>/dev/null; rm -f $pid_file; true"
      ;;
    *) die "usage: $0 tunnel-service start|stop" ;;
  esac
}

reset_server() {
  signal_connections KILL
  start_relay
  host_key restore
  restore_root_key
  tunnel_service stop
  inside env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin MACHINE_ID="$(cat "$state/machine-id")" \
    OS_ID="${default_os[0]}" OS_VERSION="${default_os[1]}" \
    bash -s -- "$(declare -f write_os_release)" <<'EOF'
set -uo pipefail
eval "$1"
docker=/usr/libexec/test/docker
systemctl stop 'wintrope-setup-*' 2>/dev/null
systemctl reset-failed 'wintrope-setup-*' 2>/dev/null
# After apt-repo: Docker back from the local pool when a test left it
# missing or half configured, and no trace of the install path's sources.
rm -f /etc/wintrope-test/postinst-fails /etc/apt/keyrings/wintrope-* /etc/apt/sources.list.d/wintrope-*
if [ -d /opt/wintrope-test/apt/site ]; then
  export DEBIAN_FRONTEND=noninteractive
  dpkg --configure -a >/dev/null 2>&1
  if ! dpkg-query -W -f='${Status}' docker-ce docker-ce-cli containerd.io 2>/dev/null |
    grep -c "install ok installed" | grep -qx 3; then
    dpkg -i /opt/wintrope-test/apt/site/linux/ubuntu/pool/stable/*/*.deb >/dev/null
  fi
  systemctl enable -q docker 2>/dev/null
  rm -rf /var/lib/apt/lists
  mkdir -p /var/lib/apt/lists/partial
fi
systemctl start containerd docker
ids=$($docker ps -aq)
[ -n "$ids" ] && $docker rm -f $ids >/dev/null
ids=$($docker volume ls -q)
[ -n "$ids" ] && $docker volume rm -f $ids >/dev/null
ids=$($docker image ls -aq)
[ -n "$ids" ] && $docker image rm -f $ids >/dev/null
rm -rf /var/lib/wintrope*
write_os_release "$OS_ID" "$OS_VERSION"
printf '%s\n' "$MACHINE_ID" >/etc/machine-id
cp /usr/libexec/test/docker-shim /usr/bin/docker
echo 0 >/etc/wintrope-test/cloud-init
exit 0
EOF
}

[[ $(id -u) -eq 0 ]] || die "only root can run the server test host"
case ${1:-} in
  up)
    need_packages podman runc socat openssh-server sudo docker.io docker-registry busybox-static openssl \
      iproute2 curl python3
    # Held for this run until its down: another run's up or down waits.
    bed_claim "$host"
    server_lock
    remove_all
    make_state
    start_container
    server_pid >"$state/pid"
    provision
    say "building the test images"
    build_images
    write_relay_wrapper
    start_relay
    write_record
    say "up: ssh on 127.0.0.1:$(cat "$state/port")"
    ;;
  down)
    bed_claim "$host"
    server_lock
    remove_all
    bed_release "$host"
    ;;
  relay)
    server_lock
    need_running
    case ${2:-} in
      stop) stop_relay_listener ;;
      start) start_relay ;;
      *) die "usage: $0 relay stop|start" ;;
    esac
    ;;
  pause) signal_connections STOP ;;
  resume) signal_connections CONT ;;
  cut) signal_connections KILL ;;
  accepted) wc -l <"$state/accepted" | tr -d ' ' ;;
  exec)
    need_running
    inside "${@:2}"
    ;;
  os-release)
    (($# >= 3)) || die "usage: $0 os-release ID VERSION [CODENAME]"
    need_running
    inside bash -c "$(declare -f write_os_release); write_os_release \"\$@\"" bash "${@:2}"
    ;;
  machine-id)
    (($# == 2)) || die "usage: $0 machine-id TEXT"
    need_running
    inside sh -c 'printf "%s\n" "$1" >/etc/machine-id' sh "$2"
    ;;
  shim)
    need_running
    shim "${2:-}"
    ;;
  cloud-init)
    [[ ${2:-} =~ ^([0-9]+|hold)$ ]] || die "usage: $0 cloud-init CODE|hold"
    need_running
    inside sh -c 'echo "$1" >/etc/wintrope-test/cloud-init' sh "$2"
    ;;
  apt-repo)
    server_lock
    need_running
    inside sh -c 'cat >/etc/wintrope-test/tls-file-server && chmod 0755 /etc/wintrope-test/tls-file-server' \
      <"$here/server/tls-file-server"
    inside bash -s <"$here/server/apt-repo.sh"
    ;;
  reset)
    server_lock
    need_running
    reset_server
    ;;
  host-key)
    server_lock
    need_running
    host_key "${2:-}"
    ;;
  tunnel-service)
    server_lock
    need_running
    tunnel_service "${2:-}"
    ;;
  created)
    server_lock
    need_running
    shift
    created "$@"
    ;;
  *)
    die "usage: $0 up|down|relay stop|start|pause|resume|cut|accepted|exec CMD...|os-release ID VERSION|machine-id TEXT|shim on|off|cloud-init CODE|hold|apt-repo|host-key change|restore|created LOGIN_KEY|tunnel-service start|stop|reset"
    ;;
esac
