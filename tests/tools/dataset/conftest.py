"""Fixtures for dataset jobs: a small city, a coarse 16-channel sensor, frames, a 2-CPU Ray.

The tests that run on the Ray instance are slow (it takes seconds to start) and share one
pytest-xdist worker, so that a parallel run starts one instance per module, not one per worker.
"""

import pytest

import korvex_tools.dataset.manifest as dataset_manifest
from korvex_tools import SpinningSensor, generate_city
from korvex_tools.dataset import DatasetJob, frames_of
from korvex_tools.geometry.poses import Pose
from korvex_tools.geometry.trajectories import StraightLine
from korvex_tools.sensing.results import hit_points
from korvex_tools.sensing.scanning import scan
from support.datasets import CITY_SEED, CITY_TRIANGLES


@pytest.fixture(scope="session")
def city():
    return generate_city(CITY_TRIANGLES, seed=CITY_SEED)


@pytest.fixture(scope="session")
def sensor():
    # 16 channels, 3 degree steps: 1920 rays a frame.
    return SpinningSensor.from_fov(16, (-15.0, 15.0), azimuth_resolution_deg=3.0, max_range=100.0)


@pytest.fixture(scope="session")
def frames(city, sensor):
    """Eight frames: six along the city's middle road, then two single poses."""
    start = city.start
    return frames_of(
        [
            (StraightLine(start=start, heading_deg=0.0, speed=12.0), 6),
            Pose.from_position_yaw((start[0] + 30.0, start[1], start[2]), 90.0),
            Pose.from_position_yaw((start[0] + 60.0, start[1] + 2.0, start[2]), 180.0),
        ],
        sensor,
    )


@pytest.fixture(scope="session")
def reference(city, sensor, frames):
    """The points of every frame scanned in this process, one Lidar, frame after frame."""
    lidar = city.make_lidar()
    return {task.index: hit_points(scan(lidar, sensor, task.platform)) for task in frames}


@pytest.fixture
def make_job(city, sensor, frames, tmp_path):
    def make(out="data", fmt="npz", **changes):
        settings = {
            "scene": city,
            "sensor": sensor,
            "frames": frames,
            "out": tmp_path / out,
            "fmt": fmt,
            "source": "test city",
        }
        settings.update(changes)
        return DatasetJob(**settings)

    return make


def pytest_collection_modifyitems(items):
    for item in items:
        params = getattr(item, "callspec", None)
        on_ray = params is not None and params.params.get("backend") == "ray"
        if on_ray or "ray_cluster" in item.fixturenames:
            item.add_marker(pytest.mark.slow)
            item.add_marker(pytest.mark.xdist_group("ray"))


@pytest.fixture(scope="module")
def ray_cluster():
    ray = pytest.importorskip("ray")
    ray.init(address="local", num_cpus=2, include_dashboard=False, logging_level="warning")
    yield ray
    ray.shutdown()


@pytest.fixture(params=["local", "ray"])
def backend(request):
    """Each backend by name; "ray" runs on the module's two-CPU Ray instance (or is skipped)."""
    if request.param == "ray":
        request.getfixturevalue("ray_cluster")
    return request.param


@pytest.fixture(params=["parquet", "jsonl"])
def manifest_kind(request, monkeypatch):
    """A manifest in Parquet (skipped without pyarrow) or, as without pyarrow, in JSON lines."""
    if request.param == "parquet":
        pytest.importorskip("pyarrow")
    else:
        monkeypatch.setattr(dataset_manifest, "have_pyarrow", lambda: False)
    return request.param
