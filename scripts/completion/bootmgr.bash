# bash completion for imgtool and bootmgr-sim (bootmgr takes no arguments).
_imgtool() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "create info verify extract resign keys --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --type) COMPREPLY=($(compgen -W "app uboot kernel rfs dtb diags velta" -- "$cur")); return ;;
        --header) COMPREPLY=($(compgen -W "1 2 3" -- "$cur")); return ;;
        --passin) COMPREPLY=($(compgen -W "pass: env: file: fd:" -- "$cur")); compopt -o nospace; return ;;
        --version|--record|--sign-with) return ;;
    esac
    local options
    case ${COMP_WORDS[1]} in
        create) options="-o --type --version --header --append --set-version-block --sign --passin --sign-with --key --help" ;;
        info) options="--json --key --help" ;;
        verify) options="--json --key --help" ;;
        extract) options="--record --type -o --help" ;;
        resign) options="-o --sign --passin --sign-with --key --help" ;;
        keys) ((COMP_CWORD == 2)) && { COMPREPLY=($(compgen -W "fingerprint builtin --help" -- "$cur")); return; } ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_bootmgr_sim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "init run status env settings eeprom fault usb campaign log demo --help --version" -- "$cur"))
        return
    fi
    local options=""
    case ${COMP_WORDS[1]} in
        init) options="--size --erase-size --serial --no-serial --eeprom-unreadable --boot-image --usb-enable --rfs" ;;
        run) options="--fast --boots" ;;
        log) options="--kind --boot --raw"
             [[ $prev == --kind ]] && { COMPREPLY=($(compgen -W "power system exec exit flash eeprom led serial file tool" -- "$cur")); return; } ;;
        usb) ((COMP_CWORD == 3)) && { COMPREPLY=($(compgen -W "insert eject mount-after" -- "$cur")); return; } ;;
        eeprom) ((COMP_CWORD >= 3)) && { COMPREPLY=($(compgen -W "serial boot-image running-image usb-enable image1-time image2-time" -- "$cur")); return; } ;;
        campaign) COMPREPLY=($(compgen -W "power-cut faults" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -F _imgtool imgtool
complete -F _bootmgr_sim bootmgr-sim
