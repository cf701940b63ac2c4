"""Poses (sensor or platform frame to world frame) and the trajectories that give one per frame."""
