"""Tests of korvex_tools, in folders that mirror its subpackages (packages, so that their conftests
keep their own names)."""
