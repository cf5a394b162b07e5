#!/usr/bin/env bash
# Publishes the demo's next launcher release on the "stable" launcher update
# channel of the demo release service (which serves the state folder's site):
#   launcher-release.sh PROGRAM
# PROGRAM is the demo build's wintrope-launcher-next: the same launcher one
# patch version higher. Its manifest names it by its SHA-512 digest, signed
# Ed25519ph with the demo launcher update key, and carries the signed release
# identity; its notes are served beside it. Needs keys.sh and release_sign.
set -euo pipefail
# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

program=${1:?usage: launcher-release.sh PROGRAM}
sign=$demo_bin/testing/releaseservice/release_sign
[[ -x $program && -x $sign ]] || die "build the demo preset first (no $program or $sign)"
version=$("$program" --version)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "$program names no version: $version"
case $(uname -m) in
  x86_64) arch=amd64 ;;
  aarch64) arch=arm64 ;;
  *) die "no launcher release for this machine's processor ($(uname -m))" ;;
esac

site=$demo_state/site/api/launcher/v1
mkdir -p "$site/updates" "$site/changelog" "$site/files"
name=wintrope-launcher-$version-linux-$arch
cp "$program" "$site/files/$name.new"
mv "$site/files/$name.new" "$site/files/$name"
printf '## %s\n\nThe demo'\''s next Wintrope Launcher: the same program, one version higher. Updating restarts the launcher as %s on the same data.\n' \
  "$version" "$version" >"$site/changelog/$version.md"
"$sign" launcher "$demo_state/update-key.pem" "$site/files/$name" "$version" "/api/launcher/v1/files/$name" \
  "$site/updates/stable" ed25519ph
say "launcher $version published on $demo_origin/api/launcher/v1/updates/stable"
