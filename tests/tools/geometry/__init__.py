"""Tests of korvex_tools.geometry."""
