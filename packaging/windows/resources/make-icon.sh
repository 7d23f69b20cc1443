#!/usr/bin/env bash
# Draws the program's icon, ricostruisci-velko.ico, with ImageMagick: the
# registry as a stack of three records on a blue tile, with the arrow of a
# rebuild turning around it. Run it again after changing the drawing and
# check the result in; the build uses the checked-in file.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 256x256 xc:none \
    -fill '#1f4e8c' -draw 'roundrectangle 8,8 247,247 40,40' \
    -fill none -stroke '#f2a900' -strokewidth 16 -draw 'circle 128,128 128,32' \
    -fill '#1f4e8c' -stroke none -draw 'polygon 128,128 232,79 243,128 228,186 186,228 128,243 71,228 28,186 20,167' \
    -fill '#f2a900' -draw 'polygon 200,70 246,62 230,110' \
    -fill white -draw 'roundrectangle 64,72 192,100 8,8' \
    -draw 'roundrectangle 64,114 192,142 8,8' \
    -draw 'roundrectangle 64,156 192,184 8,8' \
    "$work/icon-256.png"
for size in 16 24 32 48 64; do
    convert "$work/icon-256.png" -resize ${size}x${size} "$work/icon-$size.png"
done
convert "$work"/icon-{16,24,32,48,64,256}.png ricostruisci-velko.ico
