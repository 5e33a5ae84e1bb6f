# bash completion for imgtool and bootmgr-sim (bootmgr takes no arguments).
_imgtool() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="create info verify extract resign keys help"
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi
    case $prev in
        --type) COMPREPLY=($(compgen -W "app uboot kernel rfs dtb diags velta" -- "$cur")); return ;;
        --header) COMPREPLY=($(compgen -W "1 2 3" -- "$cur")); return ;;
        --switch) COMPREPLY=($(compgen -W "production developer low-security developer,low-security" -- "$cur")); return ;;
        --passin) COMPREPLY=($(compgen -W "pass: env: file: fd: stdin" -- "$cur")); compopt -o nospace; return ;;
        --version|--record|--sign-with|--serial) return ;;
    esac
    local options
    case ${COMP_WORDS[1]} in
        help) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        create) options="-o --type --version --header --append --set-version-block --switch --sign --passin --sign-with --key" ;;
        info) options="--json --switch --key" ;;
        verify) options="--json --switch --key" ;;
        extract) options="--record --type -o" ;;
        resign) options="-o --sign --passin --sign-with --key" ;;
        keys)
            if ((COMP_CWORD == 2)); then
                COMPREPLY=($(compgen -W "fingerprint builtin --help" -- "$cur")); return
            fi
            [[ ${COMP_WORDS[2]} == fingerprint ]] && options="--serial" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_bootmgr_sim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="init run status env settings eeprom fault usb campaign log demo"
    local roles="uboot ubootenv devicetree kernel rfs rescue"
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands help --help --version" -- "$cur"))
        return
    fi
    local command=${COMP_WORDS[1]}
    # The BOARD, a folder, comes first (demo and campaign take none).
    case $command in demo|campaign|help) ;; *)
        if ((COMP_CWORD == 2)) && [[ $cur != -* ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
            return
        fi ;;
    esac
    # bash splits NAME=VALUE at the '=': the word before it names what the value is for.
    local name=""
    if [[ $cur == = ]]; then
        name=$prev; cur=""
    elif [[ $prev == = ]]; then
        name=${COMP_WORDS[COMP_CWORD-2]}
    fi
    local options="" words=""
    case $command in
        help) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        init)
            options="--size --erase-size --serial --no-serial --eeprom-unreadable --boot-image --usb-enable --rfs"
            case $prev in
                --size|--erase-size) COMPREPLY=($(compgen -W "${roles// /= }=" -- "$cur")); compopt -o nospace; return ;;
                --usb-enable) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
                --boot-image) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
                --serial) return ;;
                --rfs) COMPREPLY=($(compgen -f -- "$cur")); return ;;
            esac ;;
        run) options="--fast --boots"; [[ $prev == --boots ]] && return ;;
        status) options="--json" ;;
        env)
            case $name in
                gdb|gdbserver|shell|memchk) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
                diagnostics) COMPREPLY=($(compgen -W "rescue diags" -- "$cur")); return ;;
                lowsec) COMPREPLY=($(compgen -W "authorised off" -- "$cur")); return ;;
                ?*) return ;;
            esac
            words="gdb= gdbserver= gdbport= shell= memchk= diagnostics= lowsec= -gdb -gdbserver -gdbport -shell -memchk -diagnostics -lowsec"
            COMPREPLY=($(compgen -W "$words" -- "$cur")); compopt -o nospace; return ;;
        eeprom)
            [[ -n $name ]] && { [[ $name == usb-enable ]] && COMPREPLY=($(compgen -W "on off" -- "$cur")); return; }
            words="serial boot-image running-image usb-enable image1-time image2-time" ;;
        fault)
            local r
            words="clear i2c-0.missing i2c-1.missing"
            for r in $roles; do words+=" mtd-$r.open mtd-$r.read= mtd-$r.erase= mtd-$r.write="; done
            for r in 0.0x54 0.0x68 1.0x20 1.0x60; do words+=" i2c-$r.absent i2c-$r.read= i2c-$r.write="; done
            [[ -n $name ]] && return
            COMPREPLY=($(compgen -W "$words" -- "$cur")); compopt -o nospace; return ;;
        usb)
            if ((COMP_CWORD == 3)); then
                COMPREPLY=($(compgen -W "insert eject mount-after" -- "$cur"))
            elif [[ ${COMP_WORDS[3]} == insert ]]; then
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return ;;
        campaign)
            if ((COMP_CWORD == 2)); then
                COMPREPLY=($(compgen -W "power-cut faults" -- "$cur"))
            elif [[ ${COMP_WORDS[2]} == power-cut && $prev != --every ]]; then
                COMPREPLY=($(compgen -W "--every" -- "$cur"))
            fi
            return ;;
        log)
            options="--kind --boot --raw --json"
            case $prev in
                --kind) COMPREPLY=($(compgen -W "power system tool flash eeprom expander led i2c serial file usb console exec exit" -- "$cur")); return ;;
                --boot) COMPREPLY=($(compgen -W "last 1 2" -- "$cur")); return ;;
            esac ;;
        demo) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    elif [[ -n $words ]]; then
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
}

complete -F _imgtool imgtool
complete -F _bootmgr_sim bootmgr-sim
