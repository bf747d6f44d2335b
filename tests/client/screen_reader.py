#!/usr/bin/env python3
"""Reads one running application through the accessibility bus, as a screen
reader does, and prints every object it reaches as "role<TAB>name", one a line.

Usage: screen_reader.py APPLICATION_NAME
Exits 2 when the application is not on the bus. The walk is bounded in the
number of objects and in depth, so a broken tree cannot keep it going."""
import sys

import pyatspi

MAX_OBJECTS = 4000
MAX_DEPTH = 40


def find_application(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.name == name:
            return application
    return None


def walk(root):
    seen = 0
    stack = [(root, 0)]
    while stack and seen < MAX_OBJECTS:
        node, depth = stack.pop()
        seen += 1
        try:
            role = node.getRoleName()
            name = node.name or ""
            showing = node.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:  # an object that went away while we read it
            continue
        if showing or depth <= 1:
            print(f"{role}\t{name}", flush=True)
        if depth >= MAX_DEPTH:
            continue
        try:
            count = node.childCount
        except Exception:
            continue
        for index in reversed(range(min(count, MAX_OBJECTS))):
            try:
                child = node.getChildAtIndex(index)
            except Exception:
                continue
            if child is not None:
                stack.append((child, depth + 1))


def main():
    application = find_application(sys.argv[1])
    if application is None:
        print(f"no application named {sys.argv[1]} on the accessibility bus", file=sys.stderr)
        return 2
    walk(application)
    return 0


if __name__ == "__main__":
    sys.exit(main())
