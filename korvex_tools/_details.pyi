from typing import Literal, overload

import numpy as np
import numpy.typing as npt

import korvex

def scan_details(
    lidar: korvex.Lidar,
    origins: npt.ArrayLike,
    dirs: npt.ArrayLike,
    max_range: float = ...,
    face_ray: bool = ...,
) -> dict[str, np.ndarray]: ...
@overload
def scan_posed(
    lidar: korvex.Lidar,
    dirs: npt.ArrayLike,
    rotation: npt.ArrayLike,
    position: npt.ArrayLike,
    max_range: float = ...,
    frame: Literal["world", "sensor"] = ...,
    details: Literal[False] = ...,
    face_ray: bool = ...,
) -> np.ndarray: ...
@overload
def scan_posed(
    lidar: korvex.Lidar,
    dirs: npt.ArrayLike,
    rotation: npt.ArrayLike,
    position: npt.ArrayLike,
    max_range: float = ...,
    frame: Literal["world", "sensor"] = ...,
    *,
    details: Literal[True],
    face_ray: bool = ...,
) -> dict[str, np.ndarray]: ...
@overload
def scan_posed(
    lidar: korvex.Lidar,
    dirs: npt.ArrayLike,
    rotation: npt.ArrayLike,
    position: npt.ArrayLike,
    max_range: float = ...,
    frame: Literal["world", "sensor"] = ...,
    details: bool = ...,
    face_ray: bool = ...,
) -> np.ndarray | dict[str, np.ndarray]: ...
def object_instances(lidar: korvex.Lidar) -> np.ndarray: ...
