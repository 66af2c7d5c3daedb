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
