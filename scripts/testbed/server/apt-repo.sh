#!/bin/bash
# Run inside the test server by "server.sh apt-repo": makes Docker missing and
# serves Docker's package repository for Ubuntu from the server's own
# loopback, so that the Docker install path runs real apt against it and no
# outside host is needed:
#
#   - the engine's, containerd's and the client's files are saved, and the
#     packages docker.io and containerd removed (their conffiles stay)
#   - dummy packages docker-ce, docker-ce-cli and containerd.io (dpkg-deb)
#     put the saved files back; docker-ce-cli ships the version shim in front
#     of the saved client. docker-ce's postinst fails while
#     /etc/wintrope-test/postinst-fails exists (the recovery path)
#   - the pool and dists (noble, resolute; component stable) under
#     /linux/ubuntu, indexed by apt-ftparchive, Release signed by gpg with a
#     throw-away key whose armored public half is /linux/ubuntu/gpg
#   - a test CA trusted by the server (update-ca-certificates), a certificate
#     for download.docker.com, which /etc/hosts maps to 127.0.0.1, and an
#     HTTPS file server on 127.0.0.1:443 (unit wintrope-test-apt-server)
#   - this machine's Debian sources removed, so apt reaches nothing else
#
# Idempotent: a second run only makes Docker missing again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
base=/opt/wintrope-test/apt
site=$base/site
host=download.docker.com
version=28.0.0
cli=/usr/libexec/test

make_missing() {
  systemctl stop docker.socket docker containerd 2>/dev/null || true
  local installed=() p
  for p in docker-ce docker-ce-cli containerd.io docker.io containerd; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && installed+=("$p")
  done
  ((${#installed[@]})) && dpkg --remove "${installed[@]}" >/dev/null
  rm -f /usr/bin/docker
  systemctl daemon-reload
  # No index of an earlier run: apt knows only what the next update brings.
  rm -rf /var/lib/apt/lists
  mkdir -p /var/lib/apt/lists/partial
}

if [[ -d $site/linux/ubuntu/dists ]]; then
  make_missing
  exit 0
fi

# The files that the dummy packages bring back: what docker.io and containerd
# installed, less documentation and the conffiles (which stay on disk).
mkdir -p "$base/build"
save_package() {
  local from=$1 to=$base/build/$2 f
  mkdir -p "$to"
  dpkg-query -L "$from" | while read -r f; do
    [[ -f $f || -L $f ]] && [[ ! -d $f ]] || continue
    case $f in
      /etc/* | /usr/share/doc/* | /usr/share/man/* | /usr/share/lintian/* | /usr/bin/docker) continue ;;
    esac
    cp -a --parents "$f" "$to"
  done
}
save_package docker.io docker-ce
save_package containerd containerd.io
mkdir -p "$base/build/docker-ce-cli/usr/bin" "$base/build/docker-ce-cli$cli"
cp -a "$cli/docker" "$cli/docker-shim" "$base/build/docker-ce-cli$cli/"
cp -a "$cli/docker-shim" "$base/build/docker-ce-cli/usr/bin/docker"

arch=$(dpkg --print-architecture)
control() {
  local name=$1 pkg_version=$2 depends=$3 root=$base/build/$1
  mkdir -p "$root/DEBIAN"
  {
    echo "Package: $name"
    echo "Version: $pkg_version"
    echo "Architecture: $arch"
    echo "Maintainer: Wintrope tests <tests@wintrope.invalid>"
    [[ -n $depends ]] && echo "Depends: $depends"
    echo "Conflicts: docker.io, containerd"
    echo "Replaces: docker.io, containerd"
    echo "Description: $name for the Wintrope launcher's tests"
  } >"$root/DEBIAN/control"
}
control containerd.io 1.7.25-1 ""
control docker-ce-cli "5:$version-1~ubuntu.24.04~noble" ""
control docker-ce "5:$version-1~ubuntu.24.04~noble" "containerd.io (>= 1.6.24), docker-ce-cli"
cat >"$base/build/docker-ce/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ -e /etc/wintrope-test/postinst-fails ]; then
  echo "docker-ce: failing as asked (/etc/wintrope-test/postinst-fails)" >&2
  exit 1
fi
getent group docker >/dev/null || groupadd --system docker
systemctl daemon-reload || true
EOF
printf '#!/bin/sh\nsystemctl daemon-reload || true\n' >"$base/build/containerd.io/DEBIAN/postinst"
chmod 0755 "$base/build/docker-ce/DEBIAN/postinst" "$base/build/containerd.io/DEBIAN/postinst"

repo=$site/linux/ubuntu
mkdir -p "$repo/pool/stable/$arch"
for p in containerd.io docker-ce-cli docker-ce; do
  # Not compressed: the pool lives on the server's own disk, and it is quick.
  dpkg-deb -Znone --root-owner-group --build "$base/build/$p" "$repo/pool/stable/$arch/${p}_$arch.deb" >/dev/null
done
rm -rf "$base/build"

# The throw-away signing key.
export GNUPGHOME=$base/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-generate-key 'Wintrope test repository <repo@wintrope.invalid>' \
  ed25519 sign never
gpg --batch --armor --export >"$repo/gpg"

cd "$repo"
for suite in noble resolute; do
  mkdir -p "dists/$suite/stable/binary-$arch"
  apt-ftparchive packages pool/stable >"dists/$suite/stable/binary-$arch/Packages"
  gzip -k9n "dists/$suite/stable/binary-$arch/Packages"
  apt-ftparchive -o APT::FTPArchive::Release::Origin=Docker -o APT::FTPArchive::Release::Label=Docker \
    -o APT::FTPArchive::Release::Suite="$suite" -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Components=stable -o APT::FTPArchive::Release::Architectures="$arch" \
    release "dists/$suite" >"dists/$suite/Release.new"
  mv "dists/$suite/Release.new" "dists/$suite/Release"
  gpg --batch --yes --clearsign -o "dists/$suite/InRelease" "dists/$suite/Release"
  gpg --batch --yes -abs -o "dists/$suite/Release.gpg" "dists/$suite/Release"
done
gpgconf --kill all
cd /

# The test CA and the download host's certificate.
tls=$base/tls
mkdir -m 0700 "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '/CN=Wintrope test CA' \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 30 \
  -extfile <(printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host") -out "$tls/server.crt" 2>/dev/null
cp "$tls/ca.crt" /usr/local/share/ca-certificates/wintrope-test-ca.crt
update-ca-certificates >/dev/null 2>&1
# /etc/hosts is the server's own (podman's file for this container).
grep -q " $host\$" /etc/hosts || echo "127.0.0.1 $host" >>/etc/hosts

# Only the local repository: no Debian sources, no lists of them.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*

systemd-run --quiet --unit=wintrope-test-apt-server -p Restart=always \
  /usr/bin/python3 /etc/wintrope-test/tls-file-server "$site" "$tls/server.crt" "$tls/server.key"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "https://$host/linux/ubuntu/gpg" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null "https://$host/linux/ubuntu/gpg"

make_missing
