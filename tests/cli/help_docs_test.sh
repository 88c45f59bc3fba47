#!/usr/bin/env bash
# The manual page and the bash completion the build made from zts's help: every command and
# option of the help is in the page, and the completion completes commands, options, the
# values of an option that names them and file names.
#
#     help_docs_test.sh ZTS MAN_PAGE COMPLETION
set -euo pipefail
zts=$1 man=$2 completion=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -s "$man" ] || fail "no manual page at $man"
[ -s "$completion" ] || fail "no bash completion at $completion"
bash -n "$completion" || fail "the completion is no bash"

# Every command and every option of every command's help is in the page (hyphens as \-).
commands=$("$zts" | sed -n '/^commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "zts lists no commands"
for command in $commands; do
    grep -q "^\.SS \"zts $command" "$man" || fail "the page has no section for $command"
    for option in $("$zts" "$command" --help | grep -o -- '--[a-z-]*' | sort -u); do
        grep -qF -- "${option//-/\\-}" "$man" || fail "the page lacks $option of $command"
    done
done

# shellcheck source=/dev/null
source "$completion"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _zts
    echo "${COMPREPLY[*]}"
}
[ "$(complete_words zts ex)" = "export" ] || fail "zts ex: $(complete_words zts ex)"
[ "$(complete_words zts export --bbox-)" = "--bbox-crs" ] || fail "zts export --bbox-"
[ "$(complete_words zts export --compress z)" = "zstd" ] || fail "zts export --compress z"
[ -z "$(complete_words zts export --level '')" ] || fail "zts export --level offers words"
cd "$(dirname "$man")"
[ "$(complete_words zts preview zts.)" = "zts.1" ] || fail "zts preview zts. offers no file"
echo "the manual page and the completion cover: $commands" | tr '\n' ' '
echo
