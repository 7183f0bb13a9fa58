"""Tensors from Python are copied only from memory that the tensor's own CPU storage
covers: imitations of torch.Tensor, subclasses that lie about their size or address and
torch function modes are refused (or read correctly), never followed into memory the
tensor does not own.

The cases run in one child interpreter, so that a crash fails these tests instead of
ending the test run."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    r'''
    import json, sys
    import torch
    from torch.overrides import TorchFunctionMode
    from druvo_renderers._druvo_renderers import _dmel_to_tensor_container_bytes
    from druvo_renderers.chat import DmelTokenSpan

    DATA = [3, 1, 4, 1]

    def data():
        return torch.tensor(DATA, dtype=torch.uint8)

    class Imitation:
        """Every method the reader used to call, pointing at memory nobody owns."""
        dtype = torch.uint8
        shape = (4096,)
        def detach(self): return self
        cpu = contiguous = detach
        def numel(self): return 4096
        def element_size(self): return 1
        def data_ptr(self): return 0x1000

    class PosesAsTensor(Imitation):
        @property
        def __class__(self): return torch.Tensor

    class OverridesMethods(torch.Tensor):
        def numel(self): return 1 << 40
        def element_size(self): return 8
        def data_ptr(self): return 0x1000

    def lying(answers):
        class Liar(torch.Tensor):
            @classmethod
            def __torch_function__(cls, func, types, args=(), kwargs=None):
                name = getattr(func, "__name__", "")
                if name in answers:
                    return answers[name](args[0])
                return super().__torch_function__(func, types, args, kwargs or {})
        return data().as_subclass(Liar)

    class AddressMode(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            if getattr(func, "__name__", "") == "data_ptr":
                return 0x1000
            return func(*args, **(kwargs or {}))

    def read(make, mode=None):
        """Reads make() through every entry that takes a tensor from Python (inside
        `mode`, when given)."""
        out = {}
        span = DmelTokenSpan(torch.zeros(1, dtype=torch.uint8), 1)
        entries = {
            "constructor": lambda v: DmelTokenSpan(v, 7).dmel.tolist(),
            "setter": lambda v: (setattr(span, "dmel", v), span.dmel.tolist())[1],
            "copy": lambda v: span.copy(dmel=v).dmel.tolist(),
            "container": lambda v: list(_dmel_to_tensor_container_bytes(v)),
        }
        for name, entry in entries.items():
            value = make()
            try:
                if mode is None:
                    out[name] = ["ok", entry(value)]
                else:
                    with mode():
                        out[name] = ["ok", entry(value)]
            except Exception as e:
                out[name] = [type(e).__name__, str(e)]
        return out

    cases = {
        "imitation": lambda: read(Imitation),
        "poses_as_tensor": lambda: read(PosesAsTensor),
        "overridden_methods": lambda: read(lambda: data().as_subclass(OverridesMethods)),
        "lying_address": lambda: read(lambda: lying({"data_ptr": lambda t: 0x1000})),
        "address_past_the_end": lambda: read(
            lambda: lying({"data_ptr": lambda t: t.untyped_storage().data_ptr() + 1})),
        "lying_size_larger": lambda: read(lambda: lying({"numel": lambda t: 1 << 20})),
        "lying_size_smaller": lambda: read(lambda: lying({"numel": lambda t: 1})),
        "detach_gives_a_list": lambda: read(lambda: lying({"detach": lambda t: [1, 2]})),
        "address_mode": lambda: read(data, AddressMode),
    }
    results = {}
    for name in sys.argv[1:]:
        results[name] = cases[name]()
        print(name, "done", file=sys.stderr, flush=True)

    # Writing: torch.empty under a device context, and a lying data_ptr() of the result.
    span = DmelTokenSpan(data(), 1)
    with torch.device("meta"):
        results["meta_device_getter"] = span.dmel.tolist()
    try:
        with AddressMode():
            span.dmel
        results["getter_in_address_mode"] = ["ok"]
    except Exception as e:
        results["getter_in_address_mode"] = [type(e).__name__, str(e)]
    print(json.dumps(results))
    '''
)

CASES = [
    "imitation",
    "poses_as_tensor",
    "overridden_methods",
    "lying_address",
    "address_past_the_end",
    "lying_size_larger",
    "lying_size_smaller",
    "detach_gives_a_list",
    "address_mode",
]
ENTRIES = ["constructor", "setter", "copy", "container"]


@pytest.fixture(scope="module")
def results():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run(
        [sys.executable, "-c", CHILD, *CASES], capture_output=True, text=True, env=env, timeout=600
    )
    assert done.returncode == 0, f"child exited with {done.returncode}\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def refused(results, case, kind, text):
    for entry in ENTRIES:
        assert results[case][entry] == [kind, text], (case, entry)


def test_an_object_that_only_looks_like_a_tensor_is_refused(results):
    refused(results, "imitation", "TypeError",
            "expected a torch.Tensor or numpy.ndarray, got <class '__main__.Imitation'>")
    # isinstance() would believe a faked __class__; the check looks at the real type.
    refused(results, "poses_as_tensor", "TypeError",
            "expected a torch.Tensor or numpy.ndarray, got <class '__main__.PosesAsTensor'>")


def test_overridden_size_and_address_methods_are_not_used(results):
    for entry in ENTRIES[:3]:
        assert results["overridden_methods"][entry] == ["ok", [3, 1, 4, 1]]
    assert results["overridden_methods"]["container"] == ["ok", [4, 1, 4, 3, 1, 4, 1]]


@pytest.mark.parametrize("case", ["lying_address", "address_past_the_end", "lying_size_larger", "address_mode"])
def test_size_or_address_outside_the_storage_is_refused(results, case):
    for entry in ENTRIES:
        kind, text = results[case][entry]
        assert kind == "ValueError", (entry, text)
        assert text.startswith("tensor data of "), text
        assert "lies outside its storage of 4 bytes at 0x" in text, text
    if case == "lying_address":
        assert results[case]["constructor"][1].startswith("tensor data of 4 bytes at 0x1000 lies outside")
    if case == "lying_size_larger":
        assert results[case]["constructor"][1].startswith("tensor data of 1048576 bytes at 0x")


def test_a_size_that_disagrees_with_the_shape_is_refused(results):
    refused(results, "lying_size_smaller", "ValueError",
            'from_data_size failed: TchError("from_data_size: 1 bytes for shape [4] dtype Uint8 (expected 4)")')


def test_detach_must_give_a_tensor(results):
    text = results["detach_gives_a_list"]["constructor"]
    assert text[0] == "TypeError"
    assert text[1] == (
        "expected detach() of a <class '__main__.lying.<locals>.Liar'> to give a torch.Tensor, got <class 'list'>"
    ), text


def test_writing_stays_in_host_memory(results):
    # torch.empty is asked for a CPU tensor whatever the default device is.
    assert results["meta_device_getter"] == [3, 1, 4, 1]
    kind, text = results["getter_in_address_mode"]
    assert kind == "ValueError" and "lies outside its storage" in text
