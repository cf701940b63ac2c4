"""A scene file read the wrong way up (its ground a wall) warns after loading, naming the up axis
that stands it up; upright scenes, however much of them faces sideways, load without a word."""

import numpy as np
import pytest
import trimesh

from korvex_tools import generate_city, load_scene
from korvex_tools.cli import main
from korvex_tools.scene.orientation import SceneOrientationWarning
from support.scenes import street_scene


def grid(size, cells):
    """A square ground at z = 0, ``size`` metres wide, of 2 x cells x cells triangles."""
    steps = np.linspace(-size / 2, size / 2, cells + 1)
    x, y = np.meshgrid(steps, steps, indexing="ij")
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1)
    corner = (np.arange(cells)[:, None] * (cells + 1) + np.arange(cells)).ravel()
    faces = np.concatenate(
        [
            np.stack([corner, corner + cells + 1, corner + cells + 2], axis=1),
            np.stack([corner, corner + cells + 2, corner + 1], axis=1),
        ]
    )
    return trimesh.Trimesh(vertices, faces, process=False)


def block():
    """A 40 m ground of 200 triangles and a 10 m cube standing on its middle: 1,800 m^2 of the
    2,200 face up (ground, the cube's top and bottom), 200 face x, 200 face y."""
    cube = trimesh.creation.box((10.0, 10.0, 10.0))
    cube.apply_translation([0, 0, 5])
    return trimesh.util.concatenate([grid(40.0, 10), cube])


def tower():
    """A 10 m x 10 m tower, 60 m tall, of 192 triangles on no ground: its walls face x and y."""
    mesh = trimesh.creation.box((10.0, 10.0, 60.0)).subdivide().subdivide()
    mesh.apply_translation([0, 0, 30])
    return mesh


def canyon():
    """A street 20 m wide between two rows of buildings 50 m tall and 10 m deep: far more of it
    faces ±y than faces up, yet it is deeper than two thirds of its height."""
    rows = [trimesh.creation.box((80.0, 10.0, 50.0)) for _ in range(2)]
    rows[0].apply_translation([0, 15, 25])
    rows[1].apply_translation([0, -15, 25])
    return trimesh.util.concatenate([grid(80.0, 8), *rows])


def written(path, mesh, turn=None):
    """``mesh`` written to ``path`` as it is (a GLB thus +Z up, against glTF), or turned by the
    (3, 3) ``turn`` first."""
    if turn is not None:
        mesh = trimesh.Trimesh(mesh.vertices @ np.asarray(turn, float).T, mesh.faces)
    mesh.export(path)
    return path


Y_UP = [[1, 0, 0], [0, 0, 1], [0, -1, 0]]  # (x, y, z) -> (x, z, -y)
X_UP = [[0, 0, 1], [0, 1, 0], [-1, 0, 0]]  # (x, y, z) -> (z, y, -x)


@pytest.mark.parametrize(
    "name, turn, share, faces, axis",
    [
        # A tool that ignores glTF's +Y up writes the ground in x-y: read as +Y up, it is a wall.
        ("block.glb", None, "82% of its triangle area faces ±y", "9% faces up", "+z"),
        ("block.obj", Y_UP, "82% of its triangle area faces ±y", "9% faces up", "+y"),
        ("block.ply", X_UP, "82% of its triangle area faces ±x", "9% faces up", "+x"),
    ],
)
def test_a_scene_read_on_its_side_warns_naming_the_up_axis_that_stands_it_up(
    tmp_path, name, turn, share, faces, axis
):
    path = written(tmp_path / name, block(), turn)
    with pytest.warns(SceneOrientationWarning) as caught:
        load_scene(path)
    assert [str(warning.message) for warning in caught] == [
        f"{path}: the scene looks to lie on its side: {share} and {faces}; if the file is "
        f"{axis} up, load it with up_axis={axis!r}"
    ]
    upright = load_scene(path, up_axis=axis)  # no warning: they are errors here
    np.testing.assert_allclose(upright.bounds(), [[-20, -20, 0], [20, 20, 10]], atol=1e-5)


def city_mesh(triangles, seed):
    city = generate_city(triangles, seed=seed)
    return trimesh.Trimesh(city.vertices, city.indices, process=False)


@pytest.mark.parametrize(
    "name, make",
    [
        ("block.obj", block),
        ("tower.ply", tower),
        ("canyon.stl", canyon),
        ("city.ply", lambda: city_mesh(5000, 9)),  # the tallest small city: 39 m tall, 72 m wide
        ("city.obj", lambda: city_mesh(20_000, 1)),
    ],
)
def test_upright_scenes_load_without_a_warning(tmp_path, name, make):
    load_scene(written(tmp_path / name, make()))


@pytest.mark.parametrize("seed", [0, 9])
def test_the_city_written_z_up_into_a_glb_warns(tmp_path, seed):
    # A newcomer's city, exported +Z up into a GLB, was read +Y up without a word: its ground
    # became a wall and nearly every hit was "ground".
    path = written(tmp_path / "city.glb", city_mesh(5000, seed))
    with pytest.warns(SceneOrientationWarning, match="if the file is \\+z up"):
        load_scene(path)


@pytest.mark.parametrize("command", [[], ["dataset", "--workers", "1"]])
def test_korvex_scan_warns_in_one_line_and_up_axis_quiets_it(tmp_path, capsys, command):
    path = tmp_path / "street.glb"
    path.write_bytes(street_scene().export(file_type="glb"))  # +Z up, against glTF
    prog = "korvex-scan dataset" if command else "korvex-scan"
    argv = [*command, str(path), "--sensor", "spin-16", "--format", "npz", "--no-progress"]
    assert main([*argv, "--out", str(tmp_path / "side")]) == 0
    err = capsys.readouterr().err
    assert err.splitlines()[0] == (
        f"{prog}: warning: {path}: the scene looks to lie on its side: 100% of its triangle area "
        "faces ±y and 0% faces up; give --up-axis +z if the file is +z up"
    )
    assert main([*argv, "--up-axis", "+z", "--out", str(tmp_path / "upright")]) == 0
    assert "warning" not in capsys.readouterr().err
