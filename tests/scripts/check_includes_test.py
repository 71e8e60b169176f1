#!/usr/bin/env python3
"""The include check on tiny trees: each case writes a few files and expects the wrong
includes (path:line) the check must report, none for a tree that keeps the layers."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_includes.py")
spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
check_includes = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_includes)


def inc(*paths, angle=False):
    return "".join(f"#include <{p}>\n" if angle else f'#include "{p}"\n' for p in paths)


# (case, files, the reported file:line of each wrong include)
CASES = [
    ("a layer on the ones below it",
     {"app/models/song.h": inc("app/platform/async.h", "common/value.h"),
      "app/helpers/scene_counts.h": inc("app/models/song.h"),
      "app/providers/p.cpp": inc("app/services/s.h", "app/helpers/h.h", "app/models/m.h"),
      "app/main.cpp": inc("app/providers/p.h", "common/app_entry.h")}, []),
    ("models above helpers", {"app/models/trigger.h": inc("app/platform/x.h", "app/helpers/either_or.h")},
     ["app/models/trigger.h:2"]),
    ("services above providers", {"app/services/s.h": inc("app/providers/audio.h")}, ["app/services/s.h:1"]),
    ("the pipeline's files in services build on the providers",
     {"app/services/playback_coordinator.h": inc("app/providers/audio.h"),
      "app/services/playback_coordinator.cpp": inc("app/services/playback_coordinator.h")}, []),
    ("a logic layer reaching the screens", {"app/providers/p.cpp": inc("app/app_state.h")}, ["app/providers/p.cpp:1"]),
    ("angle brackets count too", {"app/platform/x.cpp": inc("app/models/song.h", angle=True)}, ["app/platform/x.cpp:1"]),
    ("common includes nothing of ours",
     {"common/value.h": inc("nlohmann/json.hpp", "QString", "common/codec.h", "app/platform/x.h")}, ["common/value.h:4"]),
    ("app reaches host, engine and plugins only over channels",
     {"app/platform/host_messenger.cpp": inc("common/app_entry.h", "engine/lumro_engine.h", "plugins/zstd_plugin.h",
                                             "host/host_utils.h")},
     ["app/platform/host_messenger.cpp:2", "app/platform/host_messenger.cpp:3", "app/platform/host_messenger.cpp:4"]),
    ("plugins see only the engine's registrar",
     {"plugins/p.cpp": inc("engine/lumro_engine.h", "engine/engine_client.h", "common/value.h", "engine/view.h",
                           "host/main_window.h")},
     ["plugins/p.cpp:4", "plugins/p.cpp:5"]),
    ("host on engine and plugins; engine on common",
     {"host/app_plugins.cpp": inc("engine/engine_client.h", "plugins/zstd_plugin.h", "app/platform/x.h"),
      "engine/engine.cpp": inc("engine/lumro_engine.h", "common/value.h", "plugins/zstd_plugin.h")},
     ["engine/engine.cpp:3", "host/app_plugins.cpp:3"]),
    ("backend at most common", {"backend/b.cpp": inc("common/value.h", "app/platform/exception.h")}, ["backend/b.cpp:2"]),
    ("product code never includes tests", {"app/services/s.cpp": inc("tests/support/run_task.h")}, ["app/services/s.cpp:1"]),
    ("test support stays within its layer",
     {"tests/support/run_task.h": inc("app/platform/async.h"),
      "tests/support/fake_cloud.h": inc("app/platform/cloud.h", "tests/support/run_task.h", "app/services/s.h"),
      "tests/support/scene_stores.h": inc("app/services/s.h", "tests/support/fake_cloud.h")},
     ["tests/support/fake_cloud.h:3", "tests/support/run_task.h:1"]),
    ("benchmarks and tests share only tests/support",
     {"bench/b.cpp": inc("tests/support/run_task.h", "app/providers/p.h", "tests/integration/backend_process.h"),
      "tests/app/services/s_test.cpp": inc("tests/support/scene_stores.h", "tests/app/services/fakes.h",
                                           "tests/app/providers/channel_fixture.h"),
      "tests/integration/speech/t.cpp": inc("tests/integration/speech/server.h", "tests/backend/client.h")},
     ["bench/b.cpp:3", "tests/app/services/s_test.cpp:3", "tests/integration/speech/t.cpp:2"]),
    ("commented-out includes and non-source files are skipped",
     {"app/models/m.h": "// #include \"app/services/s.h\"\n", "app/models/notes.txt": inc("app/services/s.h")}, []),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


class IncludeCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, files)
                found = sorted(p.split(": ")[0] for p in check_includes.check(root))
                self.assertEqual(found, sorted(expected))

    def test_file_cycles_within_a_layer(self):
        files = {
            "app/services/loader.h": inc("app/services/users.h"),
            "app/services/loader.cpp": inc("app/services/loader.h", "app/services/presets.h"),
            "app/services/presets.cpp": inc("app/services/presets.h", "app/services/loader.h"),
            "app/services/users.cpp": inc("app/services/users.h", "app/services/json.h"),
        }
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            self.assertEqual(check_includes.check(root),
                             ["files include each other in a circle: app/services/loader, app/services/presets"])
            # The circle broken: the shared part below both.
            write_tree(root, {"app/services/presets.cpp": inc("app/services/presets.h", "app/services/json.h")})
            self.assertEqual(check_includes.check(root), [])

    def test_command_fails_and_names_the_include(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"app/models/trigger.h": inc("app/helpers/either_or.h")})
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("app/models/trigger.h:1: includes app/helpers/either_or.h: app/models may not use app/helpers",
                          run.stdout)
            write_tree(root, {"app/models/trigger.h": inc("app/platform/either_or.h")})
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
