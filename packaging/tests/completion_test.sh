#!/usr/bin/env bash
# The bash completion of zeph against a built zeph: completion_test.sh ZEPH
# SCRIPT. Each case is a command line and the words offered for its last
# word, in a scratch folder holding a policy, a trace and a subfolder.
# Exits 77 (skipped) without bash-completion.
set -u
zeph=$(realpath "${1:?usage: completion_test.sh ZEPH COMPLETION_SCRIPT}")
script=$(realpath "${2:?usage: completion_test.sh ZEPH COMPLETION_SCRIPT}")
[ -r /usr/share/bash-completion/bash_completion ] || {
  echo "skipped: bash-completion is not installed (scripts/install-deps deb)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub && : > policy.xml && : > trace.ini && : > run.svg
mkdir bin && ln -s "$zeph" bin/zeph

# Each case: the command line (its last word is completed; an empty last
# word is written as ''), then the words expected, sorted.
cases=(
  "zeph ''|--help --version check echo explain inspect probe run status test"
  "zeph ru|run"
  "zeph run --ti|--timeline"
  "zeph run ''|bin policy.xml sub"
  "zeph check p|policy.xml"
  "zeph run --events ''|bin policy.xml run.svg sub trace.ini"
  "zeph run --timeline ''|bin run.svg sub"
  "zeph run --feed ''|"
  "zeph probe --size ''|"
  "zeph echo --|--help --port"
)

failures=0
for c in "${cases[@]}"; do
  line=${c%%|*}
  expected=${c#*|}
  got=$(PATH="$work/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    eval "COMP_WORDS=($2)"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$3
    COMP_POINT=${#COMP_LINE}
    _zeph
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$script" "$line" "${line//"''"/}")
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "FAIL: [$line] offered [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "${#cases[@]} command lines complete as expected"
[ "$failures" -eq 0 ]
