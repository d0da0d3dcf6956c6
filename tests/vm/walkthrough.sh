#!/bin/sh
# Prints the commands of one part of the walkthrough "From bare disks to a
# booted pool": the lines of the fenced blocks between the markers
#   <!-- walkthrough:begin NAME -->  ...  <!-- walkthrough:end -->
# of README.md, or between the comment lines
#   ; walkthrough:begin NAME  ...  ; walkthrough:end
# of the scdoc manual page, in the order they appear. Fails when the file
# holds no such block, or a block is left open.
#   walkthrough.sh FILE NAME
[ $# -eq 2 ] || { echo "usage: walkthrough.sh FILE NAME" >&2; exit 2; }
awk -v name="$2" '
  $0 == "<!-- walkthrough:begin " name " -->" || $0 == "; walkthrough:begin " name { on = 1; found = 1; next }
  on && ($0 == "<!-- walkthrough:end -->" || $0 == "; walkthrough:end") { on = 0; next }
  on && /^```/ { next }
  on { print }
  END {
    if (on) { print "walkthrough: a block " name " is not closed" > "/dev/stderr"; exit 1 }
    if (!found) { print "walkthrough: no block " name > "/dev/stderr"; exit 1 }
  }' "$1"
