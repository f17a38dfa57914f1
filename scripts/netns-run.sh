#!/bin/sh
# Runs a network test program in a network namespace of its own with loopback up, so nothing it
# does reaches the host's interfaces and the namespaces it makes for its nodes hang off a private
# network. Without the rights or tools for that it runs the program as it is: loopback tests still
# run on the host's loopback, and the namespace tests skip unless root.
if [ "$(id -u)" = 0 ] && command -v unshare > /dev/null && command -v ip > /dev/null && unshare -n true 2> /dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
