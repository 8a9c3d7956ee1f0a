# Shared by the scripts in this folder: installing what is missing, and Wine
# prefixes of our own.

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The Debian packages each kind of work needs.
PACKAGES_BUILD="cmake ninja-build g++ googletest"
PACKAGES_WINDOWS="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix"
PACKAGES_WINE="wine wine32:i386 wine64"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs those of the given packages that are missing, quietly.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing ${missing[*]}" >&2
    case " ${missing[*]}" in
        *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386 ;;
    esac
    as_root apt-get update -qq >&2
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Wine runs quietly, without a desktop, and a crash costs one line.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"
# Under LC_ALL=C, Wine mangles non-ASCII names; with C.UTF-8 the ANSI code
# page is 1252.
export LC_ALL=C.UTF-8

# A ready 64-bit prefix, made once per build folder and copied for each run:
# creating one takes about 20 s, copying it a few.
wine_template() {
    local template=$TOP/build/wine-template
    if [ ! -f "$template/.ready" ]; then
        rm -rf "$template"
        mkdir -p "$template"
        (
            export WINEPREFIX=$template
            wineserver -p && wineboot -i && wine cmd /c exit
            wineserver -k; wineserver -w
        ) >/dev/null 2>&1 || { echo "cannot create a Wine prefix in $template" >&2; return 1; }
        touch "$template/.ready"
    fi
    echo "$template"
}

# Starts a prefix of its own in a new temporary folder and prints its path;
# the caller ends it with wine_prefix_stop.
wine_prefix_start() {
    local template prefix
    template=$(wine_template) || return 1
    prefix=$(mktemp -d /tmp/taskprobe-wine.XXXXXX)
    cp -a "$template/." "$prefix/"
    (
        export WINEPREFIX=$prefix
        wineserver -p && wine cmd /c exit
    ) >/dev/null 2>&1 || { echo "cannot start Wine in $prefix" >&2; return 1; }
    echo "$prefix"
}

wine_prefix_stop() {
    [ -n "${1:-}" ] && [ -d "$1" ] || return 0
    WINEPREFIX=$1 wineserver -k 2>/dev/null
    WINEPREFIX=$1 wineserver -w 2>/dev/null
    rm -rf "$1"
}

# Configures and builds one preset, its output kept in a log unless it fails.
build_preset() {
    local log=$TOP/build/$1.log
    mkdir -p "$TOP/build"
    if ! (cd "$TOP" && cmake --preset "$1" && cmake --build --preset "$1") >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}
