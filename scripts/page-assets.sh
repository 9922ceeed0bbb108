#!/usr/bin/env bash
# Copies the page's fonts and flags, with their licence texts, from the installed npm
# packages into ui/. The copies are kept in the repository, so building the page needs
# no step of its own; run this again only after changing the package versions.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
nm="$here/node_modules"
font="$nm/@fontsource-variable/manrope"
flags="$nm/flag-icons"

for d in "$font/files" "$flags/flags/4x3"; do
  [ -d "$d" ] || { echo "missing $d: run scripts/setup.sh first" >&2; exit 1; }
done

mkdir -p "$here/ui/fonts" "$here/ui/flags"
for subset in cyrillic latin; do
  cp "$font/files/manrope-$subset-wght-normal.woff2" "$here/ui/fonts/manrope-$subset.woff2"
done
cp "$font/LICENSE" "$here/ui/fonts/OFL.txt"

codes=(nl ro de fi se no dk ee lv lt pl cz sk at ch fr gb ie be lu pt it gr bg hu ua by ru
       kz uz kg am ge az tr il ae us ca jp kr sg hk in cy is)
for c in "${codes[@]}"; do
  cp "$flags/flags/4x3/$c.svg" "$here/ui/flags/$c.svg"
done
cp "$flags/LICENSE" "$here/ui/flags/LICENSE-flag-icons.txt"
echo "page assets: 2 fonts, ${#codes[@]} flags copied"
