"""A first look at Tamsor from Python."""

import tamsor
from tamsor import _native

print(f"Tamsor engine {tamsor.engine_version()}, file format {tamsor.FORMAT_VERSION}")
print(f"module attributes: {', '.join(_native.__all__)}")
