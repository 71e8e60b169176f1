#!/usr/bin/env python3
"""Checks every include line of the tree against the layers of the code.

Every build target shares the source root as its include folder, so a wrong-way include
would still compile; this check fails instead. Each file belongs to a layer (the longest
entry of LAYERS that its path starts with); it may include headers of its own layer and of
the layers below it (USES, followed transitively), and nothing else of ours. Inside a
layer, files must not include each other in a circle (a header and its source count as one).

Usage: check_includes.py [ROOT]   prints one line per wrong include and exits 1 if any.
"""

import os
import re
import sys

# First path parts that are ours; includes of anything else (Qt, the standard library) pass.
OURS = ("app", "backend", "bench", "common", "engine", "host", "plugins", "tests")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

# Path prefix -> layer. A prefix ending in "/" is a folder; any other names a file, or the
# files of one stem ("app/services/playback_coordinator." covers its .h and .cpp).
LAYERS = {
    "common/": "common",
    "engine/": "engine",
    # What plugins see of the engine: the C interface with the registrar, and its C++ client.
    "engine/lumro_engine.h": "engine/registrar",
    "engine/engine_client.": "engine/registrar",
    "plugins/": "plugins",
    "host/": "host",
    "backend/": "backend",
    # The app library: the logic layers, and on top of them the entry point and the screens.
    "app/": "app/ui",
    "app/platform/": "app/platform",
    "app/models/": "app/models",
    "app/helpers/": "app/helpers",
    "app/services/": "app/services",
    "app/providers/": "app/providers",
    # The theme and its controls style, under the screens.
    "app/theme/": "app/theme",
    # The pipeline engine's files in services/, on top of the providers (as app/CMakeLists.txt
    # builds them).
    "app/services/playback_coordinator.": "app/pipeline",
    "app/services/engine_dispatcher.": "app/pipeline",
    "app/services/engine_playback.": "app/pipeline",
    "app/services/engine_room_sync.": "app/pipeline",
    "app/services/engine_state.": "app/pipeline",
    "app/services/lumro_task_handler_core.": "app/pipeline",
    "app/services/engine_inference": "app/pipeline",  # and its engine_inference_* parts
    "app/services/engine_journal.": "app/pipeline",
    "app/services/wrong_scene_indicator_service.": "app/pipeline",
    # Shared test support, split as its build targets are (tests/CMakeLists.txt).
    "tests/support/": "tests/support",
    "tests/support/test_main.cpp": "tests/main",
    "tests/support/run_task.h": "tests/core",
    "tests/support/wait_until.h": "tests/core",
    "tests/support/speech_samples.": "tests/core",
    "tests/support/tone_wav.h": "tests/core",
    "tests/support/qt_print.h": "tests/core",
    "tests/support/zstd_frames.": "tests/core",
    "tests/support/scene_stores.h": "tests/services",
    "tests/support/fake_task_message_sender.h": "tests/services",
    "tests/support/engine_records.h": "tests/services",
    "tests/support/channel_fixture.h": "tests/providers",
    "tests/support/plugin_channels.h": "tests/channels",
    "tests/support/backend_test_client.h": "tests/backend_client",
    "tests/support/backend_process.h": "tests/backend_process",
    "tests/support/shared_backend_suite.h": "tests/backend_process",
    "tests/support/silent_speech_engine.h": "tests/providers",
    "tests/support/room_program_driver.h": "tests/backend_client",
    "tests/support/hostile_clients.h": "tests/backend_client",
    "tests/support/raw_listener.h": "tests/backend_client",
    "tests/support/reconnecting_clients.h": "tests/backend_client",
    "tests/support/repeating_request.h": "tests/backend_client",
    "tests/support/cloud_app.h": "tests/cloud_app",
    "tests/support/screen_harness.": "tests/screens",
    "tests/support/home_page_world.h": "tests/screens",
    "tests/support/scene_builder_world.h": "tests/screens",
    "tests/support/room_player.h": "tests/cloud_app",
    # Tests across processes and benchmarks use any of it; other test folders are unit tests.
    "tests/integration/": "tests/integration",
    "tests/e2e/": "tests/integration",
    "bench/": "bench",
    "tests/": "tests/unit",
}

PRODUCT = ["app/ui", "backend", "host"]
SUPPORT = ["tests/core", "tests/main", "tests/support", "tests/services", "tests/providers", "tests/channels",
           "tests/backend_client", "tests/backend_process", "tests/cloud_app", "tests/screens"]

# Layer -> the layers it sits on directly.
USES = {
    "common": [],
    "engine/registrar": ["common"],
    "engine": ["engine/registrar"],
    "plugins": ["engine/registrar"],
    "host": ["engine", "plugins"],
    "backend": ["common"],
    "app/platform": ["common"],
    "app/models": ["app/platform"],
    "app/helpers": ["app/models"],
    "app/services": ["app/helpers"],
    "app/providers": ["app/services"],
    "app/pipeline": ["app/providers"],
    "app/theme": ["app/platform"],
    "app/ui": ["app/pipeline", "app/theme"],
    "tests/core": [],
    "tests/main": ["app/platform"],
    "tests/support": ["tests/core", "app/platform"],
    "tests/services": ["tests/support", "app/services"],
    "tests/providers": ["tests/support", "app/providers"],
    "tests/channels": ["tests/core", "app/platform", "engine/registrar"],
    "tests/backend_client": ["tests/core", "common"],
    "tests/backend_process": ["tests/backend_client"],
    "tests/cloud_app": ["tests/channels", "plugins", "app/services"],
    "tests/screens": ["tests/support", "tests/services", "app/ui"],
    "tests/unit": PRODUCT + SUPPORT,
    "tests/integration": PRODUCT + SUPPORT,
    "bench": PRODUCT + SUPPORT,
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def layer_of(path):
    best = None
    for prefix in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
            best = prefix
    if best is None:
        return None
    layer = LAYERS[best]
    if layer == "tests/unit":
        # Each unit-test folder on its own: its headers serve only its tests.
        return "tests/unit:" + os.path.dirname(path)
    return layer


def allowed(layer):
    """The layers a file of this layer may include, itself among them."""
    base = layer.split(":")[0]
    seen = {layer}
    todo = list(USES[base])
    while todo:
        current = todo.pop()
        if current not in seen:
            seen.add(current)
            todo.extend(USES[current])
    return seen


def source_files(root):
    for top in OURS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def includes_of(root, path):
    """(line number, included path) of each include of ours in the file."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match and "/" in match.group(1) and match.group(1).split("/")[0] in OURS:
                yield number, match.group(1)


def cycles(edges):
    """The strongly connected groups of more than one node (Tarjan, without recursion)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return groups


def check(root):
    """Returns one message per include that runs against the layers, and per file cycle."""
    problems = []
    edges = {}
    for path in source_files(root):
        layer = layer_of(path)
        may = allowed(layer)
        unit = os.path.splitext(path)[0]
        for number, target in includes_of(root, path):
            target_layer = layer_of(target)
            if target_layer not in may:
                problems.append(f"{path}:{number}: includes {target}: {layer} may not use {target_layer}")
            if os.path.splitext(target)[0] != unit:
                edges.setdefault(unit, set()).add(os.path.splitext(target)[0])
    for group in cycles(edges):
        problems.append("files include each other in a circle: " + ", ".join(group))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s) with the layers; the rules are in scripts/check_includes.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
