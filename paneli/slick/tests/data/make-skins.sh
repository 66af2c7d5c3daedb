#!/bin/bash
# Makes the skins and pictures the skinned-control tests draw, in folder $1:
# nine-part pictures with their _params.ini, a state bitmap and one skin
# file per control kind. Every layer has parts of one colour each, or parts
# drawn at their own size, and alpha 0 or 255 only, so that stretching and
# blending come out the same in any correct program.
set -euo pipefail
out=${1:?usage: make-skins.sh FOLDER}
mkdir -p "$out"
cd "$out"
save() { local file=$1; shift; convert "$@" -strip -define png:exclude-chunks=date,time "PNG32:$file"; }

# face: 24 x 18, margins 6,5,6,5; corners kept, edges and middle stretch.
# Each corner has its outermost pixel transparent and a dark dot.
save face.png -size 24x18 xc:'#c03030' -alpha set +antialias \
  -fill '#30c030' -draw 'rectangle 6,0 17,4' -fill '#3030c0' -draw 'rectangle 6,13 17,17' \
  -fill '#c0c030' -draw 'rectangle 0,5 5,12' -fill '#30c0c0' -draw 'rectangle 18,5 23,12' \
  -fill '#f0e0d0' -draw 'rectangle 0,0 5,4' -fill '#d0e0f0' -draw 'rectangle 18,0 23,4' \
  -fill '#e0f0d0' -draw 'rectangle 0,13 5,17' -fill '#f0d0e0' -draw 'rectangle 18,13 23,17' \
  -fill '#101010' -draw 'point 2,2' -draw 'point 21,2' -draw 'point 2,15' -draw 'point 21,15' \
  -fill none -draw 'color 0,0 point' -draw 'color 23,0 point' -draw 'color 0,17 point' -draw 'color 23,17 point'
printf 'scaleMargins=6,5,6,5\n' > face_params.ini

# shine: 12 x 12, margins 4; the margins stretch (transparent), the middle
# keeps its 4 x 4 checker of white and transparent pixels.
save shine.png -size 12x12 xc:none +antialias -fill white \
  -draw 'point 4,4' -draw 'point 6,4' -draw 'point 5,5' -draw 'point 7,5' \
  -draw 'point 4,6' -draw 'point 6,6' -draw 'point 5,7' -draw 'point 7,7'
printf 'scaleMargins=4,4,4,4\nscaleFocus=margins\n' > shine_params.ini

# frame2: 8 x 8, margins 2; an opaque two-pixel frame around a transparent
# middle.
save frame2.png -size 8x8 xc:none +antialias -fill '#e04080' \
  -draw 'rectangle 0,0 7,1' -draw 'rectangle 0,6 7,7' -draw 'rectangle 0,2 1,5' -draw 'rectangle 6,2 7,5'
printf 'scaleMargins=2 2 2 2\n' > frame2_params.ini

# mark: the check box's state bitmap, 10 x 8 with transparent corners.
save mark.png -size 10x8 xc:'#206020' -alpha set +antialias -fill '#a0ffa0' -draw 'rectangle 2,2 7,5' \
  -fill none -draw 'color 0,0 point' -draw 'color 9,0 point' -draw 'color 0,7 point' -draw 'color 9,7 point'

cat > button.ini <<'INI'
; Button: the face under everything, a shine and a halo under the mouse.
contentMargins=8,4,8,4
imageTextSpace=5
focusMargins=3,3,3,3
border=border-width: 1px; border-color: #102040;
all.underlay=face
all.backColor=#336699
all.textColor=#ffffff
hover.backColor=#4477aa
hover.overlay=shine
hover.textHaloColor=#000000
disabled.backColor=#888888
INI

cat > checkbox.ini <<'INI'
; Check box: the mark left of the text; checked states get the face.
contentMargins=6,3,6,3
imageTextSpace=4
contentHorzAlign=0
border=flat
focusRect=simple
all.backColor=#f0f0f0
all.textColor=#202020
checkedNormal.underlay=face
checkedHover.underlay=face
checkedHover.overlay2=frame2
checkedDisabled.underlay=face
uncheckedHover.overlay=shine
INI

cat > radio.ini <<'INI'
; Radio button: the mark above the text, sides of their own widths.
imagePos=top
contentMargins=4,2,4,2
imageTextSpace=3
contentVertAlign=0
border=border-width: 2px 1px 3px 1px; border-color: #603000;
focusRect=none
all.backColor=#fff8e0
all.textColor=#402000
selectedNormal.overlay=frame2
selectedHover.overlay=frame2
selectedHover.overlay2=shine
unselectedHover.textHaloColor=#ffd080
selectedDisabled.overlay=frame2
INI

cat > panel.ini <<'INI'
; Panel: the face and the frame over a plain colour, the text at the right.
contentMargins=10,6,10,6
contentHorzAlign=1
border=none
all.backColor=#203040
all.textColor=#f0f0a0
all.underlay=face
all.overlay=frame2
INI
