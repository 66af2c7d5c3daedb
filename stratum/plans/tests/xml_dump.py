#!/usr/bin/env python3
# Prints an XML file's elements as python's xml.etree reads them: one line
# per element with its depth, tag and attributes in document order, then
# its stripped text when it has any.
import sys
import xml.etree.ElementTree as ET


def dump(element, depth):
    attrs = "".join(' %s="%s"' % (k, v) for k, v in element.attrib.items())
    line = "%d %s%s" % (depth, element.tag, attrs)
    text = (element.text or "").strip()
    if text:
        line += " text=" + text
    print(line)
    for child in element:
        dump(child, depth + 1)


dump(ET.parse(sys.argv[1]).getroot(), 0)
