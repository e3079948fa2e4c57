# Reads a sign-in result page and prints what a browser would take from it, as JSON.
import json
import sys
from html.parser import HTMLParser


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out = {"lang": None, "title": "", "h1": "", "p": "", "links": [], "style": ""}
        self.stack = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "html":
            self.out["lang"] = attrs.get("lang")
        if tag == "a":
            self.out["links"].append({"href": attrs.get("href"), "text": ""})
        self.stack.append(tag)

    def handle_endtag(self, tag):
        while self.stack and self.stack.pop() != tag:
            pass

    def handle_data(self, data):
        if not self.stack:
            return
        top = self.stack[-1]
        if top in ("title", "h1", "p", "style"):
            self.out[top] += data
        elif top == "a":
            self.out["links"][-1]["text"] += data


page = Page()
page.feed(open(sys.argv[1], encoding="utf-8").read())
page.close()
print(json.dumps(page.out))
