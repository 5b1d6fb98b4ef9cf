# Sourced first by every script that starts pcscd: only one pcscd can run on
# the machine, so the whole script run takes its turn on one lock,
# /tmp/vx7-pcscd.lock. The script is run again under `flock` unless it
# already holds the lock: VX7_PCSCD_LOCKED is set, or a process above it
# (such as `flock /tmp/vx7-pcscd.lock ctest ...`) took it.
vx7_lock=/tmp/vx7-pcscd.lock
vx7_lock_held_above() {
  [ -e "$vx7_lock" ] || return 1
  local inode holders p
  inode=$(stat -c %i "$vx7_lock")
  # /proc/locks: "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE ..."; waiters carry "->".
  holders=" $(awk -v inode="$inode" '$2 != "->" { n = split($6, f, ":"); if (f[n] == inode) print $5 }' /proc/locks | tr '\n' ' ') "
  p=$$
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    case "$holders" in *" $p "*) return 0 ;; esac
    p=$(awk '{ print $4 }' "/proc/$p/stat" 2>/dev/null || true)
  done
  return 1
}
if [ -z "${VX7_PCSCD_LOCKED:-}" ]; then
  export VX7_PCSCD_LOCKED=1
  vx7_lock_held_above || exec flock "$vx7_lock" "$0" "$@"
fi
