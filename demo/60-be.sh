# Boot environments, as a SIMULATION: `zfs` and `zpool` below are stand-ins
# (tests/cli/fakes/fakepool.sh) answering from a made-up dataset table in
# $SCRATCH, put first and alone on PATH for these two runs. No real pool is
# read or changed; `gc` runs as a dry run.
sim="$SCRATCH/simulated-zfs"
mkdir -p "$sim/bin" "$sim/state"
fakepool="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/cli/fakes/fakepool.sh"
for prog in zfs zpool; do
  printf '#!/bin/sh\nFAKE_POOL_STATE="%s" exec /bin/sh "%s" %s "$@"\n' "$sim/state" "$fakepool" "$prog" >"$sim/bin/$prog"
  chmod +x "$sim/bin/$prog"
done
printf 'rpool\trpool/ROOT/2026-11\n' >"$sim/state/pools"
{
  printf 'rpool\t%s\t%s\t%s\t%s\t%s\n' "Mon Jan  1 10:00 2024" 1704103200 17.3G none no
  printf 'rpool/ROOT\t%s\t%s\t%s\t%s\t%s\n' "Mon Jan  1 10:00 2024" 1704103200 17.2G none no
  printf 'rpool/ROOT/2026-09\t%s\t%s\t%s\t%s\t%s\n' "Tue Sep  1 10:00 2026" 1788256800 4.0G / no
  printf 'rpool/ROOT/2026-10\t%s\t%s\t%s\t%s\t%s\n' "Thu Oct  1 10:00 2026" 1790848800 4.1G / no
  printf 'rpool/ROOT/2026-11\t%s\t%s\t%s\t%s\t%s\n' "Sun Nov  1 10:00 2026" 1793527200 4.2G / no
  printf 'rpool/ROOT/2026-12\t%s\t%s\t%s\t%s\t%s\n' "Tue Dec  1 10:00 2026" 1796119200 4.3G / yes
  printf 'rpool/ROOT/2026-12@pre-clone-2026-12-01T10-00-00Z\t%s\t%s\t%s\t%s\t%s\n' "Tue Dec  1 10:00 2026" 1796119200 96K - -
  printf 'rpool/ROOT/2026-12/var\t%s\t%s\t%s\t%s\t%s\n' "Tue Dec  1 10:00 2026" 1796119200 2.0G /var yes
} >"$sim/state/datasets"

printf '\n# --- SIMULATED ZFS pool: fake zfs/zpool from %s, nothing real is read or changed ---\n' "$sim/bin"
PATH="$sim/bin" show be list
PATH="$sim/bin" show be gc --keep 2
printf '\n# --- end of the simulated ZFS pool ---\n'
