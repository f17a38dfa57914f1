#!/usr/bin/env bash
# Compiler launcher of the lock-contract check (kwo_lock_checked in cmake/kwo.cmake): runs the
# compile command it is given, which carries -fsyntax-only and so writes no object, and when the
# command passes leaves an empty file at the object's path, so that the build tool counts the source
# as checked until the source or a header it reads changes.
set -uo pipefail
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  prev="$a"
done
"$@" || exit $?
if [ -n "$out" ]; then : > "$out"; fi
