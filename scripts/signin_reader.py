#!/usr/bin/python3
"""Waits until a running Oxle Library shows its sign-in screen, read through
the accessibility bus as a screen reader reads it.

Usage: signin_reader.py ORIGIN SECONDS
Exits 0 once the application "oxle-library" shows the "Sign in / Join
library" button and a "Server address" field holding ORIGIN; 1 when that has
not happened within SECONDS. Each walk is bounded in objects and depth."""
import sys
import time

import pyatspi

MAX_OBJECTS = 4000
MAX_DEPTH = 40


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        child = desktop.getChildAtIndex(index)
        if child is not None and child.name == "oxle-library":
            return child
    return None


def showing(root):
    """(role, name, text) of each showing object under root."""
    seen, found, stack = 0, [], [(root, 0)]
    while stack and seen < MAX_OBJECTS:
        node, depth = stack.pop()
        seen += 1
        try:
            if node.getState().contains(pyatspi.STATE_SHOWING):
                text = ""
                if node.getRoleName() == "text":
                    reader = node.queryText()
                    text = reader.getText(0, reader.characterCount)
                found.append((node.getRoleName(), node.name or "", text))
            count = node.childCount if depth < MAX_DEPTH else 0
        except Exception:  # an object that went away while it was read
            continue
        for index in range(min(count, MAX_OBJECTS)):
            try:
                child = node.getChildAtIndex(index)
            except Exception:
                continue
            if child is not None:
                stack.append((child, depth + 1))
    return found


def main():
    origin, deadline = sys.argv[1], time.monotonic() + float(sys.argv[2])
    last = []
    while time.monotonic() < deadline:
        app = application()
        if app is not None:
            last = showing(app)
            button = ("push button", "Sign in / Join library", "") in last
            address = any(role == "text" and name == "Server address" and text == origin
                          for role, name, text in last)
            if button and address:
                print(f"sign-in screen shown, server address {origin}")
                return 0
        time.sleep(0.2)
    print("the sign-in screen did not show; last seen:", file=sys.stderr)
    for role, name, text in last[:60]:
        print(f"  {role}\t{name}\t{text}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
