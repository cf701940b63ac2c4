"""Tests of korvex_tools.output."""
