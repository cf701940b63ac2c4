"""What a scan becomes: point cloud files, pictures, label names and colours, counter summaries.

The whole-run writers are named here, each loaded on its first use: ``SemanticKittiWriter``,
``RosbagWriter`` and ``RerunRecording`` (rosbags and rerun are imported only when they write).
"""

from importlib import import_module as _import_module

# Type checkers take this block as run; at run time __getattr__ below finds the names.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from .rerun_recording import RerunRecording as RerunRecording
    from .rosbag import RosbagWriter as RosbagWriter
    from .semantic_kitti import SemanticKittiWriter as SemanticKittiWriter

# Where each public name lives.
_PUBLIC = {
    "RerunRecording": ".rerun_recording",
    "RosbagWriter": ".rosbag",
    "SemanticKittiWriter": ".semantic_kitti",
}

__all__ = sorted(_PUBLIC)


def __getattr__(name: str) -> object:
    if name not in _PUBLIC:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value: object = getattr(_import_module(_PUBLIC[name], __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
