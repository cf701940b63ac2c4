"""The sensor-realism models on their own: the intensity law, seeded noise and losses, the grouping
of a beam's sub-rays into returns, and instances from the scene graph."""

import numpy as np
import pytest

from korvex_tools import ToolsError
from korvex_tools.sensing.instances import instance_table, instances_of
from korvex_tools.sensing.intensity import IntensityModel, intensity_as_uint8
from korvex_tools.sensing.noise import NoiseModel
from korvex_tools.sensing.returns import BeamModel

pytestmark = pytest.mark.quick


@pytest.mark.parametrize(
    "rho, cos_incidence, distance, expected",
    [
        (0.8, 1.0, 5.0, 0.8),  # inside the reference range: no fall-off
        (0.8, 0.5, 5.0, 0.4),  # Lambert: half at 60 degrees
        (0.8, 1.0, 20.0, 0.2),  # (10 / 20) ** 2 beyond the reference range
        (0.8, 0.5, 40.0, 0.8 * 0.5 / 16),
        (0.8, -0.2, 5.0, 0.0),  # a back face sends nothing
    ],
)
def test_intensity_follows_incidence_and_range(rho, cos_incidence, distance, expected):
    model = IntensityModel()
    value = model.intensity(
        np.array([distance]), np.array([cos_incidence]), np.array([rho], np.float32)
    )
    assert value.dtype == np.float32
    assert value[0] == pytest.approx(expected, rel=1e-6, abs=1e-7)


def test_reflectivity_comes_from_labels_by_name_or_id_then_objects_then_default():
    model = IntensityModel(
        reflectivity={"car": 0.9, 2: 0.1}, object_reflectivity={7: 0.3}, default=0.5
    )
    table = model.label_table({6: "car", 2: "road", 4: "building"})
    labels = np.array([6, 2, 4, 4, 99])
    objects = np.array([0, 0, 7, 1, 7])
    np.testing.assert_allclose(
        model.reflectivities(labels, objects, table), [0.9, 0.1, 0.3, 0.5, 0.3]
    )


def test_an_unknown_class_name_is_named():
    with pytest.raises(ToolsError) as raised:
        IntensityModel(reflectivity={"lorry": 0.5}).label_table({6: "car"})
    assert (
        str(raised.value) == "`intensity.reflectivity` names an unknown class 'lorry' (known: car)"
    )


def test_integer_intensity_is_rounded_and_misses_are_zero():
    np.testing.assert_array_equal(
        intensity_as_uint8(np.array([0.0, 0.5, 1.0, np.nan], np.float32)), [0, 128, 255, 0]
    )


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: NoiseModel(range_sigma=-0.1),
            "`noise.range_sigma` must not be negative, not -0.1",
        ),
        (lambda: NoiseModel(dropout=1.5), "`noise.dropout` must lie between 0 and 1, not 1.5"),
        (lambda: NoiseModel(angle_sigma="x"), "`noise.angle_sigma` must be a number, not 'x'"),
        (lambda: NoiseModel(seed=-1), "`noise.seed` must be a whole number >= 0, not -1"),
        (
            lambda: BeamModel(divergence=90),
            "`beam.divergence` must lie above 0 and below 10 degrees, not 90",
        ),
        (
            lambda: BeamModel(divergence=0.3, mode="median"),
            "`beam.mode` must be one of first, last, strongest, all, not 'median'",
        ),
        (lambda: BeamModel(divergence=0.3, samples=0), "`beam.samples` must be at least 1, not 0"),
        (lambda: IntensityModel(default=2), "`intensity.default` must lie between 0 and 1, not 2"),
        (
            lambda: IntensityModel(reflectivity={"car": -1}),
            "`intensity.reflectivity.car` must lie between 0 and 1, not -1",
        ),
    ],
)
def test_bad_settings_name_the_setting(make, message):
    with pytest.raises(ToolsError) as raised:
        make()
    assert str(raised.value) == message


def unit_rays(count):
    rng = np.random.default_rng(0)
    dirs = rng.normal(size=(count, 3))
    return (dirs / np.linalg.norm(dirs, axis=1, keepdims=True)).astype(np.float32)


def test_angular_jitter_has_the_asked_spread_and_keeps_unit_length():
    model = NoiseModel(angle_sigma=0.5, seed=1)
    dirs = unit_rays(200_000)
    jittered = model.jitter(dirs, model.generators(0)[0])
    np.testing.assert_allclose(np.linalg.norm(jittered, axis=1), 1.0, atol=1e-6)
    angle = np.degrees(
        np.arccos(np.clip(np.einsum("ij,ij->i", dirs.astype(np.float64), jittered), -1, 1))
    )
    # Two Gaussian components across the beam: the angle is Rayleigh distributed.
    assert np.sqrt(np.mean(angle**2) / 2) == pytest.approx(0.5, rel=0.02)


def test_range_noise_statistics_and_seeds():
    model = NoiseModel(range_sigma=0.03, seed=9)
    offsets = model.range_offsets(500_000, model.generators(4)[1])
    assert abs(offsets.mean()) < 3 * 0.03 / np.sqrt(500_000)
    assert offsets.std() == pytest.approx(0.03, rel=0.01)
    np.testing.assert_array_equal(offsets, model.range_offsets(500_000, model.generators(4)[1]))
    assert not np.array_equal(offsets, model.range_offsets(500_000, model.generators(5)[1]))
    other_seed = NoiseModel(range_sigma=0.03, seed=10)
    assert not np.array_equal(
        offsets, other_seed.range_offsets(500_000, other_seed.generators(4)[1])
    )


def test_losses_by_chance_by_range_and_by_weakness():
    distance = np.full(400_000, 50.0, np.float32)
    dropout = NoiseModel(dropout=0.2)
    assert dropout.lost(distance, None, 100.0, dropout.generators(0)[2]).mean() == pytest.approx(
        0.2, abs=0.005
    )
    by_range = NoiseModel(range_loss_start=20.0)
    # Linear from 0 at 20 m to 1 at 100 m: 3/8 lost at 50 m, none before 20 m.
    assert by_range.lost(distance, None, 100.0, by_range.generators(0)[2]).mean() == pytest.approx(
        0.375, abs=0.005
    )
    assert not by_range.lost(distance / 5, None, 100.0, by_range.generators(0)[2]).any()
    weak = NoiseModel(min_intensity=0.1)
    intensity = np.array([0.05, 0.1, 0.5, np.nan], np.float32)
    np.testing.assert_array_equal(
        weak.lost(distance[:4], intensity, 100.0, weak.generators(0)[2]),
        [True, False, False, False],
    )


def test_sub_rays_fill_the_divergence_cone_from_its_axis():
    model = BeamModel(divergence=2.0, samples=19)
    dirs = unit_rays(50)
    sub = model.spread(dirs).reshape(50, 19, 3)
    np.testing.assert_allclose(sub[:, 0], dirs, atol=1e-6)
    angle = np.degrees(
        np.arccos(np.clip(np.einsum("rij,rj->ri", sub.astype(np.float64), dirs), -1, 1))
    )
    assert angle.max() == pytest.approx(1.0, abs=1e-3)
    _, weights = model.offsets()
    assert weights.sum() == pytest.approx(1.0) and weights[0] == weights.max()


def test_sub_rays_split_into_returns_by_distance():
    model = BeamModel(divergence=0.5, samples=4, mode="all", max_returns=3, separation=1.0)
    nan = np.nan
    distance = np.array(
        [
            [5.0, 20.0, 5.2, 20.1],  # half on a pole, half on a wall behind it
            [7.0, 7.1, 7.2, 7.3],  # one surface
            [nan, nan, nan, nan],  # nothing
            [30.0, nan, 9.0, nan],  # two returns, two sub-rays missing
        ]
    )
    strength = np.array([[0.4, 0.3, 0.2, 0.1]] * 4)
    returns = model.group(distance, strength)
    np.testing.assert_array_equal(returns.count, [2, 1, 0, 2])
    np.testing.assert_allclose(
        returns.range[0, :2], [(5.0 * 0.4 + 5.2 * 0.2) / 0.6, (20.0 * 0.3 + 20.1 * 0.1) / 0.4]
    )
    np.testing.assert_allclose(returns.strength[0, :2], [0.6, 0.4])
    np.testing.assert_array_equal(returns.nearest[0, :2], [0, 1])
    np.testing.assert_array_equal(returns.nearest[3, :2], [2, 0])
    picked = model.pick(returns)
    assert len(picked) == 3
    np.testing.assert_allclose(picked[1][0], [returns.range[0, 1], nan, nan, 30.0])
    assert np.isnan(picked[2][0]).all()


@pytest.mark.parametrize(
    "mode, expected",
    [("first", [5.0, 9.0]), ("last", [20.0, 30.0]), ("strongest", [20.0, 9.0])],
)
def test_one_return_per_beam_by_mode(mode, expected):
    model = BeamModel(divergence=0.5, samples=3, mode=mode, separation=1.0)
    distance = np.array([[5.0, 20.0, 20.0], [30.0, 9.0, np.nan]])
    strength = np.array([[0.5, 0.3, 0.3], [0.2, 0.7, 0.1]])
    (picked,) = model.pick(model.group(distance, strength))
    np.testing.assert_allclose(picked[0], expected)


CAR_SCENE = [
    {"name": "City", "parent": None, "class": "", "class_id": 0},
    {"name": "Traffic", "parent": "City", "class": "", "class_id": 0},
    {"name": "Car_0", "parent": "Traffic", "class": "", "class_id": 0},
    {"name": "Body", "parent": "Car_0", "class": "", "class_id": 0},
    {"name": "Wheel_0", "parent": "Car_0", "class": "", "class_id": 0},
    {"name": "Car_1", "parent": "Traffic", "class": "", "class_id": 0},
    {"name": "Wheel_0", "parent": "Car_1", "class": "", "class_id": 0},
    {"name": "Ground", "parent": "City", "class": "ground", "class_id": 1},
    {"name": "Lights", "parent": "City", "class": "", "class_id": 0},
    {"name": "Pole_0", "parent": "Lights", "class": "", "class_id": 0},
    {"name": "Mast", "parent": "Pole_0", "class": "", "class_id": 0},
    {"name": "Rock", "parent": "City", "class": "", "class_id": 0},
]
CAR_RULES = [{"label": 6, "Parent": "^Car_"}, {"id": 7, "label": "pole", "search_name": "Lights"}]


def test_instances_are_the_nearest_labelled_ancestors():
    table = instance_table(CAR_SCENE, CAR_RULES)
    names = [node["name"] for node in CAR_SCENE]
    owner = {
        name: (names[table[i]] if table[i] >= 0 else None)
        for i, name in enumerate(names)
        if name != "Wheel_0"
    }
    assert owner == {
        "City": None,
        "Traffic": None,
        "Car_0": "Car_0",
        "Body": "Car_0",
        "Car_1": "Car_1",
        "Ground": "Ground",
        "Lights": None,
        "Pole_0": "Pole_0",
        "Mast": "Pole_0",
        "Rock": None,
    }
    assert table[4] == 2 and table[6] == 5  # each car's wheel belongs to its own car
    np.testing.assert_array_equal(
        instances_of(np.array([3, 4, 11, -1, 99]), table), [2, 2, -1, -1, -1]
    )
