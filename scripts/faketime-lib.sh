#!/usr/bin/env bash
# Prints the path of the fake-clock library (libfaketime's multi-threaded build), which the chain
# fixtures preload directly rather than through its `faketime` wrapper; fails when it is missing.
for p in /usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1 /usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1 \
         /usr/lib/faketime/libfaketimeMT.so.1; do
  if [ -e "$p" ]; then
    echo "$p"
    exit 0
  fi
done
exit 1
