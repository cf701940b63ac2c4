"""Tests of korvex_tools.dataset and the korvex-scan dataset command: local pools and Ray."""
