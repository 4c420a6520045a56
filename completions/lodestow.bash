# bash completion for lodestow                             -*- shell-script -*-
# Installed as /usr/share/bash-completion/completions/lodestow. Kept beside
# the option table in src/cli/options.cpp: the test
# lodestow_docs_agree_with_help checks that both list the same options.

_lodestow() {
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --csv | --report | --rejects)
            _filedir csv
            return
            ;;
        --logfile | --cacert | --token-file)
            _filedir
            return
            ;;
        --parallel)
            COMPREPLY=($(compgen -W "auto" -- "$cur"))
            return
            ;;
        --server | --user | --password | --token | --key | -m | --mandatory | --throttle-timeout | --retry-for | --max-rejects)
            # A value of the operator's own: nothing to offer.
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help --version --csv --logfile --server --user --password --token
            --token-file --key -m --mandatory --verbose -q --quiet --dry-run --cacert --report --parallel
            --throttle-timeout --retry-for --keep-going --rejects --max-rejects --resume --restart --json --timestamps' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
    fi
} &&
    complete -F _lodestow lodestow
