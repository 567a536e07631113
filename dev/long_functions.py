#!/usr/bin/env python3
"""Lists the functions that run past a number of lines (100 unless told).

    python3 dev/long_functions.py [--limit N] [--top N] [PATH...]

Reads the C and C++ sources git tracks (or those named), tests/ left out
unless named, and counts each function from the first line of its
signature to its closing brace. Functions inside functions (lambdas,
local classes) count as part of the one around them. It reads the text,
not the program: comments, strings and character literals are blanked
first, and a body is a brace whose text before it ends in a parameter
list (with const, noexcept, an arrow type or an initialiser list after
it). Exits 1 when any function runs past the limit.
"""

import argparse
import os
import re
import subprocess
import sys

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype"}
SKIP_DIRS = ("tests/", "build")


def blank(text):
    """The text with comments, strings and character literals as spaces (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_function_head(head):
    """Whether the text before a brace opens a function body."""
    h = re.sub(r"\s+", " ", head).strip()
    if not h or h.startswith("#"):
        return False
    if re.match(r"^(namespace|extern)\b", h) or re.search(r"\b(class|struct|union|enum)\b[^()]*$", h):
        return False
    if h.endswith("=") or h.endswith(",") or h.endswith("(") or h.endswith("return"):
        return False
    # A constructor's initialiser list: cut it off at the first ') :'.
    m = re.search(r"\)\s*(const|noexcept|override|final|mutable|\s)*:\s*[A-Za-z_]", h)
    if m:
        h = h[: m.start() + 1]
    h = re.sub(r"\)\s*(const|noexcept(\([^)]*\))?|override|final|mutable|&|&&|\s)*(->[^{]*)?$", ")", h)
    if not h.endswith(")"):
        return False
    # The name before the parameter list.
    depth = 0
    for k in range(len(h) - 1, -1, -1):
        if h[k] == ")":
            depth += 1
        elif h[k] == "(":
            depth -= 1
            if depth == 0:
                before = h[:k].rstrip()
                m = re.search(r"([A-Za-z_~][A-Za-z_0-9:<>~]*|operator\s*\S+)$", before)
                if not m:
                    return False  # a lambda "](...)" or a cast
                name = m.group(1).split("::")[-1]
                return name not in KEYWORDS
    return False


def functions(path):
    text = blank(open(path, encoding="utf-8", errors="replace").read())
    # Preprocessor lines take no part.
    text = re.sub(r"(?m)^[ \t]*#.*(\\\n.*)*$", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    stack = []  # for each open brace: is it a function body?
    head_start = 0  # where the text before the next brace begins
    in_function = 0
    found = []
    line = 1
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c == "{":
            head = text[head_start:i]
            body = in_function == 0 and is_function_head(head)
            if body:
                offset = len(head) - len(head.lstrip())
                first = line - head.count("\n") + head[:offset].count("\n")
                name = re.sub(r"\s+", " ", head.strip())
                name = name[: name.find("(")] if "(" in name else name
                stack.append((True, first, name.split()[-1] if name.split() else "?"))
                in_function += 1
            else:
                stack.append((False, line, ""))
            head_start = i + 1
        elif c == "}":
            if stack:
                body, first, name = stack.pop()
                if body:
                    in_function -= 1
                    found.append((line - first + 1, name, first))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--limit", type=int, default=100)
    ap.add_argument("--top", type=int, default=0, help="list the N longest as well")
    ap.add_argument("paths", nargs="*")
    a = ap.parse_args()
    paths = a.paths
    if not paths:
        os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
        try:
            files = subprocess.run(["git", "ls-files", "*.h", "*.cpp", "*.c"], capture_output=True,
                                   text=True, check=True).stdout.split()
        except (OSError, subprocess.CalledProcessError):
            files = [os.path.relpath(os.path.join(d, f)) for d, _, names in os.walk(".")
                     for f in names if f.endswith((".h", ".cpp", ".c"))]
        paths = [f for f in files if not f.startswith(SKIP_DIRS) and os.path.isfile(f)]
    rows = []
    for p in paths:
        for lines, name, first in functions(p):
            rows.append((lines, f"{p}:{first}", name))
    rows.sort(reverse=True)
    over = [r for r in rows if r[0] > a.limit]
    shown = rows[: max(a.top, len(over))]
    for lines, where, name in shown:
        print(f"{lines:5} {where} {name}")
    if not shown:
        print(f"no function over {a.limit} lines")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
