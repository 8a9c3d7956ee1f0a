# Shared by the scripts in this folder: installing what is missing, and Wine
# prefixes of our own.

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Who makes the packages.
MAINTAINER="The taskprobe developers <taskprobe@users.noreply.github.com>"

# The Linux machines released, one entry each: the machine as uname -m
# names it (and the tarballs and kernel tests), Debian's architecture, the
# machine as readelf names it, the preset that builds it, its strip, RPM's
# architecture, the flavour of Debian's kernel for it, and the qemu-user
# that runs its programs here ("-" for this machine's own).
LINUX_ARCHES=("x86_64 amd64 X86-64 linux strip x86_64 amd64 -"
    "aarch64 arm64 AArch64 linux-arm64 aarch64-linux-gnu-strip aarch64 arm64 qemu-aarch64"
    "armv7l armhf ARM linux-armhf arm-linux-gnueabihf-strip armv7hl armmp qemu-arm"
    "ppc64le ppc64el PowerPC64 linux-ppc64el powerpc64le-linux-gnu-strip ppc64le powerpc64le qemu-ppc64le"
    "s390x s390x S/390 linux-s390x s390x-linux-gnu-strip s390x s390x qemu-s390x")

# The Debian packages each kind of work needs.
PACKAGES_BUILD="cmake ninja-build g++ googletest"
# musl, which the Linux tool is linked with.
PACKAGES_LINUX="musl-dev"
# The builds for the other machines, each with its toolchain's g++ and its
# musl; and qemu-user, registered with binfmt_misc, to run them.
PACKAGES_LINUX_CROSS=$(for entry in "${LINUX_ARCHES[@]}"; do
    read -r _ debian _ _ strip _ <<<"$entry"
    [ "$strip" = strip ] || echo "g++-${strip%-strip} musl-dev:$debian"
done)
PACKAGES_CROSS_RUN="qemu-user-static binfmt-support"
# The kernels that the linux preset's kernel.* tests boot, emulated (no
# KVM needed), and cpio, which packs each machine's initramfs. IBM Z's
# qemu-system-s390x is qemu-system-misc's on Debian 12; Debian 13 has it
# in a package of its own, which qemu-system-misc depends on.
PACKAGES_KERNELS="qemu-system-x86 qemu-system-arm qemu-system-ppc qemu-system-misc cpio debian-archive-keyring"
# The Windows builds; and makensis, for the installers of their tests.
PACKAGES_WINDOWS="g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix nsis"
# Wine, and util-linux's setarch and flock, which its prefixes are run and
# made with (WINE_FIXED_LAYOUT, wine_template).
PACKAGES_WINE="wine wine32:i386 wine64 locales util-linux"
# The release: zip, the packages, the bill of materials, and signing when
# asked for: Authenticode, and OpenPGP with the repositories it signs.
PACKAGES_RELEASE="zip dpkg-dev rpm jq"
PACKAGES_SIGN="osslsigncode"
PACKAGES_OPENPGP="gnupg apt-utils createrepo-c"
# What the release's tests use besides: a throwaway certificate, the
# packages' checkers and unpacker, the manual's renderer, the fleet
# recipe's runner, a YAML reader for winget's manifests, dnf to install
# from the rpm repository, and the SPDX licence list.
# The benchmarks' (bench/run): the plotter, Python for its tables, and
# what counts a run's instructions, system calls and memory.
PACKAGES_BENCH="gnuplot-nox python3 valgrind strace time"
PACKAGES_RELEASE_TESTS="openssl lintian rpmlint rpm2cpio cpio man-db ansible-core python3-yaml dnf node-spdx-license-ids
    node-spdx-exceptions"

# The packages whose versions make the release's bytes, as BUILDINFO names
# them: the compilers, linkers and C libraries of every preset; what packs
# (dpkg-deb of dpkg, rpmbuild of rpm, zip, tar, gzip, xz, and coreutils,
# whose fmt folds the packages' description) and the libraries that those
# link, rpm's own and xz's among them, as ldd finds them; and the packages
# given: what signs (osslsigncode) and makes the repositories (OpenPGP's).
# Each other machine of LINUX_ARCHES is built by Debian's cross toolchain
# of its triplet (its strip's name less -strip), of this gcc's version.
packages_toolchain() {
    local gcc library package entry debian strip triplet
    gcc=$(gcc -dumpversion | cut -d. -f1)
    echo "binutils binutils-x86-64-linux-gnu cpp-$gcc gcc-$gcc g++-$gcc libgcc-$gcc-dev musl-dev:amd64
        binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 gcc-mingw-w64-i686-posix
        g++-mingw-w64-i686-posix gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-i686-dev
        mingw-w64-x86-64-dev cmake ninja-build tar gzip xz-utils dpkg coreutils $PACKAGES_RELEASE $*"
    for entry in "${LINUX_ARCHES[@]}"; do
        read -r _ debian _ _ strip _ <<<"$entry"
        [ "$strip" = strip ] && continue
        triplet=${strip%-strip}
        echo "binutils-$triplet gcc-$gcc-$triplet g++-$gcc-$triplet libgcc-$gcc-dev-$debian-cross musl-dev:$debian"
    done
    # A library's package, by the path ldd gives, or where /usr is merged,
    # by the path the package installed it at.
    for library in $(ldd "$(command -v dpkg-deb)" "$(command -v rpmbuild)" "$(command -v zip)" \
        "$(command -v jq)" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u); do
        package=$(dpkg-query -S "$library" 2>/dev/null || dpkg-query -S "$(realpath "$library")" 2>/dev/null) &&
            echo "${package%%[,:] *}"
    done | sort -u
}

# Debian's kernels that those tests boot: each series, the Debian release
# whose kernel it is, and the pattern of its packages' names, FLAVOUR for
# the kernel's flavour (LINUX_ARCHES). The registry keeps only the newest
# builds of a series, so fetch_kernels takes the newest that apt's lists
# hold, never a version written here.
KERNEL_SERIES=("6.1 bookworm linux-image-6\.1\.0-[0-9]+-FLAVOUR(-unsigned)?"
    "6.12 trixie linux-image-6\.12\.[0-9]+\+deb[0-9]+-FLAVOUR(-unsigned)?")

# kernel_kinds: a line "SERIES RELEASE MACHINE DEBIAN PATTERN" for each
# series and each machine of LINUX_ARCHES, FLAVOUR in the pattern made
# that machine's.
kernel_kinds() {
    local entry arch series release pattern machine debian flavour
    for entry in "${KERNEL_SERIES[@]}"; do
        read -r series release pattern <<<"$entry"
        for arch in "${LINUX_ARCHES[@]}"; do
            read -r machine debian _ _ _ _ flavour _ <<<"$arch"
            echo "$series $release $machine $debian ${pattern//FLAVOUR/$flavour}"
        done
    done
}

# newest_kernels KINDS: a line "SERIES MACHINE PACKAGE VERSION" for the
# newest package of each kind (lines as kernel_kinds gives them) that apt's
# lists hold (those of APT_CONFIG, where it is set), PACKAGE with its
# architecture. Of a signed and an -unsigned package of one version, both
# of which hold a kernel that boots, the -unsigned one.
newest_kernels() {
    local kinds=$1 names series machine debian pattern package version key wanted=()
    local -A newest=()
    names=$(apt-cache pkgnames linux-image- 2>/dev/null)
    while read -r series _ machine debian pattern; do
        wanted+=($(grep -E "^$pattern\$" <<<"$names" | sed "s/\$/:$debian/"))
    done <<<"$kinds"
    [ ${#wanted[@]} -gt 0 ] || return 0
    while read -r package version; do
        while read -r series _ machine debian pattern; do
            [[ $package =~ ^$pattern:$debian$ ]] || continue
            key="$series $machine"
            if [ -z "${newest[$key]:-}" ] || dpkg --compare-versions "$version" gt "${newest[$key]#* }" ||
                { [ "$version" = "${newest[$key]#* }" ] && [[ $package == *-unsigned:* ]]; }; then
                newest[$key]="$package $version"
            fi
        done <<<"$kinds"
    done < <(apt-cache show --no-all-versions "${wanted[@]}" 2>/dev/null |
        awk '/^Package: / { p = $2 } /^Architecture: / { a = $2 } /^Version: / { v = $2 }
             /^$/ { if (p != "") print p ":" a, v; p = "" } END { if (p != "") print p ":" a, v }')
    for key in "${!newest[@]}"; do
        echo "$key ${newest[$key]}"
    done
}

# fetch_kernel SERIES MACHINE PACKAGE VERSION: the package's kernel into
# build/kernels/SERIES-MACHINE, as vmlinuz, and the modules that the
# machine loads into its modules folder, unless it holds that version
# already; only those are kept, not the package (60 to 110 MB). POWER's
# package holds /boot/vmlinux, the ELF image that qemu boots as it is; the
# others' /boot/vmlinuz. The modules: fuse.ko, where FUSE is a module (in
# 6.1; 6.12 has it built in), for the suite's cases of a file system of
# their own. apt's output goes to build/kernels/fetch.log.
fetch_kernel() {
    local folder=$TOP/build/kernels/$1-$2 work modules
    [ -s "$folder/vmlinuz" ] && [ -d "$folder/modules" ] &&
        [ "$(cat "$folder/version" 2>/dev/null)" = "$3 $4" ] && return 0
    work=$(mktemp -d "$TOP/build/kernels/.fetch-XXXXXX") || return 1
    if (cd "$work" && apt-get download "$3=$4") >>"$TOP/build/kernels/fetch.log" 2>&1 &&
        modules=$(dpkg-deb -c "$work"/*.deb | awk '$6 ~ /^\.\/lib\/modules\/[^/]+\/kernel\/fs\/fuse\/fuse\.ko$/ { print $6 }') &&
        dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" --wildcards './boot/vmlinu[xz]-*' $modules &&
        mv "$work"/boot/vmlinu[xz]-* "$work/vmlinuz" && mkdir "$work/modules" &&
        { [ -z "$modules" ] || mv "$work"/lib/modules/*/kernel/fs/fuse/fuse.ko "$work/modules/"; } &&
        echo "$3 $4" >"$work/version"; then
        rm -rf "$work"/*.deb "$work/boot" "$work/lib" "$folder"
        chmod -R a+rX "$work"
        mv "$work" "$folder"
    else
        rm -rf "$work"
        return 1
    fi
}

# fetch_newest LISTS KINDS: fetches the newest kernel of each kind that
# apt's lists hold (APT_CONFIG's, where it is set), as fetch_kernel does;
# says in why["SERIES MACHINE"] why one could not be had, LISTS naming the
# lists, and clears it for one that was.
fetch_newest() {
    local lists=$1 kinds=$2 found series machine pattern line
    found=$(newest_kernels "$kinds")
    while read -r series _ machine _ pattern; do
        line=$(grep "^$series $machine " <<<"$found")
        if [ -z "$line" ]; then
            why["$series $machine"]="$lists hold no package $(sed -e 's/\[0-9\]+/*/g' -e 's/(-unsigned)?//' \
                -e 's/\\//g' <<<"$pattern")"
        elif fetch_kernel $line; then
            unset 'why["$series $machine"]'
        else
            why["$series $machine"]="apt-get download ${line#* * } failed (build/kernels/fetch.log says why)"
        fi
    done <<<"$kinds"
}

# debian_entries: the URIs of the system's own Debian release and of its
# security updates, as apt reads its sources, one-line and deb822 alike:
# "own URI" and "security URI", where it has them.
debian_entries() {
    local codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 0
    apt-get indextargets --format '$(TARGET_OF)|$(REPO_URI)|$(RELEASE)|$(CODENAME)' 2>/dev/null |
        awk -F'|' -v own="$codename" -v security="$codename-security" '
            $1 == "deb" && ($3 == own || $4 == own) && !o++ { print "own", $2 }
            $1 == "deb" && ($3 == security || $4 == security) && !s++ { print "security", $2 }'
}

# release_apt RELEASE: an apt configuration of its own for that Debian
# release, in build/kernels/apt-RELEASE, which holds its lists and cache:
# RELEASE and RELEASE-updates from the URI of the system's own entry,
# RELEASE-security from its security entry's, both machines' packages,
# verified with the system's debian-archive-keyring; the system's sources
# and lists untouched. Its lists are brought up to date (apt fetches only
# what changed), or kept as they are where that fails. Prints the
# configuration's path; or, where the system names no entry to take a URI
# from, why, and fails.
release_apt() {
    local release=$1 apt=$TOP/build/kernels/apt-$1 entries own security arch architectures=
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    entries=$(debian_entries)
    own=$(sed -n 's/^own //p' <<<"$entries")
    security=$(sed -n 's/^security //p' <<<"$entries")
    if [ -z "$own" ]; then
        echo "apt's sources name no entry of this system's own Debian release, from whose URI to take $release"
        return 1
    fi
    [ -s "$keyring" ] || { echo "there is no $keyring (debian-archive-keyring) to verify $release with"; return 1; }
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/empty" || return 1
    # Only the packages' lists, kept compressed: about 40 MB, and apt's
    # cache of them, 60 MB.
    {
        echo "deb [signed-by=$keyring target=Packages] $own $release main"
        echo "deb [signed-by=$keyring target=Packages] $own $release-updates main"
        [ -z "$security" ] || echo "deb [signed-by=$keyring target=Packages] $security $release-security main"
    } >"$apt/sources.list"
    for arch in "${LINUX_ARCHES[@]}"; do
        read -r _ arch _ <<<"$arch"
        architectures+="\"$arch\"; "
    done
    : >"$apt/status"
    cat >"$apt/apt.conf" <<END
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/empty";
Dir::Etc::Preferences "$apt/empty/none";
Dir::Etc::PreferencesParts "$apt/empty";
Dir::Etc::Trusted "$apt/empty/none";
Dir::Etc::TrustedParts "$apt/empty";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/status";
Dir::Cache "$apt/cache";
Dir::Cache::srcpkgcache "";
APT::Architectures { $architectures};
Acquire::Languages "none";
Acquire::GzipIndexes "true";
END
    APT_CONFIG=$apt/apt.conf apt-get update >>"$TOP/build/kernels/fetch.log" 2>&1
    echo "$apt/apt.conf"
}

# Fetches the kernels that the kernel.* tests boot: of each kind, vmlinuz
# of the newest package into build/kernels/SERIES-MACHINE, with "version",
# the package and its version, unless the newest is there already; with a
# line each. First from apt's lists, which are updated first, where they
# hold no kind of this system's release or a download failed (that needs
# root or sudo); then a series that this system's release has not (6.1 on
# Debian 13) from the Debian release whose kernel it is, through an apt
# configuration of its own (release_apt). What could not be had is said in
# "missing" in its folder, which the test gives as its skip's reason; a
# kernel fetched before is kept.
fetch_kernels() {
    local kernels=$TOP/build/kernels kinds kind codename stale series release of machine debian folder kept
    local config missing
    local -A why=() from=()
    mkdir -p "$kernels"
    : >"$kernels/fetch.log"
    kinds=$(kernel_kinds)
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    fetch_newest "apt's lists" "$kinds"
    # The lists are stale where they lack a kind of this system's own
    # release, or name a package that the registry has dropped since.
    stale=
    while read -r series release machine _; do
        [ -n "${why["$series $machine"]:-}" ] || continue
        if [ "$release" = "$codename" ] || [[ ${why["$series $machine"]} == apt-get* ]]; then
            stale=yes
        fi
    done <<<"$kinds"
    if [ -n "$stale" ] && { [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null; }; then
        as_root apt-get update >>"$kernels/fetch.log" 2>&1 && fetch_newest "apt's lists" "$kinds"
    fi
    # Where apt's lists lack them, apt may know no packages of that machine.
    while read -r series release machine debian _; do
        [ -n "${why["$series $machine"]:-}" ] || continue
        { dpkg --print-architecture && dpkg --print-foreign-architectures; } | grep -qx "$debian" ||
            why["$series $machine"]+=" (apt knows no $debian packages: dpkg --add-architecture $debian)"
    done <<<"$kinds"
    for release in $(awk '{ print $2 }' <<<"$kinds" | sort -u); do
        [ "$release" != "$codename" ] || continue
        missing=$(while read -r kind; do
            read -r series of machine _ <<<"$kind"
            [ "$of" = "$release" ] && [ -n "${why["$series $machine"]:-}" ] && echo "$kind"
        done <<<"$kinds")
        [ -n "$missing" ] || continue
        if config=$(release_apt "$release"); then
            APT_CONFIG=$config fetch_newest "the lists of $release in build/kernels/apt-$release" "$missing"
            while read -r series _ machine _; do from["$series $machine"]=", from $release"; done <<<"$missing"
        else
            while read -r series _ machine _; do why["$series $machine"]+="; $config"; done <<<"$missing"
        fi
    done
    while read -r series _ machine _; do
        folder=$kernels/$series-$machine
        if [ -z "${why["$series $machine"]:-}" ]; then
            rm -f "$folder/missing"
            echo "kernel $series $machine: $(cat "$folder/version")${from["$series $machine"]:-}"
            continue
        fi
        mkdir -p "$folder"
        echo "${why["$series $machine"]}" >"$folder/missing"
        kept=
        [ -s "$folder/vmlinuz" ] && kept=", kept the one fetched before: $(cat "$folder/version")"
        echo "kernel $series $machine: ${why["$series $machine"]}$kept" >&2
    done <<<"$kinds"
}

# libFuzzer: clang, the runtime of clang's own version, and the symbolizer
# that names the lines of a finding's stack.
ensure_fuzzer() {
    ensure_packages $PACKAGES_BUILD clang llvm || return 1
    ensure_packages "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs those of the given packages that are missing, with one line on
# the terminal; what apt says goes to build/install.log, whose end is shown
# when it fails.
ensure_packages() {
    local missing=() pkg log=$TOP/build/install.log
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        # Packages of another architecture install only once apt knows it.
        local first= arch
        for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*://p' | sort -u); do
            dpkg --print-foreign-architectures | grep -qx "$arch" || first+="dpkg --add-architecture $arch, "
        done
        [ -n "$first" ] && first=" (after ${first}apt-get update)"
        echo "missing packages: ${missing[*]}; installing them needs root or sudo: run this as root, or install them first$first" >&2
        return 1
    fi
    mkdir -p "$TOP/build"
    echo "installing ${missing[*]}; this may take a few minutes (log: $log)" >&2
    if ! {
        # Packages of another architecture (wine32:i386, musl-dev:armhf).
        for pkg in "${missing[@]}"; do
            case $pkg in
                *:*) dpkg --print-foreign-architectures | grep -qx "${pkg#*:}" ||
                    as_root dpkg --add-architecture "${pkg#*:}" ;;
            esac
        done
        as_root apt-get update &&
            as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    } >>"$log" 2>&1; then
        echo "installing failed; the end of $log:" >&2
        tail -n 20 "$log" >&2
        return 1
    fi
}

# Makes the kernel run the other machines' programs through qemu-user:
# binfmt_misc mounted, and each machine's qemu (LINUX_ARCHES) registered
# with it. Both stay as the system's own would (systemd mounts binfmt_misc
# at boot, and qemu-user-static registers its interpreters), for every
# later run of such programs, another checkout's too; where the mount is
# ours, a line says so, and how to undo it: unmounting binfmt_misc drops
# what was registered there.
ensure_cross_runs() {
    local binfmt=/proc/sys/fs/binfmt_misc entry qemu missing=()
    for entry in "${LINUX_ARCHES[@]}"; do
        read -r _ _ _ _ _ _ _ qemu <<<"$entry"
        [ "$qemu" = - ] || [ "$(head -n 1 "$binfmt/$qemu" 2>/dev/null)" = enabled ] || missing+=("$qemu")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        echo "running other machines' programs needs ${missing[*]} registered with binfmt_misc, which needs root or sudo" >&2
        return 1
    fi
    if [ ! -e "$binfmt/register" ]; then
        as_root mount -t binfmt_misc binfmt_misc "$binfmt" || { echo "cannot mount binfmt_misc on $binfmt" >&2; return 1; }
        echo "mounted binfmt_misc on $binfmt, to run other machines' programs; it stays mounted (umount $binfmt undoes it)" >&2
    fi
    # Debian 12's qemu-user-static registers through binfmt-support's
    # update-binfmts; Debian 13's only leaves a line for systemd in
    # /usr/lib/binfmt.d, which no systemd reads in a container: that line
    # is what binfmt_misc's register takes.
    for qemu in "${missing[@]}"; do
        as_root update-binfmts --enable "$qemu" >/dev/null 2>&1
        if [ "$(head -n 1 "$binfmt/$qemu" 2>/dev/null)" != enabled ] && [ -s "/usr/lib/binfmt.d/$qemu.conf" ]; then
            grep -m 1 "^:$qemu:" "/usr/lib/binfmt.d/$qemu.conf" | as_root tee "$binfmt/register" >/dev/null 2>&1
        fi
        [ "$(head -n 1 "$binfmt/$qemu" 2>/dev/null)" = enabled ] ||
            { echo "cannot register $qemu with binfmt_misc" >&2; return 1; }
    done
}

# Wine runs quietly, without a desktop, and a crash costs one line.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d"
# Wine takes its ANSI code page from the locale. Under LC_ALL=C it mangles
# non-ASCII names; with C.UTF-8 the code page is 1252.
export LC_ALL=C.UTF-8

# What every Wine program runs under: its address space laid out without
# randomization. Wine's 64-bit loader lies at a fixed address, and the kernel
# starts a 64-bit program's heap anywhere in the gigabyte above it, which
# holds the page that every Windows process maps at 0x7ffe0000. Where the
# heap lands on it, about once in 5,000 starts, the process ends before it
# runs ("failed to map the shared user data"; its parent sees error 1359).
# Unrandomized, the heap lies right after the loader, every time.
WINE_FIXED_LAYOUT=(setarch "$(uname -m)" -R)

# Runs Wine in another UTF-8 locale, such as ja_JP.UTF-8 for code page 932;
# when the system lacks it, it is made in the folder given.
use_wine_locale() {
    local locale=$1 folder=$2
    if ! locale -a | grep -qix "${locale/UTF-8/utf8}"; then
        if [ ! -d "$folder/$locale" ]; then
            mkdir -p "$folder"
            localedef -i "${locale%%.*}" -f UTF-8 "$folder/$locale" >/dev/null 2>&1 ||
                { echo "cannot make the locale $locale" >&2; return 1; }
        fi
        export LOCPATH=$folder
    fi
    export LC_ALL=$locale
}

# A ready 64-bit prefix, made once per checkout and copied for each run:
# creating one takes about 20 s, copying it a few. Its graphics driver is
# the null one, since no X server runs: a program that makes windows, an
# installer even when silent, would hang without.
#
# Runs side by side (ctest -j starts wine.start and wine.server-stop at
# once, and both presets share the template) make it under a lock: the
# first makes it, the others wait, then find it ready. A ready one is never
# replaced, so what a run copies stays whole.
wine_template() {
    local template=$TOP/build/wine-template
    mkdir -p "$TOP/build" || return 1
    (
        flock 9 || exit 1
        [ -f "$template/.ready-null-display" ] && exit 0
        fresh=$(mktemp -d "$TOP/build/wine-template.XXXXXX") || exit 1
        # The lock goes with the descriptor, which the prefix's processes
        # must not inherit: one left running would hold it.
        (
            export WINEPREFIX=$fresh
            wineserver -p && "${WINE_FIXED_LAYOUT[@]}" wineboot -i && "${WINE_FIXED_LAYOUT[@]}" wine cmd /c exit &&
                "${WINE_FIXED_LAYOUT[@]}" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
        ) 9>&- >/dev/null 2>&1 || { echo "cannot create a Wine prefix in $fresh" >&2; wine_prefix_stop "$fresh"; exit 1; }
        wine_server_stop "$fresh" >/dev/null 2>&1
        touch "$fresh/.ready-null-display"
        rm -rf "$template"
        mv "$fresh" "$template"
    ) 9>"$template.lock" || return 1
    echo "$template"
}

# Makes DIR a prefix of its own, copied from the template, with its server
# running; end it with wine_prefix_stop.
wine_prefix_start() {
    local template prefix=$1
    template=$(wine_template) || return 1
    wine_prefix_stop "$prefix"
    mkdir -p "$prefix" && cp -a "$template/." "$prefix/" && (
        export WINEPREFIX=$prefix
        # The server holds descriptors for every process of the prefix: it
        # gets as many as this user may have, not the common soft limit of
        # 1024, which a few hundred processes use up.
        ulimit -n "$(ulimit -Hn)"
        wineserver -p && "${WINE_FIXED_LAYOUT[@]}" wine cmd /c exit
    ) >/dev/null 2>&1 || { echo "cannot start Wine in $prefix" >&2; wine_server_stop "$prefix"; return 1; }
}

# Whether the host can hold COUNT more processes in a prefix started by
# wine_prefix_start; when it cannot, says what is short. Measured with 1100
# idle processes of either width (Wine 8): about 5.2 descriptors each in
# the server, 2.2 MB of memory each, and one thread each; these ask for
# half as much again.
wine_room_for() {
    local count=$1 fds mem_kb pid_max threads
    fds=$(ulimit -Hn)
    mem_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    pid_max=$(cat /proc/sys/kernel/pid_max)
    threads=$(ls /proc/[0-9]*/task 2>/dev/null | grep -c '^[0-9]')
    if [ "$fds" != unlimited ] && [ "$fds" -lt $((8 * count + 1000)) ]; then
        echo "the Wine server may hold $fds descriptors; $count processes need about $((8 * count + 1000))"
    elif [ "$mem_kb" -lt $((3 * 1024 * count + 1024 * 1024)) ]; then
        echo "$((mem_kb / 1024)) MB of memory are available; $count processes need about $((3 * count + 1024)) MB"
    elif [ $((pid_max - threads)) -lt $((2 * count)) ]; then
        echo "$threads of $pid_max process ids are taken; $count processes need about $((2 * count)) more"
    else
        return 0
    fi
    return 1
}

# gpg_agent_end HOME: ends the gpg-agent of the key ring HOME, and removes
# the folder that gpg made for its sockets in /run/user/UID/gnupg, which
# would otherwise outlive the key ring.
gpg_agent_end() {
    gpgconf --homedir "$1" --kill gpg-agent 2>/dev/null
    gpgconf --homedir "$1" --remove-socketdir 2>/dev/null
    return 0
}

# The ids of this user's processes that run in a folder named $1: a Wine
# server runs in its own, server-DEVICE-INODE, named for its prefix.
wine_servers_in() {
    local proc cwd
    for proc in /proc/[0-9]*; do
        cwd=$(readlink "$proc/cwd" 2>/dev/null) || continue
        case $cwd in */"$1" | */"$1 (deleted)") echo "${proc#/proc/}" ;; esac
    done
}

# still_after_5s COMMAND...: runs the command every tenth of a second until
# it prints nothing, for 5 seconds at the most; prints what it printed
# last, nothing where it came to print nothing.
still_after_5s() {
    local tries output
    for tries in $(seq 50); do
        output=$("$@")
        [ -z "$output" ] && return 0
        sleep 0.1
    done
    echo "$output"
}

# Stops the prefix's server, and with it every process of the prefix, and
# removes the server's folder.
#
# Wine keeps that folder in /run/user/UID/wine where /run/user/UID exists,
# else in /tmp/wine-*/; and /run/user/UID may come to exist while a server
# runs (dnf makes it, where none is, to check a repository's key with
# gpg), after which wineserver -k looks in the other place and misses the
# server. A server it missed is ended by its id, as -k ends one: SIGINT,
# which ends the prefix's processes with it, and SIGKILL 5 seconds on.
wine_server_stop() {
    local server folder pids
    server=$(stat -c 'server-%D' "$1")-$(printf '%x' "$(stat -c %i "$1")")
    WINEPREFIX=$1 wineserver -k 2>/dev/null
    WINEPREFIX=$1 wineserver -w 2>/dev/null
    pids=$(wine_servers_in "$server")
    if [ -n "$pids" ]; then
        kill -INT $pids 2>/dev/null
        pids=$(still_after_5s wine_servers_in "$server")
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    fi
    # Only the folder that held this server's goes: another may be one that
    # a server starting meanwhile has just made, and not yet filled.
    for folder in /tmp/wine-*/ "/run/user/$(id -u)/wine/"; do
        [ -O "$folder" ] && [ -e "${folder}$server" ] || continue
        rm -rf "${folder}$server"
        rmdir "$folder" 2>/dev/null
    done
    return 0
}

# Stops the prefix's server and removes the prefix.
wine_prefix_stop() {
    [ -n "${1:-}" ] && [ -d "$1" ] || return 0
    wine_server_stop "$1"
    rm -rf "$1"
}

# build_preset [--fresh] PRESET [TARGET...]: configures and builds one
# preset (only the given targets, when named), its output kept in a log
# unless it fails. --fresh makes the cache anew: one left by a configure
# that failed (its compiler not yet installed, say) holds empty flags, and
# builds other bytes from then on.
build_preset() {
    local configure=()
    [ "$1" = --fresh ] && configure=(--fresh) && shift
    local preset=$1 log=$TOP/build/$1.log
    shift
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    mkdir -p "$TOP/build"
    if ! (cd "$TOP" && cmake --preset "$preset" "${configure[@]}" &&
        cmake --build --preset "$preset" "${targets[@]}") >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}
