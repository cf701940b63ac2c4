"""Tests of korvex_tools.scene."""
