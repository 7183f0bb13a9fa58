import torch  # noqa: F401  (the native module binds libtorch from the loaded torch)
