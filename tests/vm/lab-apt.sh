#!/usr/bin/env bash
# Sets up the lab's own apt configuration and prints its path (for
# APT_CONFIG). Its sources are the machine's Debian entries with the
# `contrib` component added, where Debian ships OpenZFS; its package lists,
# state and cache live under DIR (default /var/cache/vorlune-vmlab/apt), so
# the host's own apt sources and lists stay as they are. The lists are
# refreshed when they are missing, older than a week, or when --refresh is
# given. Lab runs on the same machine share them under a lock.
#   lab-apt.sh [--refresh] [DIR]
set -euo pipefail
refresh=0
if [ "${1:-}" = --refresh ]; then refresh=1; shift; fi
dir=${1:-/var/cache/vorlune-vmlab/apt}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# derive_deb822 FILE: the binary-package stanzas of a deb822 sources file
# that name the machine's release, with contrib added to their components.
derive_deb822() {
  awk -v codename="$codename" '
    function flush() {
      if (stanza != "" && release && main && binary && !disabled) printf "%s\n", stanza
      stanza = ""; release = 0; main = 0; binary = 0; disabled = 0
    }
    /^[ \t]*$/ { flush(); next }
    {
      line = $0
      if (tolower($1) == "types:") {
        for (i = 2; i <= NF; i++) if ($i == "deb") binary = 1
        line = "Types: deb"
      }
      if (tolower($1) == "suites:") {
        release = 1
        for (i = 2; i <= NF; i++) if (index($i, codename) != 1) release = 0
      }
      if (tolower($1) == "components:") {
        for (i = 2; i <= NF; i++) if ($i == "main") main = 1
        if (main && line !~ /[ \t]contrib([ \t]|$)/) line = line " contrib"
      }
      if (tolower($1) == "enabled:" && tolower($2) == "no") disabled = 1
      stanza = stanza line "\n"
    }
    END { flush() }
  ' "$1"
}

# derive_list FILE: the one-line entries of a sources.list file that name the
# machine's release, with contrib added.
derive_list() {
  awk -v codename="$codename" '
    $1 != "deb" { next }
    {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      uri = i; suite = i + 1
      if (index($suite, codename) != 1) next
      main = 0; contrib = 0
      for (j = suite + 1; j <= NF; j++) { if ($j == "main") main = 1; if ($j == "contrib") contrib = 1 }
      if (!main) next
      print contrib ? $0 : $0 " contrib"
    }
  ' "$1"
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "vmlab: cannot tell this machine's release" >&2; exit 1; }

lock=$dir/.lock
exec 9>"$lock"
flock -w 900 9 || { echo "vmlab: the lab's apt lists stay locked by another run" >&2; exit 1; }

mkdir -p "$dir/sources.list.d" "$dir/preferences.d" "$dir/lists/partial" "$dir/cache/archives/partial"
sources=$(mktemp "$dir/sources.XXXXXX")
list=$(mktemp "$dir/list.XXXXXX")
trap 'rm -f "$sources" "$list"' EXIT
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  derive_deb822 "$f" >>"$sources"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  derive_list "$f" >>"$list"
done
if [ ! -s "$sources" ] && [ ! -s "$list" ]; then
  echo "vmlab: no Debian $codename entry in the machine's apt sources to derive the lab's from" >&2
  exit 1
fi
chmod 0644 "$sources" "$list"
mv "$sources" "$dir/sources.list.d/lab.sources"
mv "$list" "$dir/sources.list.d/lab.list"

conf=$dir/apt.conf
cat >"$conf.tmp" <<EOF
Dir::Etc::SourceList "$dir/sources.list.d/lab.list";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::Etc::PreferencesParts "$dir/preferences.d";
Dir::Etc::Preferences "$dir/preferences";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
EOF
mv "$conf.tmp" "$conf"
chown -R _apt "$dir/lists/partial" "$dir/cache/archives/partial" 2>/dev/null || true

# The lists are refreshed when they are missing, a week old, or were made
# from other sources.
stamp=$dir/lists/.updated
sum=$(cat "$dir/sources.list.d/lab.sources" "$dir/sources.list.d/lab.list" | sha256sum | cut -c1-16)
if [ "$refresh" = 1 ] || [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mtime +7 2>/dev/null)" ] ||
  [ "$sum" != "$(cat "$stamp")" ]; then
  echo "vmlab: updating the lab's package lists (the machine's sources with contrib)" >&2
  APT_CONFIG=$conf apt-get update -qq >&2 || { echo "vmlab: apt-get update failed for the lab's lists" >&2; exit 1; }
  echo "$sum" >"$stamp.tmp" && mv "$stamp.tmp" "$stamp"
fi
echo "$conf"
