# Sourced by scripts/run, scripts/test and scripts/fuzz: the one Release build users get, in
# build/release, and the helpers they use to configure and build it.

release_flags=(-DCMAKE_BUILD_TYPE=Release -DTOVAMI_RELEASE=ON -DTOVAMI_BUILD_BENCH=ON -DTOVAMI_WERROR=ON)

# configure_once DIR FLAGS…: configures DIR with FLAGS (-DNAME=VALUE each) unless its cache
# holds them all already (the build reconfigures itself when a CMakeLists.txt changes); says so
# while it works.
configure_once() {
  local dir=$1
  shift
  if [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ]; then
    local flag name value same=1
    for flag in "$@"; do
      case "$flag" in
        -D*=*)
          name=${flag#-D}
          name=${name%%=*}
          value=${flag#*=}
          grep -qxF -e "$name:BOOL=$value" -e "$name:STRING=$value" -e "$name:UNINITIALIZED=$value" \
            -e "$name:PATH=$value" -e "$name:FILEPATH=$value" "$dir/CMakeCache.txt" || same=0
          ;;
        *) same=0 ;;
      esac
    done
    [ "$same" = 1 ] && return
  fi
  echo "configuring $dir…"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log" >&2
    echo "configuring $dir failed; the output above says why" >&2
    return 1
  fi
}

# build_capped DIR JOBS [--baseline] [TARGET…]: builds the targets (all without any) with at most
# JOBS compilers at once. The baseline llama-server is a nested build of its own, which
# TOVAMI_JOBS caps as well; with --baseline (the targets need it) it is built first, alone, so
# the two builds never run side by side, and is then up to date for the rest.
build_capped() {
  local dir=$1 jobs=$2
  shift 2
  export TOVAMI_JOBS=$jobs
  if [ "${1:-}" = "--baseline" ]; then
    shift
    cmake --build "$dir" -j "$jobs" --target llama-server-baseline
  fi
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

# compiler_cache CHECKOUT: one compiler cache for every build of every clone. Paths are taken
# relative to the checkout (and debug information's working folder left out of the key), so a
# fresh clone in another folder hits what this one compiled; it holds the four configurations
# (Release, sanitized, thread-sanitized, fuzzing) together, so none evicts another's entries.
compiler_cache() {
  export CCACHE_BASEDIR="$1"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
}

# capped_jobs: TOVAMI_JOBS, or the processors, but no more compilers than free memory holds at
# 1.5 GiB each (a sanitized compile can take over a GiB).
capped_jobs() {
  local jobs=${TOVAMI_JOBS:-$(nproc)} mem_kib by_mem
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  if [ "${mem_kib:-0}" -gt 0 ]; then
    by_mem=$(( mem_kib / (1536 * 1024) ))
    [ "$by_mem" -lt 1 ] && by_mem=1
    [ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
  fi
  echo "$jobs"
}
