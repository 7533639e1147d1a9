"""The package version, as the installed distribution's metadata states it."""

from importlib import metadata

try:
    __version__ = metadata.version("kestrix-wfm")
except metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"
