"""A job whose workers cannot start ends with the reason in one line, before a worker starts when
the driver can tell, and with the workers' own reason when only they can."""

import dataclasses

import pytest
import yaml

from korvex_tools import IntensityModel, Realism, ToolsError
from korvex_tools.cli.scan import main
from korvex_tools.dataset import read_manifest, run_dataset
from korvex_tools.scene.scene import Scene
from support.datasets import CITY_SEED, CITY_TRIANGLES

UNKNOWN_CLASS = (
    "`intensity.reflectivity` names an unknown class 'no_such_class' (known: building, car, "
    "ground, pedestrian, pole, road, road marking, roof, sidewalk, street furniture, trunk, "
    "unclassified, unlabelled, vegetation)"
)


class SceneBeyondMemory(Scene):
    """A scene whose Lidar cannot be built, as when its mesh does not fit in a worker's memory:
    the driver, which builds no Lidar of the mesh, cannot tell."""

    def make_lidar(self):
        raise MemoryError("std::bad_alloc")


@pytest.fixture
def unknown_class_sensor(sensor):
    realism = Realism(intensity=IntensityModel(reflectivity={"no_such_class": 0.3}))
    return dataclasses.replace(sensor, realism=realism)


def test_a_reflectivity_of_a_class_the_scene_lacks_ends_the_job_before_a_worker_starts(
    make_job, unknown_class_sensor, backend
):
    # Every local worker failed in its initializer: the pool broke, was started again, and the
    # job ended with "BrokenProcessPool" or "the local workers died 4 times".
    job = make_job(sensor=unknown_class_sensor)
    with pytest.raises(ToolsError) as caught:
        run_dataset(job, backend, workers=2)
    assert str(caught.value) == UNKNOWN_CLASS
    assert not job.out.exists()


def test_the_command_line_ends_with_that_line_and_status_1(tmp_path, capsys):
    sensor = tmp_path / "sensor.yaml"
    sensor.write_text(
        yaml.safe_dump(
            {
                "preset": "spin-16",
                "azimuth_resolution": 3.0,
                "intensity": {"reflectivity": {"no_such_class": 0.3}},
            }
        )
    )
    out = tmp_path / "data"
    city = ["--city", "--triangles", str(CITY_TRIANGLES), "--seed", str(CITY_SEED)]
    status = main(
        ["dataset", *city, "--sensor", str(sensor), "--frames", "3", "--format", "npz"]
        + ["--workers", "2", "--no-progress", "--out", str(out)]
    )
    captured = capsys.readouterr()
    assert status == 1
    # The city's label names are known before it is built: the sensor file is named.
    assert captured.err == f"korvex-scan dataset: error: {sensor}: {UNKNOWN_CLASS}\n"
    assert not out.exists()


def test_workers_that_cannot_build_their_lidar_end_the_job_with_their_reason(make_job, city):
    # The pool's initializer raised: the pool broke, every frame came back "BrokenProcessPool",
    # and new pools failed the same way until the driver gave up.
    scene = SceneBeyondMemory(**{f.name: getattr(city, f.name) for f in dataclasses.fields(city)})
    job = make_job(scene=scene)
    with pytest.raises(ToolsError) as caught:
        run_dataset(job, "local", workers=2, retries=3)
    assert str(caught.value) == "a local worker cannot start: std::bad_alloc"
    assert read_manifest(job.out) == [] and not list(job.out.glob("frame_*"))
