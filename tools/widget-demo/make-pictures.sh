#!/bin/bash
# Makes the demo skin's pictures in this folder (or in $1) with ImageMagick:
# the button face and its shine (nine-part pictures with _params.ini), the
# check box and radio button marks. Run it again after changing a picture;
# the PNG files carry no dates, so the same script makes the same bytes.
set -euo pipefail
out=${1:-$(dirname "$0")}
cd "$out"
save() { local file=$1; shift; convert "$@" +antialias -strip -define png:exclude-chunks=date,time "PNG32:$file"; }

# The button face: a rounded frame with a lighter top band; 4-pixel corners.
save button_face.png -size 12x12 xc:none \
  -fill '#1a2a4a' -draw 'roundrectangle 0,0 11,11 3,3' \
  -fill '#3468b0' -draw 'roundrectangle 1,1 10,10 2,2' \
  -fill '#4a80c8' -draw 'rectangle 3,1 8,3'
printf 'scaleMargins=4,4,4,4\n' > button_face_params.ini
# Under the mouse a brighter band across the top.
save button_shine.png -size 12x12 xc:none -fill '#ffffff50' -draw 'rectangle 4,1 7,3'
printf 'scaleMargins=4,4,4,6\n' > button_shine_params.ini

# Check box marks, 14 x 14.
save check_off.png -size 14x14 xc:none -fill '#ffffff' -stroke '#606060' -draw 'rectangle 0,0 13,13'
save check_on.png -size 14x14 xc:none -fill '#ffffff' -stroke '#606060' -draw 'rectangle 0,0 13,13' \
  -stroke '#1a7a1a' -strokewidth 2 -draw 'polyline 3,7 6,10 11,3'
# Radio marks, 14 x 14.
save radio_off.png -size 14x14 xc:none -fill '#ffffff' -stroke '#606060' -draw 'circle 6.5,6.5 6.5,0.5'
save radio_on.png -size 14x14 xc:none -fill '#ffffff' -stroke '#606060' -draw 'circle 6.5,6.5 6.5,0.5' \
  -fill '#1a7a1a' -stroke none -draw 'circle 6.5,6.5 6.5,3'

# The file-system browser's tool buttons and list images, 16 x 16.
arrow() { save "$1" -size 16x16 xc:none -fill white -draw "polygon $2"; }
arrow fsb_back.png '10,2 3,8 10,14 10,10 14,10 14,6 10,6'
arrow fsb_forward.png '6,2 13,8 6,14 6,10 2,10 2,6 6,6'
arrow fsb_up.png '2,9 8,2 14,9 10,9 10,14 6,14 6,9'
save fsb_refresh.png -size 16x16 xc:none -stroke white -strokewidth 2 -fill none -draw 'arc 2,2 14,14 30,330' \
  -stroke none -fill white -draw 'polygon 14,2 14,8 9,6'
save fsb_folder.png -size 16x16 xc:none -fill '#e0b040' -draw 'rectangle 1,3 6,5' -draw 'rectangle 1,5 14,13'
save fsb_folderEmpty.png -size 16x16 xc:none -fill '#b0b0b0' -draw 'rectangle 1,3 6,5' -draw 'rectangle 1,5 14,13'
save fsb_file.png -size 16x16 xc:none -fill white -stroke '#606060' -draw 'rectangle 3,1 12,14' \
  -draw 'line 5,5 10,5' -draw 'line 5,8 10,8' -draw 'line 5,11 10,11'
save fsb_loading.png -size 16x16 xc:none -fill '#3060a0' -draw 'circle 4,8 4,6.5' -draw 'circle 8,8 8,6.5' \
  -draw 'circle 12,8 12,6.5'
