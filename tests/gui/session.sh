#!/bin/sh
# Runs a window test under a session bus of its own, with private runtime and
# cache folders: the accessibility bus the session starts keeps its socket
# there, so window tests running side by side never share or remove one
# another's bus.
set -u
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -m 0700 "$dir/runtime" "$dir/cache"
XDG_RUNTIME_DIR="$dir/runtime" XDG_CACHE_HOME="$dir/cache" dbus-run-session -- "$@"
