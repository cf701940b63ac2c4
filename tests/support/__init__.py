"""Helpers the tests share: small meshes and scenes, dataset checks, and what the reliability tests
read about their own process. Fixtures stay in the conftests; these are plain functions."""
