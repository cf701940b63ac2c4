"""Labelled ray casting on a triangle mesh: the class Lidar.

Every parameter is positional only. Arrays are converted to the element type
shown (unsafe cast) and to C order before a method sees them.
"""

import typing

import numpy
import numpy.typing

class Lidar:
    def __init__(
        self,
        arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
        arg2: typing.Annotated[numpy.typing.ArrayLike, numpy.int32],
        /,
    ) -> None:
        """Build from vertices (N, 3) float32, indices (M, 3) uint32 and prim_obj_ids (M,) int32."""

    def set_semantics(self, arg0: list[typing.Any], /) -> None:
        """Load the object tree: dicts with "id", "name" and optional "parent", "class", "class_id"."""

    def set_prim_class_ids(self, arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.int32], /) -> None:
        """One class id per triangle: (M,) int32."""

    def set_class_rules(self, arg0: list[typing.Any], /) -> None:
        """Load flexible rules, legacy rules and the default label from a list of dicts."""

    def set_face_class_map(self, arg0: dict[typing.Any, typing.Any], /) -> None:
        """Map triangle class ids to labels: {int: int}."""

    def set_object_class_map(self, arg0: dict[typing.Any, typing.Any], /) -> None:
        """Map object class ids to labels: {int: int}."""

    def scan_with_info(
        self,
        arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
        /,
    ) -> numpy.typing.NDArray[numpy.float32]:
        """(R, 5) float32 rows [x, y, z, object_id, label] for origins and dirs (R, 3);
        a miss is a row of five quiet NaNs."""

    def get_class_map(self) -> dict[int, str]:
        """Class id -> class name of the objects, or legacy rule id -> label when legacy rules are loaded."""

    def get_and_reset_stats(self) -> dict[str, typing.Any]:
        """Thirteen counters (str -> int) and "label_hist" ({bin: count}); zeroes them all."""
