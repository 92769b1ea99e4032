#!/usr/bin/env python3
"""Fails when a file of src/ or programs/ includes a room above its own.

The rooms are the folders of src/, bottom up in the order the system reads
(docs/architecture.md draws them). A room may include itself and any room on
a lower floor; rooms that share a floor include neither each other nor
anything above. Includes are written from src/, so the first folders of the
path name the room; the protobuf headers the build generates from proto/
belong to the room of the generated code.
"""

import pathlib
import re
import sys

# (floor, room, include prefixes). The longest prefix wins, so broker/handle
# stands apart from the rest of broker/.
ROOMS = [
    (0, "common", ["common"]),
    (1, "errors", ["errors"]),
    (2, "transports", ["transports"]),
    (2, "zmq_helpers", ["zmq_helpers"]),
    (2, "shutdown", ["shutdown"]),
    (2, "generated", ["generated", "korvane_interfaces", "geometry_msgs"]),
    (3, "message_bus", ["message_bus"]),
    (3, "service_bus", ["service_bus"]),
    (3, "action_bus", ["action_bus"]),
    (4, "discovery", ["discovery"]),
    (5, "ws_rpc", ["ws_rpc"]),
    (6, "broker buses", ["broker"]),
    (7, "runtime", ["runtime"]),
    (8, "ws_gateway", ["ws_gateway"]),
    (9, "tank", ["tank"]),
    (10, "console", ["console"]),
    (11, "broker/handle", ["broker/handle"]),
    (12, "python_api", ["python_api"]),
    (13, "programs", ["programs"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}


def room_of(path):
    """The (floor, room) whose longest prefix starts `path`, or None."""
    best = None
    for floor, name, prefixes in ROOMS:
        for prefix in prefixes:
            if path == prefix or path.startswith(prefix + "/"):
                if best is None or len(prefix) > best[0]:
                    best = (len(prefix), floor, name)
    return None if best is None else best[1:]


def offences(root):
    found = []
    files = [p for top in ("src", "programs") for p in sorted((root / top).rglob("*"))
             if p.suffix in SOURCE_SUFFIXES]
    for path in files:
        rel = path.relative_to(root)
        # A file of src/ is named from src/, a program from the root.
        own = rel.relative_to("src") if rel.parts[0] == "src" else rel
        here = room_of(own.as_posix())
        if here is None:
            found.append(f"{rel}: in no room of the table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = room_of(match.group(1))
            if target is None:
                found.append(f"{rel}:{number}: \"{match.group(1)}\" is in no room of the table")
            elif target[1] != here[1] and target[0] >= here[0]:
                found.append(f"{rel}:{number}: {here[1]} includes \"{match.group(1)}\" of {target[1]}, "
                             "which is not below it")
    return found


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    found = offences(root)
    for line in found:
        print(line)
    if found:
        print(f"check_includes: {len(found)} include(s) reach a room that is not below their own")
        return 1
    print("check_includes: every include points below its room")
    return 0


if __name__ == "__main__":
    sys.exit(main())
