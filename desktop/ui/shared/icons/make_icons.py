"""Collects the interface's 57 SVG icons from the pinned npm packages (and our own pointer)
and writes them as an embedded table "svg/<name>.svg".

usage: make_icons.py OUT.cpp NODE_MODULES
"""
import json
import os
import subprocess
import sys
import tempfile

LUCIDE = """arrow-down arrow-right arrow-up audio-lines book-open briefcase chart-line check chevron-down
chevron-left chevron-right chevrons-up-down circle-alert circle-check circle-help circle-user clipboard
clock code copy corner-down-left cpu download external-link file gauge grip-vertical hard-drive-download
info keyboard lock mail message-circle mic mic-off minus pencil pin plus power search settings
shield-check sparkles trash triangle-alert type x""".split()

LOBE = {"lobe-openai": "openai.svg", "lobe-anthropic": "anthropic.svg", "lobe-openrouter": "openrouter.svg",
        "lobe-deepseek": "deepseek-color.svg", "lobe-gemini": "gemini-color.svg"}

LOGOS = {"github": "github-icon", "google": "google-icon", "logos-discord": "discord-icon"}

# Our own arrow pointer: near-black with a white edge.
POINTER = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">'
           '<path d="M5 2.5 L5 19.5 L9.3 15.4 L12.2 21.6 L15 20.3 L12.2 14.3 L18.2 14.1 Z" fill="#14110F" '
           'stroke="#FFFFFF" stroke-width="1.5" stroke-linejoin="round"/></svg>')


def main():
    out, modules = sys.argv[1], sys.argv[2]
    icons = {}
    for name in LUCIDE:
        icons[name] = open(os.path.join(modules, "lucide-static", "icons", name + ".svg"), encoding="utf-8").read()
    for name, file in LOBE.items():
        svg = open(os.path.join(modules, "@lobehub", "icons-static-svg", "icons", file), encoding="utf-8").read()
        icons[name] = svg.replace('height="1em"', 'height="24"').replace('width="1em"', 'width="24"')
    logos = json.load(open(os.path.join(modules, "@iconify-json", "logos", "icons.json"), encoding="utf-8"))
    for name, key in LOGOS.items():
        icon = logos["icons"][key]
        w, h = icon.get("width", logos.get("width", 256)), icon.get("height", logos.get("height", 256))
        body = icon["body"]
        if name == "github":
            body = body.replace('fill="#161614"', 'fill="currentColor"')
        icons[name] = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %s %s" width="%s" height="%s">%s</svg>'
                       % (w, h, w, h, body))
    icons["pointer"] = POINTER
    assert len(icons) == 57, len(icons)
    with tempfile.TemporaryDirectory() as tmp:
        pairs = []
        for name, svg in sorted(icons.items()):
            path = os.path.join(tmp, name + ".svg")
            with open(path, "w", encoding="utf-8") as f:
                f.write(svg)
            pairs.append("svg/%s.svg=%s" % (name, path))
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.check_call([sys.executable, os.path.join(here, "embed_files.py"), out, "tovami::ui::icons::embedded"]
                              + pairs)


main()
