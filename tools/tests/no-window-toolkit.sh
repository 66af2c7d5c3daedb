#!/bin/sh
# Fails when one of the given programs or plug-ins would load GTK, GDK or
# an X library (ldd lists what the dynamic loader brings in with it).
status=0
for program in "$@"; do
  found=$(ldd "$program" | grep -E 'lib(gtk|gdk|X[a-z]*|xcb[-a-z]*)[-.0-9]*\.so|libwx_gtk' | awk '{print $1}')
  if [ -n "$found" ]; then
    echo "$program loads a window toolkit:" $found
    status=1
  fi
done
[ $status = 0 ] && echo "none of $# programs loads a window toolkit"
exit $status
