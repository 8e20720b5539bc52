#!/usr/bin/env bash
# Installs every Debian package listed in scripts/debian-packages.txt.
# Idempotent: packages already present are left as they are.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="$here/debian-packages.txt"

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
else
    sudo=(sudo)
fi

# The forms name the Windows Chinese interface font; our fontconfig alias maps it to Noto Sans CJK SC.
install_font_aliases() {
    local conf="$here/fontconfig/65-tolvane-cjk.conf"
    local target="/etc/fonts/conf.d/65-tolvane-cjk.conf"
    [ -d /etc/fonts/conf.d ] || return 0
    if ! cmp -s "$conf" "$target"; then
        echo "setup: installing the font alias $target"
        "${sudo[@]}" install -m 644 "$conf" "$target"
        "${sudo[@]}" fc-cache -f >/dev/null
    fi
}

if [ "${#missing[@]}" -eq 0 ]; then
    echo "setup: all ${#packages[@]} packages are installed"
    install_font_aliases
    exit 0
fi

echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_font_aliases
