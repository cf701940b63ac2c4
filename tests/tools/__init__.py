"""Tests of the korvex_tools package (a package, so that its conftest and helpers keep their own names)."""
