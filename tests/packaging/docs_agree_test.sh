#!/usr/bin/env bash
# The man page and the bash and zsh completions name exactly the options
# that `lodestow --help` lists, and complete file names for the options
# whose value is a FILE; the man page also names every variable and exit
# status of the help's footer.
# Usage: docs_agree_test.sh LODESTOW MAN_PAGE BASH_COMPLETION ZSH_COMPLETION
set -euo pipefail
binary=$1 man_page=$2 bash_completion=$(realpath "$3") zsh_completion=$4
failed=0

# "  -m,--mandatory TEXT   Add ..." -> -m and --mandatory, one a line.
help_text=$("$binary" --help)
options_section=$(awk '/^Options:/ {on = 1; next} on && /^$/ {exit} on' <<<"$help_text")
help_options=$(grep -oE '^ +(-[a-zA-Z],)?--[a-z0-9-]+' <<<"$options_section" | tr -d ' ' | tr ',' '\n' | sort -u)
file_options=$(grep -oE '^ +(-[a-zA-Z],)?--[a-z0-9-]+ FILE' <<<"$options_section" | grep -oE -- '--[a-z0-9-]+' | sort -u)
[ -n "$help_options" ] || { echo "no options found in --help"; exit 1; }
[ -n "$file_options" ] || { echo "no FILE options found in --help"; exit 1; }

same_options() {  # what, its options (one a line)
  local what=$1 theirs
  theirs=$(sort -u <<<"$2")
  if [ "$theirs" != "$help_options" ]; then
    echo "$what does not list the options of --help:"
    diff <(echo "$help_options") <(echo "$theirs") | grep '^[<>]' | sed 's/^</  only in --help:/; s/^>/  only in '"$what"':/' || true
    failed=1
  fi
}

covers_file_options() {  # what, the options it completes with file names
  local what=$1 missing
  missing=$(comm -23 <(echo "$file_options") <(sort -u <<<"$2"))
  if [ -n "$missing" ]; then
    echo "$what does not complete file names for:" $missing
    failed=1
  fi
}

# The man page: every item head (.B, .BR, .BI right after .TP) in OPTIONS.
man_options=$(sed 's/\\-/-/g' "$man_page" |
  awk '/^\.SH / {on = ($2 == "OPTIONS"); next} on && /^\.TP/ {head = 1; next} on && head {print; head = 0}' |
  grep -oE -- '(^|[ "])--?[a-zA-Z][a-z0-9-]*' | tr -d ' "')
same_options "the man page" "$man_options"

# ... and every variable and exit status the help's footer names.
man_text=$(sed 's/\\-/-/g' "$man_page")
man_section() { awk -v name="$1" '/^\.SH / {on = ($0 ~ name); next} on' <<<"$man_text"; }
for variable in $(grep -oE 'LODESTOW_[A-Z_]+' <<<"$help_text" | sort -u); do
  grep -qE "^\.BR? $variable( |$)" <<<"$(man_section ENVIRONMENT)" ||
    { echo "the man page's ENVIRONMENT lacks $variable"; failed=1; }
done
for status in $(awk '/^Exit statuses:/ {on = 1; next} on' <<<"$help_text" | grep -oE '^ +[0-9]+' | tr -d ' '); do
  grep -qE "^\.B $status$" <<<"$(man_section 'EXIT STATUS')" ||
    { echo "the man page's EXIT STATUS lacks $status"; failed=1; }
done

# bash: the words offered for "-", and the case labels followed by _filedir.
bash_words=$(tr '\n' ' ' <"$bash_completion" | grep -oE "compgen -W '[^']*'" | sed "s/^compgen -W '//; s/'$//" | tr -s ' ' '\n' | grep .)
same_options "the bash completion" "$bash_words"
bash_files=$(awk '/^ *-[-a-z |]*\)$/ {labels = $0; next} labels != "" && /_filedir/ {print labels} {labels = ""}' "$bash_completion" |
  grep -oE -- '--?[a-z][a-z0-9-]*')
covers_file_options "the bash completion" "$bash_files"
bash -n "$bash_completion" || failed=1

# What bash offers, with the bash-completion framework the file is made for:
# bash_offers EXPECTED WORD... checks the candidates for the last word.
framework=/usr/share/bash-completion/bash_completion
bash_offers() {
  local expected=$1 got
  shift
  got=$(cd "$scratch" && bash -c 'source "$0"; source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; _lodestow; printf "%s\n" "${COMPREPLY[@]}"' \
    "$framework" "$bash_completion" "$@" | { grep . || true; } | sort | paste -sd ' ')
  [ "$got" = "$expected" ] || { echo "bash completes '$*' with '$got', not '$expected'"; failed=1; }
}
if [ -f "$framework" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  touch "$scratch/data.csv" "$scratch/token.txt"
  bash_offers "--dry-run" lodestow --dry
  bash_offers "data.csv" lodestow --csv ""
  bash_offers "data.csv token.txt" lodestow --token-file ""
  bash_offers "" lodestow --server ""
  bash_offers "auto" lodestow --parallel a
else
  echo "($framework is not installed: the bash completion is checked as text only.)"
fi

# zsh: the option names before each description "[...]" of _arguments.
zsh_specs=$(grep -E "^ *'" "$zsh_completion")
zsh_options=$(sed 's/\[.*//' <<<"$zsh_specs" | grep -oE -- "(^|[^a-zA-Z0-9_])--?[a-z][a-z0-9-]*" | grep -oE -- '--?[a-z][a-z0-9-]*')
same_options "the zsh completion" "$zsh_options"
zsh_files=$(grep '_files' <<<"$zsh_specs" | sed -E "s/^ *'(\([^)]*\))?//" | grep -oE -- '^--?[a-z][a-z0-9-]*')
covers_file_options "the zsh completion" "$zsh_files"

[ "$failed" -eq 0 ] && echo "The man page and both completions agree with --help ($(wc -l <<<"$help_options") options)."
exit "$failed"
