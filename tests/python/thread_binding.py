"""Renderer and parser objects are bound to the thread that made them: used from another
thread, an operation stops with the fatal-error exception (derived from BaseException),
whose text names the native record of the layer that refused."""

import gc
import threading


def errors_on_another_thread(actions):
    """Calls each action in turn on one new thread; returns the text of what each raised,
    or None where it returned."""
    errors = []

    def use():
        for action in actions:
            try:
                action()
            except BaseException as error:  # the fatal-error exception is not an Exception
                errors.append(str(error))
            else:
                errors.append(None)

    thread = threading.Thread(target=use)
    thread.start()
    thread.join()
    return errors


def assert_renderers_stay_on_their_thread(renderers):
    """`renderers`: (renderer object, native record of its class's own layer) pairs.
    `__reduce__` checks the class's own layer first; `stop()` is a base-class method and
    checks the root layer. Both still work on the creating thread afterwards."""
    actions = [action for renderer, _ in renderers for action in (renderer.__reduce__, renderer.stop)]
    errors = errors_on_another_thread(actions)
    for (_, native_name), reduce_error, stop_error in zip(renderers, errors[0::2], errors[1::2]):
        assert f"{native_name} is unsendable, but sent to another thread" in reduce_error
        assert "_druvo_renderers::renderer::PyRenderer is unsendable, but sent to another thread" in stop_error
    for renderer, _ in renderers:
        assert renderer.__reduce__()[0] is type(renderer)
        assert renderer.stop() is not None
    gc.collect()
