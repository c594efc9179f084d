# Shell helpers of the benchmark scripts (sourced).

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Microseconds since the epoch.
now() { echo "${EPOCHREALTIME/./}"; }

# Configures a Release build of the agent in $BUILD (without tests) and builds the targets
# given, $JOBS at a time.
build_release() {
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKYT_BUILD_TESTS=OFF -DKYT_QVL_EMULATION=OFF >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target "$@" >/dev/null
}

# Runs the leg functions given REPEATS times: in the given order, then reversed, by turns.
alternate_legs() {
  local repeats=$1 r i
  shift
  local legs=("$@")
  for ((r = 0; r < repeats; r++)); do
    if ((r % 2 == 0)); then
      for ((i = 0; i < ${#legs[@]}; i++)); do "${legs[$i]}"; done
    else
      for ((i = ${#legs[@]} - 1; i >= 0; i--)); do "${legs[$i]}"; done
    fi
  done
}
