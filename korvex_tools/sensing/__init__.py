"""Sensors and scanning: sensor models and presets, sensor files, scanning a Lidar frame by frame,
and the scan rows it gives back."""
