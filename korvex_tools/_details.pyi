import numpy as np
import numpy.typing as npt

import korvex

def scan_details(
    lidar: korvex.Lidar, origins: npt.ArrayLike, dirs: npt.ArrayLike
) -> dict[str, np.ndarray]: ...
