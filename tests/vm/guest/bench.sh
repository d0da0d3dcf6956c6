# Measuring helpers for the lab's bench-only scenarios (sourced after
# lib.sh). Each figure goes to the console and to /results/bench.txt as
#   figure NAME SIZE MEDIAN_US MIN_US RSS_KIB
# (wall time of one run, median and fastest of the rounds; median peak
# resident set). Timings decide nothing here: `make bench` judges them.
rounds=$(sed -n 's/.*vmlab\.rounds=\([0-9]*\).*/\1/p' /proc/cmdline)
rounds=${rounds:-15}
# LOCKED: the prefix that runs a C tool with vorlune-install's memory lock.
LOCKED="/lib64/ld-linux-x86-64.so.2 --preload /usr/lib/lab/mlock-preload.so"

US=$(printf '\037')

# figures SIZE NAME CMD [NAME CMD]...: each CMD (one string whose words are
# separated by spaces, or by $SEP when that is set) measured in the same
# rounds, in turn; one figure line per NAME.
figures() {
  size=$1; shift
  names="" all=""
  while [ $# -gt 0 ]; do
    names="$names $1"
    all="$all${all:+$US--$US}$(printf '%s' "$2" | tr "${SEP:- }" "$US")"
    shift 2
  done
  saved=$IFS; IFS=$US; set -f
  # shellcheck disable=SC2086
  lab-bench -m "$rounds" $all >/tmp/figures.out 2>&1
  st=$?
  IFS=$saved; set +f
  if [ "$st" -ne 0 ]; then
    fail "measuring$names at $size: $(cat /tmp/figures.out)"
    return 1
  fi
  set -- $names
  while read -r med min rss; do
    echo "figure $1 $size $med $min $rss" | tee -a /results/bench.txt
    shift
  done </tmp/figures.out
}
