#!/usr/bin/env bash
# Makes the manual page of ostevin-psp from the program itself: help2man
# turns its --help text into the page, and a COMMANDS section holds every
# command's own --help-all text (all its option groups) as the program
# prints it.  So the page cannot drift from the program.
#   scripts/make-man.sh PROGRAM OUTPUT.1
set -euo pipefail
prog=$1
out=$2
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

# Every reader takes the whole text: one that stopped early would end the
# program with SIGPIPE, which pipefail turns into a failed build.
commands=$("$prog" --help | awk '/^Commands:/ && !done { on = 1; next }
                                 on && /^$/ { if (n) { on = 0; done = 1 }; next }
                                 on && /^ +[a-z]/ { print $1; n++ }')
[ -n "$commands" ] || { echo "$0: no commands in '$prog --help'" >&2; exit 1; }
{
  echo "[COMMANDS]"
  for c in $commands; do
    echo ".SS $c"
    echo ".nf"
    # roff: a backslash is \e, a minus sign \-, and a line may not begin
    # with a control character.
    "$prog" "$c" --help-all | sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^[.']/\\\\\&&/"
    echo ".fi"
  done
  echo "[SEE ALSO]"
  echo ".BR ostevin-psp-builder (1)"
} >"$tmp"

# The version is the first line of --version without the program's name.
version="ostevin-psp $("$prog" --version | sed -n '1{s/^Ostevin PSP Builder //;p}')"
help2man --no-info --no-discard-stderr --version-string="$version" \
  --name="build a PSP game folder of Ostevin from the command line" \
  --include="$tmp" --output="$out" "$prog"
