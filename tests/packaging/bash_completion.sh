#!/usr/bin/env bash
# The bash completion of kolvo-node-updater, sourced into this bash the way bash-completion loads
# it, asked what it offers for a table of command lines in a directory of known files.
#   tests/packaging/bash_completion.sh COMPLETION_FILE
set -euo pipefail
completion="$(realpath "$1")"

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir conf.d
touch updater.yaml other.yaml backup-1

# shellcheck source=/dev/null
source "$completion"
registered="$(complete -p kolvo-node-updater)"
function="$(sed -n 's/^complete -F \([^ ]*\) kolvo-node-updater$/\1/p' <<<"$registered")"
[[ -n $function ]] || { echo "unexpected registration: $registered"; exit 1; }

failures=0
# offers EXPECTED WORD...: the words as bash hands them over (its COMP_WORDBREAKS splits -c=FILE
# into -c, =, FILE), the cursor at the end of the last; EXPECTED is what is offered, in any order.
offers() {
  local expected="$1" got
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$function" kolvo-node-updater "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  got="$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ')"
  expected="$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort | paste -sd' ')"
  if [[ $got != "$expected" ]]; then
    echo "FAIL  ${*@Q}: offered '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

files="backup-1 conf.d other.yaml updater.yaml"
offers "version check check-config once run status rollback unhold" kolvo-node-updater ''
offers "check check-config" kolvo-node-updater ch
offers "-c --env-file" kolvo-node-updater check-config ''
offers "rollback run" kolvo-node-updater r
offers "" kolvo-node-updater version ''
offers "-c --env-file" kolvo-node-updater run ''
offers "-c --env-file --json" kolvo-node-updater status -
offers "-c --env-file" kolvo-node-updater status --json ''
offers "--env-file --json" kolvo-node-updater status -c updater.yaml ''
offers "--env-file --to" kolvo-node-updater rollback -c = updater.yaml ''
offers "--env-file --to" kolvo-node-updater rollback --c=updater.yaml --
offers "-c --env-file --all" kolvo-node-updater unhold ''
offers "" kolvo-node-updater unhold 1.2
offers "" kolvo-node-updater unhold 1.2.3 ''
offers "" kolvo-node-updater run -- ''
offers "$files" kolvo-node-updater run -c ''
offers "updater.yaml" kolvo-node-updater check -c u
offers "other.yaml" kolvo-node-updater once --c o
offers "$files" kolvo-node-updater run -c =
offers "updater.yaml" kolvo-node-updater run -c = u
offers "-c=updater.yaml" kolvo-node-updater run -c=u
offers "--c=other.yaml" kolvo-node-updater unhold --c=o
offers "backup-1" kolvo-node-updater rollback --to b
offers "$files" kolvo-node-updater once --env-file ''
offers "--env-file=other.yaml" kolvo-node-updater check -c updater.yaml --env-file=o
offers "-c --json" kolvo-node-updater status --env-file updater.yaml -
offers "$files" kolvo-node-updater rollback -c other.yaml -to ''
offers "" kolvo-node-updater rollback --json=u
offers "" kolvo-node-updater status --to=u

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "bash completion: every case offered what it should"
