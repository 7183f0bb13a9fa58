"""The allocator hook seen from outside the module: its dynamic symbols, and a table
provider loaded into the process before the import."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from druvo_renderers import _druvo_renderers

REPO = pathlib.Path(__file__).resolve().parents[2]
PROVIDER_SOURCE = REPO / "tests" / "cpp" / "alloc_provider" / "provider.c"
MODULE = pathlib.Path(_druvo_renderers.__file__)

# Symbols of the C++ runtime, of operator new/delete and of fmt: all private to the
# module, so none of them may be imported from the rest of the process.
PRIVATE_PREFIXES = ("_Znw", "_Zna", "_Zdl", "_Zda", "_ZNSt", "_ZNKSt", "_ZSt", "_ZN9__gnu_cxx", "_ZN3fmt")


def dynamic_symbols(*flags):
    out = subprocess.run(["nm", "-D", *flags, str(MODULE)], capture_output=True, text=True, check=True)
    symbols = {}
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            symbols[parts[-1].split("@")[0]] = parts[-2]
    return symbols


def test_module_exports_only_its_init_function():
    defined = dynamic_symbols("--defined-only")
    assert list(defined) == ["PyInit__druvo_renderers"]
    assert defined["PyInit__druvo_renderers"] == "T"


def test_module_imports_the_table_as_a_weak_symbol_and_nothing_of_its_allocators():
    undefined = dynamic_symbols("--undefined-only")
    assert undefined.get("druvo_allocator_v1") == "v"  # weak object, undefined
    leaked = sorted(name for name in undefined if name.startswith(PRIVATE_PREFIXES) or name.startswith("_rjem_"))
    assert leaked == []
    needed = subprocess.run(["readelf", "-d", str(MODULE)], capture_output=True, text=True, check=True).stdout
    for library in ("libstdc++", "libfmt", "libjemalloc"):
        assert library not in needed


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    out = tmp_path_factory.mktemp("provider") / "libdruvo_test_provider.so"
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O2", "-I", str(REPO / "src"), "-o", str(out), str(PROVIDER_SOURCE)],
        check=True,
    )
    return out


IMPORT_SCRIPT = r"""
import ctypes, json, os, sys
provider = sys.argv[1]
lib = ctypes.CDLL(provider, mode=os.RTLD_NOW | ctypes.RTLD_GLOBAL) if provider else None
import torch
import druvo_renderers
from druvo_renderers import _druvo_renderers as m
counts = None
if lib is not None:
    buf = (ctypes.c_uint64 * 6)()
    lib.druvo_test_provider_stats(buf)
    counts = dict(zip(["allocs", "zeroed_allocs", "frees", "reallocs", "bad_calls", "live"], buf))
print(json.dumps({"counts": counts, "classes": len(getattr(m, "__all__", []))}))
"""


def run_import(tmp_path, provider_path):
    debug_dir = tmp_path / "ld"
    debug_dir.mkdir()
    env = dict(os.environ, LD_DEBUG="bindings", LD_DEBUG_OUTPUT=str(debug_dir / "ld"))
    # The sanitizer run preloads a table of its own (tests/asan); these imports choose
    # their provider themselves, so the child goes without it.
    table = os.environ.get("DRUVO_ASAN_TABLE")
    if table:
        env["LD_PRELOAD"] = ":".join(p for p in env.get("LD_PRELOAD", "").split(":") if p and p != table)
    out = subprocess.run(
        [sys.executable, "-c", IMPORT_SCRIPT, str(provider_path or "")],
        capture_output=True,
        text=True,
        env=env,
        check=False,
    )
    assert out.returncode == 0, out.stderr[-4000:]
    bindings = [
        line
        for f in debug_dir.iterdir()
        for line in f.read_text(errors="replace").splitlines()
        if "`druvo_allocator_v1'" in line
    ]
    return json.loads(out.stdout.strip().splitlines()[-1]), bindings


def test_provider_loaded_first_serves_the_module(provider, tmp_path):
    result, bindings = run_import(tmp_path, provider)
    # The dynamic linker bound the module's weak import to the provider's table.
    assert any(f"/{MODULE.name} [0] to {provider} [0]" in line for line in bindings), bindings
    counts = result["counts"]
    # Every block the module returned had the size and alignment it was allocated with.
    assert counts["bad_calls"] == 0
    if result["classes"]:
        # Building the classes allocates native storage, all of it from the provider.
        assert counts["allocs"] + counts["zeroed_allocs"] > 0


def test_without_a_provider_the_table_stays_unbound(tmp_path):
    result, bindings = run_import(tmp_path, None)
    assert result["counts"] is None
    assert bindings == []
