"""The beam's energy across its cone: a Gaussian profile whose 1/e^2 edge is the cone's edge.

A disc on the beam's axis at 5 m, in front of a wall at 20 m, takes the part of the beam inside
its angular radius rho. For that profile, cut at the edge h (half the divergence), the part is
(1 - exp(-2 (rho/h)^2)) / (1 - exp(-2)): a half at rho = 0.532 h. The strongest return is the
disc's beyond that and the wall's below it; a profile with its 1/e^2 elsewhere, or a flat one,
moves the half."""

import numpy as np
import pytest

from korvex_tools import BeamModel, GridSensor, Realism, Scene, scan

pytestmark = pytest.mark.quick

DISC, WALL = 7, 3
DIVERGENCE = 2.0  # degrees: the cone's edge is 1 degree off the axis


def disc_before_a_wall(rho_deg, sides=256):
    """A disc of angular radius ``rho_deg`` seen from the origin, centred on +x at 5 m."""
    radius = 5.0 * np.tan(np.radians(rho_deg))
    angles = np.linspace(0.0, 2 * np.pi, sides, endpoint=False)
    rim = np.column_stack([np.full(sides, 5.0), radius * np.cos(angles), radius * np.sin(angles)])
    wall = [[20, -50, -50], [20, 50, -50], [20, 50, 50], [20, -50, 50]]
    vertices = np.vstack([[[5.0, 0.0, 0.0]], rim, wall])
    fan = [[0, 1 + k, 1 + (k + 1) % sides] for k in range(sides)]
    w = 1 + sides
    indices = fan + [[w, w + 1, w + 2], [w, w + 2, w + 3]]
    semantics = [
        {"id": 0, "name": "Disc", "parent": None, "class": "disc", "class_id": DISC},
        {"id": 1, "name": "Wall", "parent": None, "class": "wall", "class_id": WALL},
    ]
    return Scene(vertices, indices, [0] * sides + [1, 1], semantics).make_lidar()


@pytest.mark.parametrize(
    "rho, strongest",
    [(0.50, WALL), (0.57, DISC)],
    ids=["disc with 46% of the beam", "disc with 55% of the beam"],
)
def test_the_strongest_return_follows_a_gaussian_profile_with_its_1_over_e2_edge_at_the_cone(
    rho, strongest
):
    beam = BeamModel(divergence=DIVERGENCE, samples=255, mode="strongest", separation=1.0)
    sensor = GridSensor(columns=1, rows=1, realism=Realism(beam=beam))
    rows = scan(disc_before_a_wall(rho * DIVERGENCE / 2), sensor)
    assert rows[0, 4] == strongest
