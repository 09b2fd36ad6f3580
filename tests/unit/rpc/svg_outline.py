"""Prints what an SVG icon draws, as JSON, for the icon test to compare.

Reads the file named by the first argument with an XML parser (so a file that
is not well-formed fails here) and reports the root, its view box, the first
rectangle (the background) and the first transformed group (the glyph), with
colours and transforms in one spelling each:
  {"root": "{http://www.w3.org/2000/svg}svg", "viewBox": [0, 0, 64, 64],
   "background": {"width": 64, "height": 64, "rx": 12, "fill": "#0d6efd"},
   "glyph": {"transform": [["translate", [8, 8]], ["scale", [3, 3]]], "paint": ["#ffffff"]}}
"""
import json
import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
NAMED = {"white": "#ffffff", "black": "#000000"}


def colour(text):
    text = text.strip().lower()
    text = NAMED.get(text, text)
    if re.fullmatch(r"#[0-9a-f]{3}", text):
        text = "#" + "".join(c * 2 for c in text[1:])
    return text


def numbers(text):
    return [float(n) for n in re.split(r"[\s,]+", text.strip()) if n]


def transform(text):
    out = []
    for name, args in re.findall(r"(\w+)\s*\(([^)]*)\)", text):
        values = numbers(args)
        if name == "scale" and len(values) == 1:
            values *= 2
        if name == "translate" and len(values) == 1:
            values.append(0.0)
        out.append([name, values])
    return out


def paints(element):
    """The colours the element and everything in it paint with (fill and stroke, none left out)."""
    found = set()
    for e in element.iter():
        for attr in ("fill", "stroke"):
            value = e.get(attr)
            if value is not None and value.strip() != "none":
                found.add(colour(value))
    return sorted(found)


root = ET.parse(sys.argv[1]).getroot()
rect = root.find(f"{SVG}rect")
glyph = next((e for e in root.iter() if e is not root and e.get("transform")), None)
print(json.dumps({
    "root": root.tag,
    "viewBox": numbers(root.get("viewBox", "")),
    "background": None if rect is None else {
        "width": float(rect.get("width", "nan")), "height": float(rect.get("height", "nan")),
        "rx": float(rect.get("rx", "0")), "fill": colour(rect.get("fill", "")),
    },
    "glyph": None if glyph is None else {"transform": transform(glyph.get("transform")), "paint": paints(glyph)},
}))
