# What an administrator installs: the program, its manual page and its bash
# completion, put into a scratch prefix by `cmake --install`.
build_dir=$(dirname "$VL")
if [ -f "$build_dir/cmake_install.cmake" ]; then
  printf '\n$ cmake --install %s --prefix $SCRATCH/prefix\n' "$(basename "$build_dir")"
  cmake --install "$build_dir" --prefix "$SCRATCH/prefix" >/dev/null
  (cd "$SCRATCH/prefix" && find . -type f -o -type d -empty | sort | sed 's|^\./||')

  if command -v man >/dev/null; then
    printf '\n$ man vorlune-install | head -n 12\n'
    MANWIDTH=80 man -l "$SCRATCH/prefix/share/man/man8/vorlune-install.8.gz" 2>/dev/null | head -n 12
  fi

  printf '\n$ vorlune-install ke<TAB>, then vorlune-install keyfile rotate --<TAB>\n'
  bash --norc --noprofile -c '
    source "$1"
    COMP_WORDS=(vorlune-install ke); COMP_CWORD=1
    _vorlune_install vorlune-install ke vorlune-install; printf "%s\n" "${COMPREPLY[@]}"
    COMP_WORDS=(vorlune-install keyfile rotate --); COMP_CWORD=3
    _vorlune_install vorlune-install -- rotate; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "; echo
  ' completion "$SCRATCH/prefix/share/bash-completion/completions/vorlune-install"
fi
