#!/bin/sh
# Runs a command as root in private mount and pid namespaces whose host
# service directories are empty tmpfs mounts:
#   sandbox.sh COMMAND...
# Exit 77 when the sandbox cannot be made (not root, no namespaces).
set -e
if [ "$(id -u)" != 0 ]; then echo "not root" >&2; exit 77; fi
exec unshare --mount --pid --fork --mount-proc --propagation private /bin/sh -c '
  set -e
  for d in /var/lib/orvik-network-host /run/orvik-network-host /etc/systemd/system /etc/polkit-1/rules.d; do
    mkdir -p "$d"
    mount -t tmpfs -o mode=0755,uid=0,gid=0 tmpfs "$d"
  done
  "$@"
' sandbox "$@" || exit $?
