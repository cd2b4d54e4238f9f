"""Modules imported when first used, so that ``import simrun`` stays quick:
numpy, pandas and what they bring in are loaded by the first call that
needs them, not by the import."""
from __future__ import annotations

import importlib
import signal
import threading
from types import ModuleType
from typing import Any


def _import_whole(name: str) -> ModuleType:
    """Imports `name` with a Ctrl-C during it held until the import is whole.

    An import cut short leaves a half-made module behind (pandas' submodules
    without their package) that no later import can mend, so that an
    interrupt at the wrong moment would break the package for the rest of
    the session. The interrupt is raised, as it would have been, once the
    module is whole."""
    if threading.current_thread() is not threading.main_thread():
        return importlib.import_module(name)
    caught = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(frame))
    try:
        module = importlib.import_module(name)
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        if callable(previous):
            previous(signal.SIGINT, caught[0])
        elif previous == signal.SIG_DFL:
            signal.raise_signal(signal.SIGINT)
    return module


class LazyModule(ModuleType):
    """Stands for the module `name` and imports it at its first attribute."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.__dict__["_lazy_target"] = None

    def _load(self) -> ModuleType:
        target = self.__dict__["_lazy_target"]
        if target is None:
            target = _import_whole(self.__name__)
            self.__dict__["_lazy_target"] = target
        return target

    def __getattr__(self, attribute: str) -> Any:
        return getattr(self._load(), attribute)

    def __dir__(self) -> list:
        return dir(self._load())
