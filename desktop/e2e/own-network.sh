#!/bin/sh
# Runs a command in the network namespace `unshare -n` just made, with its
# loopback up: each real-window test then has a 127.0.0.1 of its own, so the
# tests' relays can all listen on the port the build is pinned to at once.
set -e
ip link set lo up
exec "$@"
