import subprocess
import sys

import torch  # noqa: F401

import druvo_renderers
from druvo_renderers import _druvo_renderers


def test_module_name_and_doc():
    assert _druvo_renderers.__name__ == "druvo_renderers._druvo_renderers"
    assert (
        _druvo_renderers.__doc__
        == "druvo_renderers._druvo_renderers - Native extension module for public chat types"
    )


def test_public_submodules_import():
    for name in ["chat", "renderers", "tokenizers", "v0", "parse_errors"]:
        mod = __import__(f"druvo_renderers.{name}", fromlist=["__all__"])
        assert isinstance(mod.__all__, list)
        for cls_name in mod.__all__:
            assert getattr(mod, cls_name) is getattr(_druvo_renderers, cls_name)


def test_import_after_torch_in_fresh_interpreter():
    out = subprocess.run(
        [sys.executable, "-c", "import torch, druvo_renderers; print('ok')"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_the_package_imports_torch_itself():
    # A cold `import druvo_renderers` (as tools such as stub generators do it) imports
    # torch before the native module.
    out = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys; import druvo_renderers.chat as chat; "
            "print('torch' in sys.modules, chat.Text('hi').__getstate__())",
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == 'True {"text":"hi"}'
