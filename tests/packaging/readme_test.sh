#!/usr/bin/env bash
# The README stays short enough to read in two minutes and leads on to the
# guides it names; the user guide opens with a table of contents whose
# links lead to its sections; the cron line it shows is the one shipped.
# Usage: readme_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
failed=0
readme="$source_dir/README.md"

lines=$(wc -l <"$readme")
[ "$lines" -le 160 ] || { echo "README.md has $lines lines, more than 160"; failed=1; }

# Every doc/ file the README links to is there.
for linked in $(grep -oE '\]\((doc/[^)]+)\)' "$readme" | sed 's/^](//; s/)$//'); do
  [ -f "$source_dir/$linked" ] || { echo "README.md links to $linked, which is missing"; failed=1; }
done

# Each guide's table of contents leads to a heading of its own.
for guide in "$source_dir/doc/user-guide.md" "$source_dir/doc/design.md"; do
  grep -q '^## Contents$' "$guide" || { echo "$guide has no table of contents"; failed=1; }
  anchors=$(grep -E '^##+ ' "$guide" | sed -E 's/^#+ //' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 -]//g; s/ /-/g')
  for target in $(grep -oE '^ *- \[[^]]+\]\(#[^)]+\)' "$guide" | grep -oE '#[^)]+' | tr -d '#'); do
    grep -qx -- "$target" <<<"$anchors" || { echo "$guide: the contents link #$target leads nowhere"; failed=1; }
  done
done

# The nightly line of the README is the crontab's own.
cron_line=$(grep -E '^[0-9]' "$source_dir/examples/cron/lodestow.crontab")
grep -qF -- "    $cron_line" "$readme" || { echo "README.md does not show the crontab's line: $cron_line"; failed=1; }

exit $failed
