# shellcheck shell=sh
# Runs a test in a network namespace of its own, with only loopback, up:
#
#   sh own_network.sh COMMAND [ARG...]
#   sh own_network.sh --check        (status 0 where one can be made here)
#
# The application's fixed loopback ports (the ride start lock 47878, the
# sign-in's redirect ports 8123-8125) and the test's own are then private
# to it, so tests that bind them run beside each other instead of one at a
# time. Root makes the namespace itself; anyone else makes it in a user
# namespace of their own, as its root. Abstract unix sockets are per
# namespace too: through them the test reaches only the X servers it starts
# itself, while sockets in the file system (the private buses', X's files)
# reach out as before.
set -eu

if [ "${1-}" = --inside ]; then
  shift
  # iproute2's ip, which an ordinary user's PATH may not reach.
  PATH=$PATH:/usr/sbin:/sbin ip link set lo up
  # What the test starts can tell: demo.py keeps its display in here.
  export KESTRUN_TEST_OWN_NETWORK=1
  exec "$@"
fi

check=
if [ "${1-}" = --check ]; then
  check=1
  set -- true
fi
if [ "$(id -u)" = 0 ]; then
  set -- --net -- /bin/sh "$0" --inside "$@"
else
  set -- --net --user --map-root-user -- /bin/sh "$0" --inside "$@"
fi
if [ -n "$check" ]; then
  exec unshare "$@" >/dev/null 2>&1
fi
# No fork: the test is this process, which CTest times and stops.
exec unshare "$@"
