"""Scenes: the mesh with its tree of named objects, loaded from files or generated (the city),
and the class tables and rule files that label it."""
