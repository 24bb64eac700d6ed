#!/usr/bin/env bash
# Draws the two brand images with ImageMagick: the logo mark (128 x 128, also
# the window icon) and the splash illustration of the brand column, both on a
# transparent ground so they sit on the dark and the light theme alike. The
# output is byte-for-byte reproducible (no time stamps in the PNG files).
# Both are drawn at least twice as large as the window shows them (the logo
# fills a 36 px tile, the splash 196 px), so they stay sharp on a display at
# 200 %: the splash is exactly 2x, and at 100 % halves cleanly.
# Usage: make-brand.sh <output folder>   (writes logo.png and splash.png)
set -euo pipefail

out=${1:?usage: make-brand.sh <output folder>}
mkdir -p "$out"

# Isometric unit cube of edge s whose top vertex is at (x, y): the three
# visible faces as MVG polygons, top, left, right, in the given colours.
cube() {
  awk -v x="$1" -v y="$2" -v s="$3" -v top="$4" -v left="$5" -v right="$6" 'BEGIN {
    w = s * 0.8660254; h = s / 2
    printf "fill %s polygon %.2f,%.2f %.2f,%.2f %.2f,%.2f %.2f,%.2f\n", top, x, y, x + w, y + h, x, y + s, x - w, y + h
    printf "fill %s polygon %.2f,%.2f %.2f,%.2f %.2f,%.2f %.2f,%.2f\n", left, x - w, y + h, x, y + s, x, y + 2 * s, x - w, y + h + s
    printf "fill %s polygon %.2f,%.2f %.2f,%.2f %.2f,%.2f %.2f,%.2f\n", right, x, y + s, x + w, y + h, x + w, y + h + s, x, y + 2 * s
  }'
}

png_options=(-define png:exclude-chunks=date,time -define png:compression-level=9 +set date:create +set date:modify)

# ---- Logo mark: one block in the accent tones with a lit inset on its top.
{
  echo "stroke none"
  cube 64 14 50 "#C49AFF" "#B07CFF" "#7C52D6"
  # Inset diamond on the top face and the two front edges, a touch lighter.
  awk 'BEGIN {
    printf "fill #E4D0FF polygon 64,31.5 85.65,39 64,46.5 42.35,39\n"
    printf "stroke #D9BEFF stroke-width 2 fill none line 64,64 64,113\n"
  }'
} >"$out/logo.mvg"
convert -size 128x128 xc:none -draw "$(cat "$out/logo.mvg")" "${png_options[@]}" "PNG32:$out/logo.png"

# ---- Splash: a small floating island of blocks with a monolith and a few
# drifting blocks, lit from the top left.
{
  echo "stroke none"
  # Faint halo behind the island.
  echo "fill rgba(176,124,255,0.10) circle 196,186 196,26"
  echo "fill rgba(176,124,255,0.08) circle 196,186 196,66"
  s=34
  # Grid position (i, j, k) -> top vertex; painted in order of i + j + k so
  # nearer blocks cover farther ones.
  cells=()
  for i in 0 1 2 3; do for j in 0 1 2 3; do cells+=("$i $j 3"); done; done
  for i in 0 1 2 3; do for j in 0 1 2 3; do
    if [ $((i + j)) -ge 1 ] && [ $((i + j)) -le 5 ]; then cells+=("$i $j 2"); fi
  done; done
  for c in "1 1 1" "1 2 1" "2 1 1" "2 2 1" "2 3 1" "3 2 1" "2 2 0" "1 2 0" "2 1 0" "2 2 -1"; do cells+=("$c"); done
  cells+=("0 0 4" "0 0 5")
  printf '%s\n' "${cells[@]}" | awk '{ print ($1 + $2 + $3), $0 }' | sort -n -k1,1 -k4,4 -s | while read -r _ i j k; do
    x=$(awk -v i="$i" -v j="$j" -v s="$s" 'BEGIN { printf "%.2f", 196 + (i - j) * s * 0.8660254 }')
    y=$(awk -v i="$i" -v j="$j" -v k="$k" -v s="$s" 'BEGIN { printf "%.2f", 96 + (i + j) * s / 2 - (k - 3) * s }')
    if [ "$k" -ge 4 ]; then
      cube "$x" "$y" "$s" "#D9BEFF" "#C49AFF" "#8F62E6"
    elif [ "$k" -eq 3 ]; then
      if [ $(((i + j) % 2)) -eq 0 ]; then top="#B07CFF"; else top="#A36CF7"; fi
      cube "$x" "$y" "$s" "$top" "#5B4A7A" "#3C3152"
    else
      cube "$x" "$y" "$s" "#4A4060" "#40365A" "#2B243C"
    fi
  done
  # Drifting blocks and a few sparks.
  cube 70 96 16 "#C49AFF" "#9D6CF0" "#6E47C4"
  cube 330 236 12 "#C49AFF" "#9D6CF0" "#6E47C4"
  cube 304 70 9 "#D9BEFF" "#B07CFF" "#7C52D6"
  echo "fill #C49AFF circle 110,70 110,72.5"
  echo "fill #C49AFF circle 280,54 280,56"
  echo "fill #B07CFF circle 58,250 58,252"
  echo "fill #D9BEFF circle 340,170 340,171.6"
} >"$out/splash.mvg"
convert -size 392x392 xc:none -draw "$(cat "$out/splash.mvg")" "${png_options[@]}" "PNG32:$out/splash.png"
rm -f "$out/logo.mvg" "$out/splash.mvg"
