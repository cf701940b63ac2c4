"""The physical range of every number and count a sensor file sets: a value outside it is one line
naming the file and the key, refused when the sensor is built; a frame too large for memory is
refused then too; no per-point field wraps; no point lies beyond the maximum range."""

import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import yaml
from hypothesis import given, settings
from hypothesis import strategies as st

from korvex_tools import (
    BeamModel,
    GridSensor,
    NoiseModel,
    Realism,
    SensorFileError,
    SpinningSensor,
    ToolsError,
    load_sensor,
    scan_frame,
)
from korvex_tools.sensing.sensor_files import sensor_from_mapping
from support.scenes import wall_scene

SPIN = {"type": "spinning", "elevations": [-2.0, 0.0, 2.0]}
GRID = {"type": "grid", "columns": 20, "rows": 20}
ROSETTE = {"type": "rosette", "points": 100}
BEAM = {"divergence": 0.3}
EIGHT_BITS = "a point's return number and count are 8-bit"

# Each of these was accepted and went on to hang, to fill the memory, to wrap a field, to write
# infinite or NaN values, or to end in a traceback.
OUT_OF_RANGE = {
    "100,000 knots": (
        {**SPIN, "motion": {"knots": 100_000}},
        "`motion.knots` must be at most 1,024 (more add nothing a sweep can show), not 100000",
    ),
    "ten million returns": (
        {**SPIN, "beam": {**BEAM, "mode": "all", "max_returns": 10_000_000}},
        f"`beam.max_returns` must be at most 255 ({EIGHT_BITS}), not 10000000",
    ),
    "256 returns": (
        {**SPIN, "beam": {**BEAM, "mode": "all", "max_returns": 256}},
        f"`beam.max_returns` must be at most 255 ({EIGHT_BITS}), not 256",
    ),
    "256 sub-rays": (
        {**SPIN, "beam": {**BEAM, "samples": 256}},
        f"`beam.samples` must be at most 255 ({EIGHT_BITS}), not 256",
    ),
    "65,537 channels": (
        {
            "type": "spinning",
            "channels": 65_537,
            "vertical_fov": [-10, 10],
            "azimuth_resolution": 90,
        },
        "`channels` must be at most 65,536 (a point's ring is 16-bit), not 65537",
    ),
    "65,537 elevations": (
        {"type": "spinning", "elevations": [0.0] * 65_537, "azimuth_resolution": 90},
        "`elevations` has 65,537 values; a sensor has at most 65,536 channels "
        "(a point's ring is 16-bit)",
    ),
    "65,537 grid rows": (
        {**GRID, "rows": 65_537, "columns": 1},
        "`rows` must be at most 65,536 (a point's ring is 16-bit), not 65537",
    ),
    "range noise of 3e38 m": (
        {**SPIN, "noise": {"range_sigma": 3e38}},
        "`noise.range_sigma` must be at most 10 m, not 3e+38",
    ),
    "subnormal divergence": (
        {**SPIN, "beam": {"divergence": 5e-324}},
        "`beam.divergence` must be at least 0.001 degrees, not 5e-324",
    ),
    "subnormal azimuth resolution": (
        {**SPIN, "azimuth_resolution": 5e-324},
        "`azimuth_resolution` must lie between 0.001 and 360 degrees, not 5e-324",
    ),
    "firing offsets in microseconds written as seconds": (
        {**SPIN, "firing_offsets": [0, 2.3, 4.6]},
        "`firing_offsets` fire rays until 4.69994 s, after the end of the 0.1 s frame "
        "(firing offsets are in seconds)",
    ),
    "firing offset of a whole column": (
        {**SPIN, "azimuth_resolution": 1.0, "firing_offsets": [0, 0, 1 / 3600]},
        "`firing_offsets` fire rays until 0.1 s, after the end of the 0.1 s frame "
        "(firing offsets are in seconds)",
    ),
    "rotation of 1e-300 Hz": (
        {**SPIN, "rotation_hz": 1e-300},
        "`rotation_hz` must lie between 0.01 and 1,000 Hz, not 1e-300",
    ),
    "frame time of a day": (
        {**GRID, "frame_time": 86_400},
        "`frame_time` must lie between 0.000001 and 3,600 s, not 86400",
    ),
    "maximum range of 1e300 m": (
        {**ROSETTE, "max_range": 1e300},
        "`max_range` must lie between 0.001 and 1,000,000 m, not 1e+300",
    ),
    "prism at 1e9 Hz": (
        {**ROSETTE, "prism_hz": [1e9, -61.8]},
        "`prism_hz` must lie between -10,000 and 10,000 Hz, not [1000000000.0, -61.8]",
    ),
    "reference range of 5e-324 m": (
        {**SPIN, "intensity": {"reference_range": 5e-324}},
        "`intensity.reference_range` must lie between 0.001 and 1,000,000 m, not 5e-324",
    ),
    "range exponent of 1e300": (
        {**SPIN, "intensity": {"range_exponent": 1e300}},
        "`intensity.range_exponent` must lie between 0 and 8, not 1e+300",
    ),
    "separation of 1e300 m": (
        {**SPIN, "beam": {**BEAM, "separation": 1e300}},
        "`beam.separation` must be at most 1,000,000 m, not 1e+300",
    ),
    "seed beyond 64 bits": (
        {**SPIN, "noise": {"seed": 2**64}},
        "`noise.seed` must be at most 18,446,744,073,709,551,615 (64 bits), "
        "not 18446744073709551616",
    ),
    "class id beyond 32 bits": (
        {**SPIN, "intensity": {"reflectivity": {2**40: 0.5}}},
        "`intensity.reflectivity` key 1099511627776 does not fit in 32 bits",
    ),
    "object id beyond 32 bits": (
        {**SPIN, "intensity": {"object_reflectivity": {-(2**31) - 1: 0.5}}},
        "`intensity.object_reflectivity` key -2147483649 does not fit in 32 bits",
    ),
    "mounting position of 1e300 m": (
        {**SPIN, "pose": {"position": [1e300, 0, 0]}},
        "`pose.position` must place the sensor within 10,000,000 m of the platform on each axis, "
        "not at [1e+300, 0.0, 0.0]",
    ),
    # Whole numbers beyond any float raised OverflowError.
    "a whole number beyond any float": (
        {**SPIN, "noise": {"dropout": 10**400}},
        f"`noise.dropout` must be a finite number, not {10**400}",
    ),
    "an elevation beyond any float": (
        {"type": "spinning", "elevations": [0, 10**400]},
        "`elevations` holds a number too large for a float",
    ),
    "a mounting position beyond any float": (
        {**SPIN, "pose": {"position": [10**400, 0, 0]}},
        "a pose holds finite numbers only",
    ),
    "a maximum range beyond any float": (
        {**SPIN, "max_range": 10**400},
        f"the maximum range must be a positive number, not {10**400}",
    ),
}


@pytest.mark.parametrize("case", list(OUT_OF_RANGE))
def test_a_value_out_of_its_range_is_one_line_naming_the_file_and_key(tmp_path, case):
    content, message = OUT_OF_RANGE[case]
    path = tmp_path / "sensor.yaml"
    path.write_text(yaml.safe_dump(content, width=1000))
    with pytest.raises(SensorFileError) as raised:
        load_sensor(path)
    assert str(raised.value) == f"{path}: {message}"


@pytest.mark.parametrize(
    "content",
    [
        {
            "type": "spinning",
            "channels": 65_536,
            "vertical_fov": [-10, 10],
            "azimuth_resolution": 360,
            "fields": ["ring"],
        },
        {**SPIN, "beam": {**BEAM, "samples": 255, "mode": "all", "max_returns": 255}},
        {**SPIN, "azimuth_resolution": 0.001, "rotation_hz": 1000, "frame_time": 0.001},
        {**SPIN, "azimuth_resolution": 360, "rotation_hz": 0.01, "max_range": 1e6},
        {**SPIN, "motion": {"knots": 1024}, "noise": {"range_sigma": 10, "seed": 2**64 - 1}},
        {**SPIN, "beam": {"divergence": 0.001}, "firing_offsets": [0, 1e-6, 5.5e-5]},
        {**ROSETTE, "prism_hz": [10_000, -10_000], "frame_time": 3600},
    ],
)
def test_the_edges_of_the_ranges_are_taken(tmp_path, content):
    path = tmp_path / "sensor.yaml"
    path.write_text(yaml.safe_dump(content))
    load_sensor(path)


def test_the_highest_channel_and_return_number_fit_their_fields():
    rings = SpinningSensor.from_fov(65_536, (-10, 10), azimuth_resolution_deg=360).rings()
    # Channel 65,536 of a sensor with one more had ring 0.
    assert rings.dtype == np.uint16 and rings.max() == 65_535 and len(np.unique(rings)) == 65_536
    # A 255th return is the last whose number and count a point's 8-bit fields hold.
    beam = BeamModel(divergence=9.9, samples=255, mode="all", max_returns=255, separation=0.0)
    lidar = wall_scene(distance=10.0, half=50.0).make_lidar()
    sensor = GridSensor(columns=1, rows=1, realism=Realism(beam=beam))
    frame = scan_frame(lidar, sensor)
    hits = ~np.isnan(frame.rows[:, 0])
    assert hits.sum() == 255
    assert frame.fields["return_number"][hits].tolist() == list(range(1, 256))
    assert frame.fields["num_returns"][0] == 255


def test_a_frame_too_large_for_memory_is_refused_when_the_sensor_is_built(tmp_path):
    # 10^8 rays of 200 sub-rays each: the rays alone fit in memory, the beam's sub-rays do not
    # (the check saw the rays only).
    path = tmp_path / "sensor.yaml"
    path.write_text(
        yaml.safe_dump(
            {**GRID, "columns": 10_000, "rows": 10_000, "beam": {**BEAM, "samples": 200}}
        )
    )
    with pytest.raises(SensorFileError) as raised:
        load_sensor(path)
    assert (
        f"{path}: the sensor casts 100,000,000 rays per frame, 200 sub-rays a ray "
        "(`beam.samples`); a frame needs about 1,883 GiB of memory, more than the "
    ) in str(raised.value)
    assert str(raised.value).endswith(" of this machine (`columns` x `rows` give the rays)")


def test_the_memory_check_keeps_to_the_address_space_limit(tmp_path):
    # Under `ulimit -v` the frame passed the check against the machine's memory, then the scan
    # failed with "Unable to allocate 225. KiB".
    path = tmp_path / "sensor.yaml"
    content = {
        **SPIN,
        "azimuth_resolution": 0.01,
        "beam": {**BEAM, "mode": "all", "max_returns": 200},
    }
    path.write_text(yaml.safe_dump(content))
    program = textwrap.dedent(
        f"""
        import resource
        from korvex_tools import SensorFileError, load_sensor
        held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (held + 2**30, resource.RLIM_INFINITY))
        try:
            load_sensor({str(path)!r})
        except SensorFileError as exc:
            print(exc)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, check=True, timeout=120
    )
    assert re.fullmatch(
        re.escape(
            f"{path}: the sensor casts 108,000 rays per frame, 7 sub-rays a ray (`beam.samples`), "
            "200 rows a ray (`beam.max_returns`); a frame needs about 2.5 GiB of memory, more "
            "than the "
        )
        + r"(?:1,0\d\d|\d{3}) MiB"
        + re.escape(
            " left under this process's address-space limit (`channels` or `elevations`, and "
            "`azimuth_resolution` give the rays)\n"
        ),
        result.stdout,
    )


@pytest.mark.parametrize("beam", [None, BeamModel(divergence=0.05, samples=3)])
@pytest.mark.parametrize("frame", ["world", "sensor"])
def test_range_noise_puts_no_point_beyond_the_maximum_range(beam, frame):
    # The noise was added after the cut at the maximum range: with a sigma of 1 m, 124 of 400
    # points on a wall at 99.5 m lay beyond the 100 m maximum, and were written.
    lidar = wall_scene(distance=99.5, half=50.0).make_lidar()
    realism = Realism(noise=NoiseModel(range_sigma=1.0, seed=3), beam=beam, fields=("range",))
    sensor = GridSensor(
        columns=20, rows=20, horizontal_fov_deg=1.0, vertical_fov_deg=1.0, realism=realism
    )
    cast = scan_frame(lidar, sensor, frame=frame)
    hits = ~np.isnan(cast.rows[:, 0])
    assert 200 < hits.sum() < 400
    # The sensor sits at the world's origin: either frame's points lie at their range.
    assert np.linalg.norm(cast.rows[hits, :3], axis=1).max() <= 100.0
    assert np.isnan(cast.fields["range"][~hits]).all() and np.nanmax(cast.fields["range"]) <= 100.0


# Values of every kind for any setting: whole numbers beyond any float and beyond 64 bits, floats
# at their edges (subnormal, huge, NaN, infinite), text (digits of other scripts among it), lists.
LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(10**400), max_value=10**400),
    st.sampled_from([0, 1, 255, 256, 1024, 1025, 65_536, 65_537, 2**31, 2**63, 2**64]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([5e-324, 1e-300, 1e300, 0.001, 10.0, 360.0, 1e6]),
    st.text(max_size=3),
    st.sampled_from(["²", "1e1", "0123", "road", "inf"]),
)
VALUES = st.recursive(LEAVES, lambda inner: st.lists(inner, max_size=4), max_leaves=6)
# Rows of 3 and 4 numbers, and 4 x 4 matrices, of the same leaves.
POSE_VALUES = st.one_of(
    VALUES,
    st.lists(LEAVES, min_size=3, max_size=4),
    st.lists(st.lists(LEAVES, min_size=4, max_size=4), min_size=4, max_size=4),
)
REALISM = {
    "intensity": ("reflectivity", "object_reflectivity", "default", "reference_range"),
    "noise": ("range_sigma", "angle_sigma", "dropout", "range_loss_start", "seed"),
    "beam": ("divergence", "samples", "mode", "max_returns", "separation"),
    "motion": ("knots",),
}
SENSOR_KEYS = (
    "channels",
    "vertical_fov",
    "elevations",
    "horizontal_fov",
    "azimuth_resolution",
    "rotation_hz",
    "frame_time",
    "max_range",
    "azimuth_offsets",
    "firing_offsets",
    "columns",
    "rows",
    "fov",
    "points",
    "prism_hz",
)


@st.composite
def sensor_mappings(draw):
    content = dict(draw(st.sampled_from([SPIN, GRID, ROSETTE, {"preset": "spin-16"}])))
    content.update(draw(st.dictionaries(st.sampled_from(SENSOR_KEYS), VALUES, max_size=3)))
    if draw(st.booleans()):
        pose_keys = st.sampled_from(["position", "quaternion", "matrix"])
        content["pose"] = draw(st.dictionaries(pose_keys, POSE_VALUES, max_size=2))
    for block in draw(st.lists(st.sampled_from(list(REALISM)), max_size=2, unique=True)):
        keys = st.sampled_from(REALISM[block])
        settings = draw(st.dictionaries(keys, VALUES | st.dictionaries(LEAVES, VALUES), max_size=2))
        content[block] = {"divergence": 0.3, **settings} if block == "beam" else settings
    return content


@settings(max_examples=300, deadline=None, database=None)
@given(content=sensor_mappings())
def test_any_sensor_mapping_gives_a_sensor_or_one_line(content):
    # Whole numbers beyond any float raised OverflowError, a class id of other digits ("²")
    # ValueError, 2^63 channels IndexError: tracebacks instead of a line.
    try:
        sensor = sensor_from_mapping(content)
    except ToolsError as exc:
        message = str(exc)
    else:
        message = ""
        assert sensor.rays_per_frame >= 1
    assert "\n" not in message
