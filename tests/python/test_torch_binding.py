import subprocess
import sys
import textwrap

import torch  # noqa: F401

BIND_ERROR = (
    "druvo_renderers: could not bind libtorch's stable ABI "
    "(load error: no resident libtorch_cpu.so found; is `torch` imported in this process?). "
    "Ensure `torch` is importable."
)


def run_fresh(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=False,
    )


def test_the_native_module_alone_without_torch_raises_runtime_error():
    # The package imports torch first; the native module loaded on its own, in a process
    # where no libtorch is resident, still refuses with its RuntimeError.
    out = run_fresh(
        """
        import importlib.util, pathlib, sys
        package = importlib.util.find_spec("druvo_renderers")
        [path] = pathlib.Path(package.submodule_search_locations[0]).glob("_druvo_renderers*.so")
        spec = importlib.util.spec_from_file_location("druvo_renderers._druvo_renderers", path)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except RuntimeError as e:
            assert "torch" not in sys.modules, "torch was imported"
            print(str(e))
        else:
            print("imported")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == BIND_ERROR


def test_import_succeeds_once_torch_is_imported():
    out = run_fresh(
        """
        try:
            from druvo_renderers import _druvo_renderers
        except RuntimeError:
            pass
        import torch
        import importlib, sys
        for name in [n for n in sys.modules if n.startswith("druvo_renderers")]:
            del sys.modules[name]
        from druvo_renderers import _druvo_renderers
        print(_druvo_renderers.__name__)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "druvo_renderers._druvo_renderers"
