"""Tests of korvex_tools.sensing."""
