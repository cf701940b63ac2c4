"""Tests of korvex_tools.cli."""
