# shellcheck shell=bash disable=SC2034
# Shared by the demo stack's scripts; sourced, not run.
#
# The demo stack is what the demo build (CMake preset "demo") points at, all
# on this machine: the test bed's engine, registry and stand-in image, and a
# release service on loopback HTTPS that publishes the stand-in image, signed
# with a key of this machine's own. Its keys, certificates and published
# folder live in the state folder below; the demo preset reads the CA and the
# public key from there, so both must stay where they are.

demo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The test bed's names and helpers (registry_addr, standin_repo, say, die).
say_as=demo
# shellcheck source=../testbed/common.sh
. "$demo_root/scripts/testbed/common.sh"
demo_state=$demo_root/build/demo-stack
# The release service's port: the demo preset's WL_HEADLESS_RELEASE_URL names it.
demo_port=5443
demo_origin=https://127.0.0.1:$demo_port
demo_repository=$standin_repo
demo_bin=$demo_root/build/demo

# Becomes a program that outlives the script, in a session of its own and
# holding none of the caller's descriptors beyond the three standard ones
# (the caller's redirections set those): a lock that the caller holds through
# flock would otherwise stay held for as long as the program runs. Call it in
# the background, "demo_daemon PROGRAM ... &", so that $! is the program's pid.
demo_daemon() {
  local fd
  for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    ((fd > 2)) && eval "exec $fd>&-"
  done
  exec setsid "$@"
}
