#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the native suite (GCC,
# and clang without the fault tests), the Windows suite under Wine, the
# package checks, the native suite under the sanitizers (threads included),
# and a minute of fuzzing.
#
# The six configurations are built and tested at the same time, and each
# ctest runs as many tests at once as there are processors. Each step's
# output goes to build/logs/<step>.log, shown in full when the step fails;
# a line tells when each step is done, and a summary closes the run. Any
# step that fails fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh all
jobs=$(nproc)
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"

step_linux() {
  cmake --preset linux
  cmake --build --preset linux -j"$jobs"
  touch "$logs/linux.built"
  ctest --preset linux -j"$jobs"
}

# The same sources built by clang, warnings as errors: the unit, end-to-end
# and corpus tests (the fault tests and the WebDAV round trip run in the
# native step).
step_clang() {
  cmake --preset clang
  cmake --build --preset clang -j"$jobs"
  ctest --preset clang -j"$jobs"
}

# The Windows program, from the same sources, under Wine. Now and then Wine
# fails to start a program at all (with WINEDEBUG=err+all it says "failed to
# map the shared user data"; the run exits with 1 before the program prints
# anything, about one start in 1,500 with every processor busy): a failed
# test is run once more, and a test that fails twice fails the run.
step_mingw() {
  cmake --preset mingw
  cmake --build --preset mingw -j"$jobs"
  touch "$logs/mingw.built"
  ctest --preset mingw -j"$jobs" --repeat until-pass:2
}

# The packages of both programs, once both are built.
step_packages() {
  local build
  for build in linux mingw; do
    until [ -e "$logs/$build.built" ]; do
      if [ -e "$logs/$build.status" ]; then
        echo "the $build build failed: no packages to check"
        return 1
      fi
      sleep 1
    done
  done
  scripts/test-packages.sh
}

# The same suite under AddressSanitizer and UBSan, under ThreadSanitizer,
# and a minute of fuzzing (alongside the rest: the fuzzer is one process).
step_asan() { scripts/test-asan.sh; }
step_tsan() { scripts/test-tsan.sh; }
step_fuzz() { scripts/fuzz.sh 60; }

# Each step runs in a job of its own (job control: its own process group,
# which an interruption of this script ends as a whole), its output in its
# log, its exit status and seconds taken in build/logs/<step>.status.
set -m
declare -A step_of # process id of a step's job -> its name
start() {
  (
    set +e
    begin=$SECONDS
    (set -e && "step_$1") </dev/null >"$logs/$1.log" 2>&1
    echo "$? $((SECONDS - begin))" >"$logs/$1.status"
  ) &
  step_of[$!]=$1
}
stop_all() {
  local pid
  for pid in "${!step_of[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || :
  done
  exit 130
}
trap stop_all INT TERM

steps=(linux clang mingw packages asan tsan fuzz)
for step in "${steps[@]}"; do
  start "$step"
done

# The line a step's log closes with: ctest's count, the packages' or the
# fuzzer's last word (its coverage, without the list of what it missed).
closing() {
  grep -E '^[0-9]+% tests passed|^test-packages: |^fuzz: ' "$logs/$1.log" | tail -n 1 |
    sed 's/; never reached:.*//' || :
}

failed=()
while [ ${#step_of[@]} -gt 0 ]; do
  wait -n -p pid || :
  [ -n "${pid:-}" ] && [ -n "${step_of[$pid]:-}" ] || continue
  step=${step_of[$pid]}
  unset "step_of[$pid]"
  read -r status seconds <"$logs/$step.status"
  if [ "$status" -eq 0 ]; then
    printf 'test.sh: %-8s passed in %3d s  %s\n' "$step" "$seconds" "$(closing "$step")"
  else
    failed+=("$step")
    printf 'test.sh: %-8s FAILED in %3d s (exit status %d); its log, build/logs/%s.log:\n' \
      "$step" "$seconds" "$status" "$step"
    sed 's/^/  | /' "$logs/$step.log"
  fi
done

echo
echo "test.sh: summary, $SECONDS s in all on $jobs processors"
for step in "${steps[@]}"; do
  read -r status seconds <"$logs/$step.status"
  printf '  %-8s %-6s %3d s  %s\n' "$step" "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" \
    "$seconds" "$(closing "$step")"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED: ${failed[*]} (logs in build/logs)"
  exit 1
fi
echo "test.sh: every step passed"
