#!/usr/bin/env bash
# Every relative link and image in README.md and docs/*.md leads to a file that exists and,
# with #anchor, to a heading of it (GitHub's anchors: lower case, punctuation dropped, spaces
# as '-'). Links inside code are not links. Usage: scripts/doc-links-check.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
exec python3 - README.md docs/*.md <<'PY'
import os, re, sys

def anchors(path):
    seen, out, fenced = {}, set(), False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"#{1,6} +(.*?) *#* *$", line)
        if not m:
            continue
        text = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", m.group(1)).lower()
        slug = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    return out

def links(path):
    fenced = False
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        line = re.sub(r"`[^`]*`", "", line)
        for target in re.findall(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", line):
            yield number, target

failures = 0
for doc in sys.argv[1:]:
    for number, target in links(doc):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto:: not ours to check
            continue
        path, _, anchor = target.partition("#")
        file = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
        problem = None
        if not os.path.exists(file):
            problem = f"{file} does not exist"
        elif anchor and (not file.endswith(".md") or anchor not in anchors(file)):
            problem = f"{file} has no heading #{anchor}"
        if problem:
            print(f"{doc}:{number}: {target}: {problem}")
            failures += 1
print("doc links: ok" if failures == 0 else f"doc links: {failures} broken")
sys.exit(1 if failures else 0)
PY
